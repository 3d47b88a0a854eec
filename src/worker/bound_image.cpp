#include "bound_image.h"

#include "image_limits.h"

#include "devil.h"

bool loaded_size_ok() {
    uint64_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint64_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    uint64_t depth = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_DEPTH));
    uint64_t pixel_bytes = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_BYTES_PER_PIXEL));
    uint64_t size = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
    if (width == 0 || height == 0 || depth == 0 || pixel_bytes == 0 || pixel_bytes > 16) {
        return false;
    }
    uint64_t pixels = width * height;
    if (!fits_image_limit(pixels) || !fits_image_limit(pixels * depth)) {
        return false;
    }
    uint64_t expected = pixels * depth * pixel_bytes;
    return fits_image_limit(expected) && size == expected && ilGetData() != nullptr;
}

bool bound_is_rgb8_of_size(uint64_t width, uint64_t height) {
    return ilGetInteger(IL_IMAGE_FORMAT) == IL_RGB &&
           ilGetInteger(IL_IMAGE_TYPE) == IL_UNSIGNED_BYTE &&
           static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH)) == width &&
           static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT)) == height &&
           ilGetInteger(IL_IMAGE_DEPTH) == 1 &&
           static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA)) == width * height * 3 &&
           ilGetData() != nullptr;
}
