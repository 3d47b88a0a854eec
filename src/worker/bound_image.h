// What the image bound in the library is, asked in one place: its geometry against the
// library's 32-bit sizes, and its form.
#pragma once

#include <cstdint>

// The library computes its buffer sizes in 32 bits: false for a loaded image whose
// recorded data size differs from its geometry, or reaches 2^31.
bool loaded_size_ok();

// True for an 8-bit RGB image of the given size whose data is all there.
bool bound_is_rgb8_of_size(uint64_t width, uint64_t height);
