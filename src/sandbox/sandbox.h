// Every process's walls, in the order the run raises them:
//
//   1. main sets run_confined once the command line is read.
//   2. The monitor, before it forks: prepare_worker_sandbox opens what the worker's walls
//      need, note_worker_start measures what the worker will hold when it starts.
//   3. The worker, first thing after the fork: confine_worker (descriptors; Landlock with
//      no right at all, made while a descriptor for the ruleset is still allowed; limits
//      set from the file's size alone; no capability, no new privileges; the system-call
//      allowlist).
//   4. The worker, once it has read a header: lower_worker_limits.
//   5. The monitor, once the worker runs: confine_run (Landlock beneath the output folder,
//      the capabilities replacing a file needs, the system-call allowlist).
//
// Each wall lives in a file of its own: landlock.cpp, capabilities.cpp, limits.cpp,
// run_filter.cpp, worker_filter.cpp (filter.cpp builds and loads filters); sandbox.cpp
// raises them in this order. Each wall is up, absent or failed: only a kernel that lacks
// it may go without (Landlock's ENOSYS or EOPNOTSUPP, no seccomp at all); any other
// refusal fails the whole moment, and its caller ends the process it confines.
#pragma once

#include <cstdint>
#include <sys/resource.h>
#include <sys/types.h>

enum WallState { WALL_UP, WALL_ABSENT, WALL_FAILED };

// 1. Set by main: the run confines itself once its inputs are open (tests and fuzz targets
// that run the operations in their own process leave it off).
extern bool run_confined;

// The worker's three descriptors: where they are after the fork, or the numbers above 2
// they move to.
struct WorkerDescriptors {
    int channel, picture, pixels;
};

// What a worker may cost: processor seconds, and its address space beyond what it holds
// when it starts (0: no limit).
struct WorkerLimits {
    rlim_t seconds;
    rlim_t address_space;
};

// 2. Opens what the worker needs of the file system (/dev/null, the memory counts), before
// the run confines itself.
void prepare_worker_sandbox();

// 2. In the monitor, just before the fork: what the worker will hold when it starts, the
// base of its address-space limit.
void note_worker_start();

// 3. For a worker that waits before it confines itself (the library's worker, which maps
// the image library first), its first steps at once: the ending handlers go, signals are
// unblocked, it dies with the monitor (parent), the password is wiped, /dev/null is on 0
// to 2, and it keeps no descriptor but its three and /dev/null's. False when the monitor
// is gone already or a descriptor cannot be closed. confine_worker takes it from there.
bool settle_waiting_worker(const WorkerDescriptors *held, pid_t parent);

// 3. Confines the worker, first thing after the fork: the ending handlers go, signals
// are unblocked, the worker dies with the monitor (parent), the password is wiped; it
// keeps no descriptor but /dev/null on 0 to 2 and its three, moved from held to places;
// Landlock, where the kernel has it, refuses every file right; its limits on processor
// time and address space are set, with no core, no file written, no process made, no
// descriptor made; no capability, no new privileges. Its system calls: memory management
// (never executable), threads (clone with the thread flags alone), reads and seeks on the
// picture, reads and writes on its channel, writes and vmsplice on its pipe, writes to
// standard error (/dev/null), waits, lowering its own limits, the end of the process. No
// path, no descriptor made, no ioctl, fork, exec, socket or signal: anything else kills
// it. False when a wall failed: the worker must end before it reads a byte.
bool confine_worker(const WorkerDescriptors *held, const WorkerDescriptors *places,
                    const WorkerLimits *limits, pid_t parent);

// 4. Lowers the worker's limits to these; a limit lower already stays. False when the
// kernel refused one.
bool lower_worker_limits(const WorkerLimits *limits);

// 5. Confines the process and everything it starts afterwards: called once the inputs are
// open and the worker runs, before the first byte of a picture is read, with no thread
// running. With Landlock, no file may be opened, made, listed or removed anywhere but the
// making, writing and removing of regular files beneath output_folder (every right the
// kernel's ABI knows is handled; TCP, abstract sockets and signals outside the run too,
// where the ABI has them). Its system calls are an allowlist of what the run does: its
// memory, its descriptors, the walk, making and replacing of its output (a file's
// metadata only through the descriptors it made), threads, its own signals and limits,
// its worker through its pidfd, the terminal's six requests; any other call fails with
// EPERM, new calls of later kernels among them. False when a wall failed: the run must
// end before it uses any answer of the worker.
bool confine_run(const char *output_folder);

// Tests only: called in the confined process before any picture byte is read.
extern void (*confined_hook)();

// Tests only: one call of the walls made to fail as the kernel would refuse it, or a
// filter's program made unfit, in every process that raises walls while it is set.
enum WallFault {
    FAULT_NONE,
    FAULT_LANDLOCK_EMFILE, // the ruleset refused for want of a descriptor
    FAULT_LANDLOCK_ENOSYS, // a kernel without Landlock
    FAULT_SECCOMP_PROGRAM, // a filter's program holds no place for a number of the process
    FAULT_SECCOMP_LOAD,    // the kernel refuses the filter
    FAULT_SETRLIMIT,       // the kernel refuses a limit
};
extern WallFault wall_fault;
// Tests only: the worker's filter lets openat and close through, so that what Landlock
// itself refuses shows.
extern bool worker_filter_lets_open;
