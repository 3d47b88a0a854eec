#include "walls.h"

#include <cstdint>
#include <initializer_list>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The effective and permitted sets, as one mask each; false when they cannot be read.
bool read_capabilities(uint64_t *effective, uint64_t *permitted) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct sets[2] = {};
    if (syscall(SYS_capget, &header, sets) != 0) {
        return false;
    }
    *effective = uint64_t{sets[1].effective} << 32 | sets[0].effective;
    *permitted = uint64_t{sets[1].permitted} << 32 | sets[0].permitted;
    return true;
}

} // namespace

// Without CAP_SETPCAP the bounding set cannot shrink; it only bounds what a program started
// later gains, and no new privileges with no program started leaves it nothing to give.
WallState drop_capabilities_but(uint64_t keep) {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    for (unsigned long cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; cap++) {
        if ((keep >> cap & 1) == 0) {
            prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
        }
    }
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct sets[2] = {};
    if (syscall(SYS_capget, &header, sets) == 0) {
        for (int i = 0; i < 2; i++) {
            uint32_t mask = static_cast<uint32_t>(keep >> (32 * i));
            sets[i].effective &= mask;
            sets[i].permitted &= mask;
            sets[i].inheritable = 0;
        }
        syscall(SYS_capset, &header, sets);
    }
    uint64_t effective = 0, permitted = 0;
    bool dropped =
        read_capabilities(&effective, &permitted) && ((effective | permitted) & ~keep) == 0;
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
    uint64_t effective = 0, permitted = 0;
    bool can_lock = read_capabilities(&effective, &permitted) && (effective >> CAP_SETPCAP & 1);
    if (can_lock && prctl(PR_SET_SECUREBITS,
                          SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                              SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                              SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
                          0, 0, 0) != 0) {
        return WALL_FAILED;
    }
    return drop_capabilities_but(0);
}
