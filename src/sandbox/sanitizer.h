// VESKER_ASAN is defined in the AddressSanitizer build, whose runtime needs a few system
// calls and files that the sandboxes otherwise refuse.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VESKER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESKER_ASAN 1
#endif
#endif

// Every opening the sanitizers' runtime needs in the walls, by the wall it opens; in the
// AddressSanitizer build alone, and nowhere else in the code.
#if defined(VESKER_ASAN)
constexpr bool sanitizer_build = true;
#else
constexpr bool sanitizer_build = false;
#endif
// The run's Landlock reads /proc: the leak checker reads the process's maps and threads
// at exit (the worker ends with _exit, before it).
constexpr bool sanitizer_reads_proc = sanitizer_build;
// The run's filter lets the leak checker make its tracer, which stops the threads with ptrace.
constexpr bool sanitizer_stops_threads = sanitizer_build;
// The worker's address space has no limit: the shadow memory reserves terabytes.
constexpr bool sanitizer_reserves_terabytes = sanitizer_build;
// The worker's allowlist takes sigaltstack and prctl (the allocator and its reports) and
// madvise with MADV_DONTDUMP (the allocator marks its reservations).
constexpr bool sanitizer_allocator_calls = sanitizer_build;
