// The system-call filters as BPF programs, compiled from the allowlists in run_filter.cpp
// and worker_filter.cpp by libseccomp when vesker is built (make_filters.cpp), so that no
// run compiles them again. A number that is the process's own (its pid, the worker's
// descriptors) stands in a program as a placeholder, patched before the program loads.
#pragma once

#include <cstdint>
#include <linux/filter.h>

struct FilterProgram {
    const sock_filter *code;
    uint16_t length;
};

// The placeholders, each compared for equality with a call's argument and nothing else:
// out of every pid's and descriptor's range, and checked against every other number of
// the programs when they are made.
constexpr uint32_t slot_run_pid = 0x7ffff0a1;
constexpr uint32_t slot_worker_channel = 0x7ffff0b1;
constexpr uint32_t slot_worker_picture = 0x7ffff0b2;
constexpr uint32_t slot_worker_pixels = 0x7ffff0b3;

// The longest program either allowlist makes, with room to spare.
constexpr uint16_t filter_program_most = 1024;

// Made when vesker is built (filter_programs.cpp in the build's folder).
extern const FilterProgram run_program;
extern const FilterProgram worker_program;
// The worker's, with openat and close let through (tests only).
extern const FilterProgram worker_program_opening;
