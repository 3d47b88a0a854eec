// The image library's loaders, run in a locked-down child process.
#pragma once

#include <IL/il.h>
#include <cstdint>

// Loads the open regular file (whose header passed for the given type) into the bound
// image. The child reads the file into memory, closes every other descriptor, lowers its
// resource limits and installs a system-call filter before the library parses a byte;
// it hands back header, palette and pixels through a pipe. A loader that crashes, runs
// away or tries anything but computing ends only the child: the result is then false.
bool load_in_child(int fd, ILenum type, uint64_t declared_bytes);

// The library computes its buffer sizes in 32 bits: false for a loaded image whose
// recorded data size differs from its geometry, or reaches 2^31.
bool loaded_size_ok();

// Tests only: called in the child once it is locked down, before the library loads.
extern void (*loader_lockdown_hook)();
