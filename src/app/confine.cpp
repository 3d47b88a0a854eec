#include "confine.h"
#include "sanitizer.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <initializer_list>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

bool run_confined = false;
void (*confined_hook)() = nullptr;

namespace {

// The ruleset as the newest kernels take it; older ones are given its first fields only.
struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

struct PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
} __attribute__((packed));

// File-system rights by the ABI that brought them: 13 in the first, REFER in the second,
// TRUNCATE in the third, IOCTL_DEV in the fifth.
uint64_t fs_rights(int abi) {
    int bits = abi >= 5 ? 16 : abi >= 3 ? 15 : abi >= 2 ? 14 : 13;
    return (uint64_t{1} << bits) - 1;
}

const uint64_t write_file = uint64_t{1} << 1;
const uint64_t remove_file = uint64_t{1} << 5;
const uint64_t make_reg = uint64_t{1} << 8;
const uint64_t net_bind_and_connect_tcp = 3;       // ABI 4
const uint64_t scope_abstract_unix_and_signal = 3; // ABI 6

// Every file-system right the kernel knows is handled; with an output folder, beneath it the run
// may make a regular file, write the file it made and remove one (the replace and the
// clean-up of its temporary file). No TCP bind or connect, no abstract socket or signal
// outside the run's own processes, where the ABI has them. Nothing where the kernel has
// no Landlock or refuses the ruleset.
void restrict_files(const char *output_folder) {
    long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi <= 0) {
        return;
    }
    RulesetAttr attr = {fs_rights(static_cast<int>(abi)), 0, 0};
    size_t size = sizeof attr.handled_access_fs;
    if (abi >= 4) {
        attr.handled_access_net = net_bind_and_connect_tcp;
        size += sizeof attr.handled_access_net;
    }
    if (abi >= 6) {
        attr.scoped = scope_abstract_unix_and_signal;
        size += sizeof attr.scoped;
    }
    int ruleset = static_cast<int>(syscall(__NR_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) {
        return;
    }
    int folder =
        output_folder != nullptr ? open(output_folder, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (folder >= 0) {
        // A folder that cannot be opened gets no rule: the run's save then fails there.
        PathBeneathAttr beneath = {write_file | remove_file | make_reg, folder};
        syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
        close(folder);
    }
#if defined(VESKER_ASAN)
    if (output_folder == nullptr) {
        syscall(__NR_landlock_restrict_self, ruleset, 0);
        close(ruleset);
        return;
    }
    // The leak checker reads the process's maps and threads at exit; this build alone.
    int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (proc >= 0) {
        const uint64_t read_file = uint64_t{1} << 2, read_dir = uint64_t{1} << 3;
        PathBeneathAttr beneath = {read_file | read_dir, proc};
        syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
        close(proc);
    }
#endif
    syscall(__NR_landlock_restrict_self, ruleset, 0);
    close(ruleset);
}

// The second wall, which also stands where Landlock is missing: calls that start a
// program, reach the network or another process, or change what the run sees of the
// system fail with EPERM, so that a refused call ends as an ordinary error. clone3 gets
// ENOSYS: its flags cannot be read by a filter, and the C library then uses clone. A
// rule or filter the kernel refuses leaves the filter out.
void filter_calls() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        return;
    }
    static const int refused[] = {
        SCMP_SYS(execve),
        SCMP_SYS(execveat),
        SCMP_SYS(socket),
        SCMP_SYS(socketpair),
        SCMP_SYS(connect),
        SCMP_SYS(bind),
        SCMP_SYS(process_vm_readv),
        SCMP_SYS(process_vm_writev),
        SCMP_SYS(io_uring_setup),
        SCMP_SYS(io_uring_enter),
        SCMP_SYS(io_uring_register),
        SCMP_SYS(bpf),
        SCMP_SYS(userfaultfd),
        SCMP_SYS(perf_event_open),
        SCMP_SYS(keyctl),
        SCMP_SYS(add_key),
        SCMP_SYS(request_key),
        SCMP_SYS(mount),
        SCMP_SYS(umount2),
        SCMP_SYS(pivot_root),
        SCMP_SYS(chroot),
        SCMP_SYS(unshare),
        SCMP_SYS(setns),
        SCMP_SYS(personality),
#if !defined(VESKER_ASAN)
        SCMP_SYS(ptrace), // the leak checker stops the threads with it at exit
#endif
    };
    bool ok = true;
    for (int call : refused) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) == 0;
    }
    for (unsigned long flag : {CLONE_NEWNS, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID,
                               CLONE_NEWNET, CLONE_NEWCGROUP}) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                    SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)) == 0;
    }
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    if (ok) {
        seccomp_load(filter);
    }
    seccomp_release(filter);
}

} // namespace

void forbid_every_file() {
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    restrict_files(nullptr);
}

void confine_run(const char *output_folder) {
    // Without it an unprivileged process may not restrict itself; it also keeps a
    // program started some other way from gaining rights.
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    restrict_files(output_folder);
    filter_calls();
    if (confined_hook != nullptr) {
        confined_hook();
    }
}
