// The walls sandbox.cpp raises, one a file; this folder's own.
#pragma once

#include "sandbox.h"

#include <cstdint>
#include <initializer_list>
#include <sys/resource.h>

// landlock.cpp: every file-system right the kernel's ABI knows is handled; with an output
// folder, beneath it the process may make a regular file, write it and remove one, and its
// signals are not scoped (the run signals its worker); without one it may touch no file
// and signal no process outside its domain. TCP and abstract sockets are refused where
// the ABI has them. Absent where the kernel has no Landlock.
WallState restrict_files(const char *output_folder);

// capabilities.cpp: drops every capability but those in keep (bit n: capability n) from
// the bounding, ambient, inheritable, permitted and effective sets. Failed when one of
// the others is still effective or permitted afterwards; a process that had none to drop
// has its wall up.
WallState drop_capabilities_but(uint64_t keep);
// What replacing a file with its mode and owner needs, run as root.
uint64_t replacing_capabilities();
// Every capability, with the securebits locked so that none comes back.
WallState drop_every_capability();

// limits.cpp: lowers a limit; one set lower already stays (root could raise it). False
// when the kernel refuses it.
bool set_limit(int resource, rlim_t value);
// Opens the memory counts, before the run confines itself.
void open_memory_counts();

// filter.cpp: the run's allowlist (run_filter.cpp), loaded; its pid patched in.
WallState filter_run_calls();

// filter.cpp: the worker's allowlist (worker_filter.cpp), loaded; its descriptors at
// places patched in.
WallState filter_worker_calls(const WorkerDescriptors *places);
