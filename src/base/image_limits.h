// The sizes every layer keeps within: what the image library can hold, what a PNG side
// may be, what a payload may take.
#pragma once

#include <cstdint>

// Pixel data the library would build (2^31 and more cannot be held by its 32-bit sizes).
constexpr uint64_t image_data_limit = uint64_t{1} << 31;

// True for pixel data (or a pixel count) the library can hold: below image_data_limit.
constexpr bool fits_image_limit(uint64_t bytes) {
    return bytes < image_data_limit;
}

// The longest side of a PNG the library reads (libpng's default limit); the writer makes
// none longer, so that every picture it writes reads back.
constexpr uint32_t png_side_limit = 1000000;

// Largest payload (8 + name length + file length) the format and the library hold: four
// colour bytes a payload byte, below image_data_limit colour bytes in all.
constexpr uint64_t payload_limit = (image_data_limit - 1) / 4;
