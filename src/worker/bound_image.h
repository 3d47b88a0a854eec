// What the image bound in the library is, asked in one place: its geometry against the
// library's 32-bit sizes, its form, and the reach of a walk over its colour bytes.
#pragma once

#include <cstdint>

// The library computes its buffer sizes in 32 bits: false for a loaded image whose
// recorded data size differs from its geometry, or reaches 2^31.
bool loaded_size_ok();

// True for an 8-bit RGB image of the given size whose data is all there.
bool bound_is_rgb8_of_size(uint64_t width, uint64_t height);

// Colour bytes of the bound image in 8-bit RGB form: width * height * 3, in 64 bits.
uint64_t bound_colour_bytes();

// True when a walk over width * 3 bytes a row, rows SIZE_OF_DATA / HEIGHT apart, stays
// inside the pixel data and reaches at least the payload's two length fields.
bool walk_fits_image();
