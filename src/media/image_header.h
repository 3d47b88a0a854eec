// Sizes declared in image file headers, read before the image library sees the file.
#pragma once

#include <IL/il.h>
#include <cstdint>

// Pixel data the library would build (2^31 and more cannot be held by its 32-bit sizes).
constexpr uint64_t image_data_limit = uint64_t{1} << 31;

// The longest side of a PNG the library reads (libpng's default limit); the writer makes
// none longer, so that every picture it writes reads back.
constexpr uint32_t png_side_limit = 1000000;

// True when the header of the open file, read as the given type, declares a nonzero size whose
// pixel data stays below image_data_limit; declared_bytes is then that size. Types
// without a known header pass with declared_bytes 0.
bool declared_size_ok(int fd, ILenum type, uint64_t *declared_bytes);
