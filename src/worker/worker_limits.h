// What the worker may cost, from what it knows of the picture: the file's size before a
// byte is read, then the format and the pixel data its header declares.
#pragma once

#include "sandbox.h"

#include <IL/il.h>
#include <cstdint>

// The most pixel data a picture file of file_bytes may make in the worker: what the
// densest formats expand to (deflate and LZW, below 1 : 1400 of 8-bit samples, three
// colour bytes a sample once converted), with room, below the library's limit. The
// pixels' memory is this large, and the worker's answer may not declare more.
uint64_t worker_pixel_ceiling(uint64_t file_bytes);

// What any work on a file of file_bytes may cost, whatever the worker does: set before
// it parses a byte.
WorkerLimits worker_ceiling(uint64_t file_bytes);

// What loading the picture with the library may cost, from its type, the pixel data its
// header declares (0: unknown) and its file's size.
WorkerLimits loader_limits(ILenum type, uint64_t declared_bytes, uint64_t file_bytes);
