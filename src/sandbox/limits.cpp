#include "walls.h"

#include "image_limits.h"
#include "sandbox.h"
#include "sanitizer.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Bytes a processor second, after the margin: of declared pixel data, and of file.
struct LoadRate {
    ILenum type;
    uint64_t pixel_bytes;
    uint64_t file_bytes;
};

const uint64_t mib = uint64_t{1} << 20;
// Measured, pixel data and file MB a second of a 20000 x 20000 (8000 x 8000) photo:
// JPEG 203 and 53 (300 and 80), GIF of 9-bit codes 44 and 50 (47 and 53), a GIF of one
// colour 129 (240), BMP 1412 (1900), TGA 771 (1800); 8000 x 8000 PNG: RGBA 142 and 100,
// 16-bit 230 and 115, gray 178 and 147, palette 1165.
const LoadRate load_rates[] = {
    {IL_JPG, 100 * mib, 25 * mib},  {IL_GIF, 56 * mib, 15 * mib}, {IL_BMP, 500 * mib, 500 * mib},
    {IL_TGA, 500 * mib, 500 * mib}, {IL_PNG, 45 * mib, 30 * mib}, {IL_PNM, 500 * mib, 10 * mib},
};

// What the worker holds when it starts (the monitor's copy), and the room beyond the
// pixels: its own thread stacks and arenas, the reader's block buffers, a decoder's
// tables. Measured at its start, before the limits are set.
const uint64_t worker_base_bytes = uint64_t{512} << 20;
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

uint64_t worker_pixel_ceiling(uint64_t file_bytes) {
    const uint64_t expansion = 8192;
    uint64_t ceiling = (uint64_t{64} << 10) +
                       (file_bytes < image_data_limit ? file_bytes : image_data_limit) * expansion;
    return ceiling < image_data_limit - 1 ? ceiling : image_data_limit - 1;
}

WorkerLimits worker_ceiling(uint64_t file_bytes) {
    // The slowest rates of any loader, for the most pixels the file may make.
    WorkerLimits limits;
    limits.seconds = 2 + static_cast<rlim_t>(worker_pixel_ceiling(file_bytes) / (45 * mib) +
                                             file_bytes / (10 * mib));
    limits.address_space =
        sanitizer_reserves_terabytes
            ? 0
            : static_cast<rlim_t>(worker_base_bytes + 3 * worker_pixel_ceiling(file_bytes));
    return limits;
}

WorkerLimits loader_limits(ILenum type, uint64_t declared_bytes, uint64_t file_bytes) {
    WorkerLimits limits;
    limits.seconds = 2 + static_cast<rlim_t>(file_bytes / (256u << 10)); // no header read
    for (const LoadRate &rate : load_rates) {
        if (rate.type == type && declared_bytes != 0) {
            limits.seconds = 2 + static_cast<rlim_t>(declared_bytes / rate.pixel_bytes +
                                                     file_bytes / rate.file_bytes);
        }
    }
    uint64_t pixels = declared_bytes != 0 ? declared_bytes : image_data_limit;
    limits.address_space =
        sanitizer_reserves_terabytes ? 0 : static_cast<rlim_t>(worker_base_bytes + 3 * pixels);
    return limits;
}

void set_limit(int resource, rlim_t value) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < value) {
        value = limit.rlim_cur;
    }
    limit.rlim_cur = value;
    limit.rlim_max = value;
    setrlimit(resource, &limit);
}

void open_memory_counts() {
    if (statm_fd < 0) {
        statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    }
}

void note_worker_start() {
    mapped_at_start = mapped_bytes_now();
}

void lower_worker_limits(const WorkerLimits *limits) {
    set_limit(RLIMIT_CPU, limits->seconds);
    if (limits->address_space != 0) {
        set_limit(RLIMIT_AS, static_cast<rlim_t>(mapped_at_start + limits->address_space));
    }
}
