#include "worker_channel.h"

#include "image_limits.h"

namespace {

// The layouts the library's loaders produce: a format's channels, a type's bytes; 0 for
// any other.
uint32_t format_channels(ILenum format) {
    switch (format) {
    case IL_COLOUR_INDEX:
    case IL_ALPHA:
    case IL_LUMINANCE:
        return 1;
    case IL_LUMINANCE_ALPHA:
        return 2;
    case IL_RGB:
    case IL_BGR:
        return 3;
    case IL_RGBA:
    case IL_BGRA:
        return 4;
    default:
        return 0;
    }
}

uint32_t type_bytes(ILenum type) {
    switch (type) {
    case IL_BYTE:
    case IL_UNSIGNED_BYTE:
        return 1;
    case IL_SHORT:
    case IL_UNSIGNED_SHORT:
    case IL_HALF:
        return 2;
    case IL_INT:
    case IL_UNSIGNED_INT:
    case IL_FLOAT:
        return 4;
    case IL_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

} // namespace

WorkerRefusal check_layout(const PictureLayout *layout, uint64_t ceiling, bool carrier,
                           uint64_t *bytes) {
    uint64_t channels = format_channels(layout->format);
    uint64_t sample = type_bytes(layout->type);
    if (channels == 0 || sample == 0 || layout->channels != channels || layout->depth != 1 ||
        (layout->origin != IL_ORIGIN_LOWER_LEFT && layout->origin != IL_ORIGIN_UPPER_LEFT) ||
        layout->width == 0 || layout->height == 0) {
        return REFUSED_LAYOUT;
    }
    uint64_t pixels = uint64_t{layout->width} * layout->height;
    if (!fits_image_limit(pixels)) {
        return REFUSED_LAYOUT;
    }
    uint64_t size = pixels * channels * sample;
    if (!fits_image_limit(size) || size > ceiling) {
        return REFUSED_LAYOUT;
    }
    if (carrier && (layout->format != IL_RGB || layout->type != IL_UNSIGNED_BYTE ||
                    layout->origin != IL_ORIGIN_UPPER_LEFT)) {
        return REFUSED_CARRIER;
    }
    *bytes = size;
    return REFUSED_NONE;
}

WorkerRefusal check_row_count(uint32_t rows, uint32_t asked, uint64_t reach, uint32_t height) {
    uint64_t most = asked > reach ? asked : reach;
    return rows < asked || rows > most || rows > height ? REFUSED_ROW_COUNT : REFUSED_NONE;
}
