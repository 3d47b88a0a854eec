// The loader child's confinement, the whole policy and its order. In the child, first
// lock_down_child: the ending handlers go, signals are unblocked, the child dies with its
// parent, the password is wiped; it keeps no descriptor but /dev/null, the pipe and the
// picture, gets limits on processor time, address space, files and processes, no core,
// no capability and no new privileges. Then, once the picture's reader is set up,
// install_call_filter. Seccomp may be missing (an old kernel, a container that forbids
// it): the resource limits are then the wall.
#pragma once

#include <IL/il.h>
#include <cstdint>
#include <sys/resource.h>
#include <sys/types.h>

// The child's descriptors once it is locked down: 0 to 2 on /dev/null, the pipe, the
// picture.
constexpr int child_pipe_fd = 3;
constexpr int child_file_fd = 4;

// What a loader may cost. Processor seconds: two, and for each format what its
// loader was measured to need for the pixels its header declares and for the bytes of
// its file (real pictures of each kind, load_rates), about three times over; an end to a
// loader caught in a loop. Address space: what the process holds now and three times the
// declared pixels (the library's image, a converted copy, a decoder's own buffers); 6 GiB
// of pixels without a declared size.
struct LoaderLimits {
    rlim_t seconds;
    rlim_t address_space; // 0: none (AddressSanitizer reserves terabytes of shadow)
};

// What loading the picture may cost, from its type, the pixel data its header declares
// (0: unknown) and its file's size.
LoaderLimits loader_limits(ILenum type, uint64_t declared_bytes, uint64_t file_bytes);

// Opens what every child needs of the file system (/dev/null, the memory counts), before
// the run confines itself; without it each child opens them itself.
void prepare_sandbox();

// Locks the child down, pipe_fd and file_fd becoming child_pipe_fd and child_file_fd;
// ends it when parent is gone already.
void lock_down_child(int pipe_fd, int file_fd, const LoaderLimits *limits, pid_t parent);

// The system calls a locked-down loader keeps: memory management, reads and seeks on the
// picture's descriptor, writes to the pipe and to standard error (which is /dev/null),
// and the end of the process. Anything else kills it, so a loader taken over by a hostile
// picture can neither open, create, remove or rename a file, nor start a program, reach
// the network or signal another process.
bool install_call_filter(int pipe_fd, int file_fd);
