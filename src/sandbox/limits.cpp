#include "walls.h"

#include "sandbox.h"
#include "sanitizer.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// What the worker holds when it starts (the monitor's copy), measured just before the
// fork: the base its address-space limit adds to.
uint64_t mapped_at_start = 0;

// The monitor's memory counts, opened before the run confines itself.
int statm_fd = -1;

uint64_t mapped_bytes_now() {
    char text[64] = "";
    ssize_t got = statm_fd >= 0 ? pread(statm_fd, text, sizeof text - 1, 0) : -1;
    unsigned long long pages = 0;
    if (got <= 0 || sscanf(text, "%llu", &pages) != 1) {
        pages = 0;
    }
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

} // namespace

bool set_limit(int resource, rlim_t value) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < value) {
        value = limit.rlim_cur;
    }
    limit.rlim_cur = value;
    limit.rlim_max = value;
    if (wall_fault == FAULT_SETRLIMIT) {
        errno = EPERM;
        return false;
    }
    return setrlimit(resource, &limit) == 0;
}

void open_memory_counts() {
    if (statm_fd < 0) {
        statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    }
}

void note_worker_start() {
    mapped_at_start = mapped_bytes_now();
}

bool lower_worker_limits(const WorkerLimits *limits) {
    bool ok = set_limit(RLIMIT_CPU, limits->seconds);
    // AddressSanitizer's shadow memory reserves terabytes: no address-space limit there.
    if (limits->address_space != 0 && !sanitizer_reserves_terabytes) {
        ok = set_limit(RLIMIT_AS, static_cast<rlim_t>(mapped_at_start + limits->address_space)) &&
             ok;
    }
    return ok;
}
