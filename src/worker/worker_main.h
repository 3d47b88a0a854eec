// The worker's side of the channel: the process that parses the picture and holds
// nothing else, started by the monitor's side (worker_link.cpp) right after its fork.
#pragma once

#include "sandbox.h"

#include <cstdint>
#include <sys/types.h>

// What the worker answers for: the picture's path (for its type by extension), whether it
// is a carrier (whole, 8-bit RGB, top row first) and its file's size.
struct WorkerTask {
    bool carrier;
    const char *path;
    uint64_t file_bytes;
};

// The worker, in the child of the fork: confines itself (its descriptors held, moved to
// the channel's numbers), then answers the monitor until it is done or gone, and exits;
// it exits at once when a wall fails, before it reads a byte.
[[noreturn]] void worker_main(const WorkerTask *task, const WorkerDescriptors *held, pid_t parent);

// The library's worker, in the child of its fork beside the worker's: holds nothing of the
// run's and waits. Ends when the monitor ends it; on WORKER_START (the rows the monitor
// holds) it loads the image library, confines itself as the worker does and answers with
// the library's load of the picture, from those rows on.
[[noreturn]] void spare_main(const WorkerTask *task, const WorkerDescriptors *held, pid_t parent);
