// The walls sandbox.cpp raises, one a file; this folder's own.
#pragma once

#include <cstdint>
#include <sys/resource.h>

// landlock.cpp: every file-system right the kernel's ABI knows is handled; with an output
// folder, beneath it the process may make a regular file, write it and remove one, and its
// signals are not scoped (the run signals its worker); without one it may touch no file
// and signal no process outside its domain. TCP and abstract sockets are refused where
// the ABI has them. Nothing where the kernel has no Landlock.
void restrict_files(const char *output_folder);

// capabilities.cpp: drops every capability but those in keep (bit n: capability n) from
// the bounding, ambient, inheritable, permitted and effective sets. Where the process has
// none to drop, the calls fail and change nothing.
void drop_capabilities_but(uint64_t keep);
// What replacing a file with its mode and owner needs, run as root.
uint64_t replacing_capabilities();
// Every capability, with the securebits locked so that none comes back.
void drop_every_capability();

// limits.cpp: lowers a limit; one set lower already stays (root could raise it).
void set_limit(int resource, rlim_t value);
// Opens the memory counts, before the run confines itself.
void open_memory_counts();

// run_filter.cpp: the run's denylist.
void filter_run_calls();

// worker_filter.cpp: the worker's allowlist.
void filter_worker_calls();
