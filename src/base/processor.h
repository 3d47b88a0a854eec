// What the processor offers, as the C library found it at start: no query of its own
// (libgcc's, behind __builtin_cpu_supports, asks the processor again at every start, and
// in a virtual machine each question leaves to the hypervisor).
#pragma once

#if defined(__clang__)
// clang's C++ takes no _Bool, which glibc's header uses: its own builtin.
inline bool processor_has_avx2() {
    return __builtin_cpu_supports("avx2");
}
#else
#include <sys/platform/x86.h>
inline bool processor_has_avx2() {
    return CPU_FEATURE_ACTIVE(AVX2);
}
#endif
