#include "pages.h"

#include <sys/mman.h>
#include <unistd.h>

void release_pages(const uint8_t *base, uint64_t *released, uint64_t end, uint64_t step) {
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t from = (reinterpret_cast<uintptr_t>(base) + *released + page - 1) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(base) + end) & ~(page - 1);
    if (to >= from + step &&
        madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED) == 0) {
        *released = to - reinterpret_cast<uintptr_t>(base);
    }
}
