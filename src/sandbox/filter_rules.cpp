#include "filter_rules.h"

#include <cerrno>
#include <sched.h>
#include <sys/mman.h>
#include <vector>

FilterBuild start_filter(uint32_t default_action) {
    FilterBuild build = {seccomp_init(default_action), true};
    // No new privileges is the moment's own wall, set and checked before the filter.
    build.ok =
        build.filter != nullptr && seccomp_attr_set(build.filter, SCMP_FLTATR_CTL_NNP, 0) == 0;
    // The calls sorted into a binary tree: the kernel takes the program in half the time
    // (0.14 ms against 0.30 for the run's allowlist), and a call is found in fewer steps.
    // Only a speed: a libseccomp without it makes the same filter the plain way.
    if (build.ok) {
        seccomp_attr_set(build.filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    }
    return build;
}

void add_rule(FilterBuild *build, uint32_t action, int call,
              std::initializer_list<scmp_arg_cmp> comparisons) {
    if (!build->ok) {
        return;
    }
    std::vector<scmp_arg_cmp> array(comparisons);
    build->ok = seccomp_rule_add_array(build->filter, action, call,
                                       static_cast<unsigned>(array.size()), array.data()) == 0;
}

void allow_memory_and_threads(FilterBuild *build) {
    // Memory, never executable: malloc's blocks and arenas, the library's image buffers.
    for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
        add_rule(build, SCMP_ACT_ALLOW, call, {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    }
    // A thread, and nothing else: a new process has other flags. clone3's flags cannot be
    // read by a filter; ENOSYS makes the C library use clone.
    const scmp_datum_t thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                      CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS |
                                      CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    add_rule(build, SCMP_ACT_ALLOW, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_EQ, thread_flags)});
    add_rule(build, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
}
