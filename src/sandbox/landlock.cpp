#include "walls.h"

#include "sanitizer.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What Debian 12's kernel headers lack of Landlock, each with the ABI that brought it; the
// rest comes from <linux/landlock.h>.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14) // ABI 3
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15) // ABI 5
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)    // ABI 4
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1) // ABI 4
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0) // ABI 6
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)               // ABI 6
#endif

// The ruleset as the newest kernels take it (the headers' struct has its first field
// only); older kernels are given its first fields only.
struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net; // ABI 4
    uint64_t scoped;             // ABI 6
};

struct PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
} __attribute__((packed));

// File-system rights by the ABI that brought them: thirteen in the first, REFER in the
// second, TRUNCATE in the third, IOCTL_DEV in the fifth.
uint64_t fs_rights(int abi) {
    uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1; // EXECUTE to MAKE_SYM
    rights |= abi >= 2 ? LANDLOCK_ACCESS_FS_REFER : 0;
    rights |= abi >= 3 ? LANDLOCK_ACCESS_FS_TRUNCATE : 0;
    rights |= abi >= 5 ? LANDLOCK_ACCESS_FS_IOCTL_DEV : 0;
    return rights;
}

// Landlock's calls, with the faults tests inject in their place.
long create_ruleset(const RulesetAttr *attr, size_t size, uint32_t flags) {
    if (wall_fault == FAULT_LANDLOCK_ENOSYS || (wall_fault == FAULT_LANDLOCK_EMFILE && size > 0)) {
        errno = wall_fault == FAULT_LANDLOCK_ENOSYS ? ENOSYS : EMFILE;
        return -1;
    }
    return syscall(__NR_landlock_create_ruleset, attr, size, flags);
}

// A rule granting rights beneath the folder at path; a folder that cannot be opened gets
// no rule (fewer rights: what needs it then fails there). False when the kernel refuses
// the rule.
bool allow_beneath(int ruleset, const char *path, uint64_t rights) {
    int folder = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return true;
    }
    PathBeneathAttr beneath = {rights, folder};
    long added = syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
    close(folder);
    return added == 0;
}

} // namespace

// The replace and the clean-up of the run's temporary file are what beneath the output
// folder needs.
WallState restrict_files(const char *output_folder) {
    long abi = create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi <= 0) {
        return errno == ENOSYS || errno == EOPNOTSUPP ? WALL_ABSENT : WALL_FAILED;
    }
    RulesetAttr attr = {fs_rights(static_cast<int>(abi)), 0, 0};
    size_t size = sizeof attr.handled_access_fs;
    if (abi >= 4) {
        attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
        size += sizeof attr.handled_access_net;
    }
    if (abi >= 6) {
        // The run signals its worker, which is not beneath its own domain: its filter
        // limits its signals instead.
        attr.scoped = output_folder != nullptr
                          ? LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
                          : LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
        size += sizeof attr.scoped;
    }
    int ruleset = static_cast<int>(create_ruleset(&attr, size, 0));
    if (ruleset < 0) {
        return WALL_FAILED;
    }
    bool ok = output_folder == nullptr ||
              allow_beneath(ruleset, output_folder,
                            LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                LANDLOCK_ACCESS_FS_MAKE_REG);
    if (sanitizer_reads_proc && output_folder != nullptr) {
        ok = ok && allow_beneath(ruleset, "/proc",
                                 LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR);
    }
    ok = ok && syscall(__NR_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return ok ? WALL_UP : WALL_FAILED;
}
