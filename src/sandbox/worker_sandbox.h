// The picture worker's confinement, the whole policy and its order. In the worker, first
// lock_down_worker: the ending handlers go, signals are unblocked, the worker dies with
// the monitor, the password is wiped; it keeps no descriptor but /dev/null on 0 to 2,
// its channel, the picture and the pipe for its rows, gets limits on processor time,
// address space, files and processes, no core, no capability and no new privileges.
// Then confine_worker: Landlock with every right handled and no rule, and a system-call
// allowlist. What the kernel lacks is left out silently; the limits are then the wall.
#pragma once

#include <IL/il.h>
#include <cstdint>
#include <sys/resource.h>
#include <sys/types.h>

// The worker's descriptors once it is locked down.
constexpr int worker_channel_fd = 3;
constexpr int worker_picture_fd = 4;
constexpr int worker_pixels_fd = 5;

// What a worker may cost: processor seconds, and its address space beyond what it holds
// when it starts (0: no limit, as AddressSanitizer reserves terabytes of shadow).
struct WorkerLimits {
    rlim_t seconds;
    rlim_t address_space;
};

// The most pixel data a picture file of file_bytes may make in the worker: what the
// densest formats expand to (deflate and LZW, below 1 : 1400 of 8-bit samples, three
// colour bytes a sample once converted), with room, below the library's limit. The
// pixels' memory is this large, and the worker's answer may not declare more.
uint64_t worker_pixel_ceiling(uint64_t file_bytes);

// What any work on a file of file_bytes may cost, whatever the worker does: set before
// it parses a byte.
WorkerLimits worker_ceiling(uint64_t file_bytes);

// What loading the picture with the library may cost, from its type, the pixel data its
// header declares (0: unknown) and its file's size; the worker lowers its limits to it
// once the header is read.
WorkerLimits loader_limits(ILenum type, uint64_t declared_bytes, uint64_t file_bytes);

// Lowers the worker's limits to these; a limit lower already stays.
void lower_worker_limits(const WorkerLimits *limits);

// Opens what the worker needs of the file system (/dev/null, the memory counts), before
// the run confines itself.
void prepare_worker_sandbox();

// In the monitor, just before the fork: what the worker will hold when it starts, the
// base of its address-space limit.
void note_worker_start();

// Locks the worker down, the three descriptors moving to their places; ends it when
// parent is gone already.
void lock_down_worker(int channel_fd, int picture_fd, int pixels_fd, const WorkerLimits *limits,
                      pid_t parent);

// The system calls the worker keeps: memory management (never executable), threads
// (clone with the thread flags alone), reads and seeks on the picture, reads and writes
// on its channel, writes and vmsplice on its pipe, writes to standard error (/dev/null),
// waits, lowering its own limits, the end of the process.
// No path, no descriptor made, no ioctl, fork, exec, socket or signal: anything else
// kills it. Landlock, where the kernel has it, refuses every file right beside it.
void confine_worker();
