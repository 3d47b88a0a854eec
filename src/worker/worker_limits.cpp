#include "worker_limits.h"

#include "image_limits.h"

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

// The room beyond the pixels: the worker's own thread stacks and arenas, the reader's
// block buffers, a decoder's tables.
const uint64_t worker_base_bytes = uint64_t{512} << 20;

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
        static_cast<rlim_t>(worker_base_bytes + 3 * worker_pixel_ceiling(file_bytes));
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
    limits.address_space = static_cast<rlim_t>(worker_base_bytes + 3 * pixels);
    return limits;
}
