// Every process's walls, in the order the run raises them:
//
//   1. main sets run_confined once the command line is read.
//   2. The monitor, before it forks: prepare_worker_sandbox opens what the worker's walls
//      need, note_worker_start measures what the worker will hold when it starts.
//   3. The worker, first thing after the fork: lock_down_worker (descriptors, limits set
//      from the file's size alone, no capability, no new privileges), then confine_worker
//      (Landlock with no right at all, the system-call allowlist).
//   4. The worker, once it has read a header: lower_worker_limits to loader_limits.
//   5. The monitor, once the worker runs: confine_run (Landlock beneath the output folder,
//      the capabilities replacing a file needs, the system-call denylist).
//
// Each wall lives in a file of its own: landlock.cpp, capabilities.cpp, limits.cpp,
// run_filter.cpp, worker_filter.cpp; sandbox.cpp raises them in this order. What the
// kernel lacks is left out silently: the limits are then the wall.
#pragma once

#include <IL/il.h>
#include <cstdint>
#include <sys/resource.h>
#include <sys/types.h>

// 1. Set by main: the run confines itself once its inputs are open (tests and fuzz targets
// that run the operations in their own process leave it off).
extern bool run_confined;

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

// 2. Opens what the worker needs of the file system (/dev/null, the memory counts), before
// the run confines itself.
void prepare_worker_sandbox();

// 2. In the monitor, just before the fork: what the worker will hold when it starts, the
// base of its address-space limit.
void note_worker_start();

// 3. Locks the worker down: the ending handlers go, signals are unblocked, the worker dies
// with the monitor (it ends when parent is gone already), the password is wiped; it keeps
// no descriptor but /dev/null on 0 to 2 and the three below, moved to their places; its
// limits on processor time and address space are set, with no core, no file written, no
// process made; no capability, no new privileges.
void lock_down_worker(int channel_fd, int picture_fd, int pixels_fd, const WorkerLimits *limits,
                      pid_t parent);

// 3. Landlock, where the kernel has it, refuses every file right; the system calls the
// worker keeps: memory management (never executable), threads (clone with the thread
// flags alone), reads and seeks on the picture, reads and writes on its channel, writes
// and vmsplice on its pipe, writes to standard error (/dev/null), waits, lowering its own
// limits, the end of the process. No path, no descriptor made, no ioctl, fork, exec,
// socket or signal: anything else kills it.
void confine_worker();

// 4. What loading the picture with the library may cost, from its type, the pixel data its
// header declares (0: unknown) and its file's size.
WorkerLimits loader_limits(ILenum type, uint64_t declared_bytes, uint64_t file_bytes);

// 4. Lowers the worker's limits to these; a limit lower already stays.
void lower_worker_limits(const WorkerLimits *limits);

// 5. Confines the process and everything it starts afterwards: called once the inputs are
// open and the worker runs, before the first byte of a picture is read, with no thread
// running. With Landlock, no file may be opened, made, listed or removed anywhere but the
// making, writing and removing of regular files beneath output_folder (every right the
// kernel's ABI knows is handled; TCP, abstract sockets and signals outside the run too,
// where the ABI has them). With seccomp, starting programs, sockets, tracing, reading or
// writing other processes' memory, io_uring, bpf, keys, mounts, namespaces and personality
// fail with EPERM.
void confine_run(const char *output_folder);

// Tests only: called in the confined process before any picture byte is read.
extern void (*confined_hook)();
