// Sizes declared in image file headers, read before the image library sees the file.
#pragma once

#include "image_limits.h"

#include <IL/il.h>
#include <cstdint>

// True when the header of the open file, read as the given type, declares a nonzero size whose
// pixel data stays below image_data_limit; declared_bytes is then that size. Types
// without a known header pass with declared_bytes 0.
bool declared_size_ok(int fd, ILenum type, uint64_t *declared_bytes);
