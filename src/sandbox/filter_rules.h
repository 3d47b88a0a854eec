// The allowlists as libseccomp rules: what make_filters.cpp compiles into the programs of
// filter_programs.h when vesker is built. No run links this.
#pragma once

#include <initializer_list>
#include <seccomp.h>

// A system-call filter in the making: one rule the library refuses and the filter is
// failed as a whole, never made with a rule missing.
struct FilterBuild {
    scmp_filter_ctx filter;
    bool ok;
};
// A filter whose calls not named take default_action; ok false when it cannot be made.
FilterBuild start_filter(uint32_t default_action);
void add_rule(FilterBuild *build, uint32_t action, int call,
              std::initializer_list<scmp_arg_cmp> comparisons = {});

// Both filters' memory, never executable, and threads, made by clone with a thread's
// flags alone (clone3 answers ENOSYS).
void allow_memory_and_threads(FilterBuild *build);

// run_filter.cpp: the run's allowlist, its pid the placeholder slot_run_pid.
void add_run_rules(FilterBuild *build);

// worker_filter.cpp: the worker's allowlist, its descriptors the placeholders
// slot_worker_*; with opening, openat and close are let through (tests only).
void add_worker_rules(FilterBuild *build, bool opening);
