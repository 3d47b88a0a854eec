#include "walls.h"

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const struct __user_cap_header_struct capability_header = {_LINUX_CAPABILITY_VERSION_3, 0};

// The process's capability sets, both halves; false when they cannot be read.
bool capability_sets(struct __user_cap_data_struct sets[2]) {
    struct __user_cap_header_struct header = capability_header;
    return syscall(SYS_capget, &header, sets) == 0;
}

// What the sets say the process holds, effective or permitted, as one mask.
uint64_t capabilities_held(const struct __user_cap_data_struct sets[2]) {
    return (uint64_t{sets[1].effective | sets[1].permitted} << 32) |
           (sets[0].effective | sets[0].permitted);
}

} // namespace

// Without CAP_SETPCAP the bounding set cannot shrink; it only bounds what a program started
// later gains, and no new privileges with no program started leaves it nothing to give.
WallState drop_capabilities_but(uint64_t keep) {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    struct __user_cap_data_struct sets[2] = {};
    bool sets_read = capability_sets(sets); // the bounding set's walk leaves them as they are
    if (sets_read && (sets[0].effective >> CAP_SETPCAP & 1)) {
        // One call a capability: the walk ends at the first number the kernel does not
        // know (EINVAL).
        for (unsigned long cap = 0; cap < 64; cap++) {
            if ((keep >> cap & 1) == 0 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 &&
                errno == EINVAL) {
                break;
            }
        }
    }
    if (sets_read) {
        for (int i = 0; i < 2; i++) {
            uint32_t mask = static_cast<uint32_t>(keep >> (32 * i));
            sets[i].effective &= mask;
            sets[i].permitted &= mask;
            sets[i].inheritable = 0;
        }
        struct __user_cap_header_struct header = capability_header;
        syscall(SYS_capset, &header, sets);
    }
    bool dropped = capability_sets(sets) && (capabilities_held(sets) & ~keep) == 0;
    return dropped ? WALL_UP : WALL_FAILED;
}

// Run as root, the run keeps only what replacing a file with its mode and owner needs:
// reaching and writing files of other users, setting an owner, a mode and set-group-ID
// bits.
uint64_t replacing_capabilities() {
    uint64_t keep = 0;
    for (unsigned cap :
         {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_FSETID}) {
        keep |= uint64_t{1} << cap;
    }
    return keep;
}

// A child of root keeps every capability: all go, and the securebits make sure none
// comes back. Setting them needs CAP_SETPCAP: a process without it has no root to lose.
WallState drop_every_capability() {
    struct __user_cap_data_struct sets[2] = {};
    bool can_lock = capability_sets(sets) && (sets[0].effective >> CAP_SETPCAP & 1);
    if (can_lock && prctl(PR_SET_SECUREBITS,
                          SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                              SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                              SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
                          0, 0, 0) != 0) {
        return WALL_FAILED;
    }
    return drop_capabilities_but(0);
}
