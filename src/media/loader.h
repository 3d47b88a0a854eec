// The image library's loaders, run in a locked-down child process.
#pragma once

#include <IL/il.h>
#include <cstdint>

// Loads the open regular file (whose header passed for the given type) into the bound
// image. The child wipes the password, closes every other descriptor, drops its
// capabilities, lowers its resource limits and installs a system-call filter before the
// library parses a byte; it hands back header, palette and pixels through a pipe, and
// with as_rgb8 converts the picture to 8-bit RGB first. The parent takes only a layout
// that a loader produces, with sizes it computes itself, and waits for it until a
// deadline. A loader that crashes, runs away, lies or tries anything but computing ends
// only the child: the result is then false.
bool load_in_child(int fd, ILenum type, uint64_t declared_bytes, bool as_rgb8);

// Opens what every loading child needs of the file system (/dev/null, the memory
// counts), before the run confines itself; without it each child opens them itself.
void prepare_loader();

// What a loading child sends down its pipe, followed by the palette and the pixel data,
// then nothing: the pipe ends with the child.
struct LoaderAnswer {
    uint32_t width, height, depth, channels;
    ILenum format, type, origin, palette_type;
    uint64_t palette_bytes, data_bytes;
};

// Tests only: called in the child once it is locked down, before the library loads.
extern void (*loader_lockdown_hook)();
// Tests only: when set, the child answers with what this writes to the pipe instead of
// loading, as a loader taken over by a hostile picture could.
extern void (*loader_answer_hook)(int pipe_fd);
