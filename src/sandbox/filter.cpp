#include "walls.h"

#include <cerrno>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <vector>

WallFault wall_fault = FAULT_NONE;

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
    if (wall_fault == FAULT_SECCOMP_RULE) {
        build->ok = false;
        return;
    }
    std::vector<scmp_arg_cmp> array(comparisons);
    build->ok = seccomp_rule_add_array(build->filter, action, call,
                                       static_cast<unsigned>(array.size()), array.data()) == 0;
}

WallState load_filter(FilterBuild *build) {
    // A kernel built without filters answers EINVAL; with them, 0 while none is loaded.
    bool present = prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 || errno != EINVAL;
    bool loaded = build->ok && wall_fault != FAULT_SECCOMP_LOAD && present &&
                  seccomp_load(build->filter) == 0;
    if (build->filter != nullptr) {
        seccomp_release(build->filter);
        build->filter = nullptr;
    }
    return loaded ? WALL_UP : !present ? WALL_ABSENT : WALL_FAILED;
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
