#include "loader_sandbox.h"

#include "ending.h"
#include "image_limits.h"
#include "sanitizer.h"
#include "secret.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Bytes a processor second, after the margin: of declared pixel data, and of file.
struct LoadRate {
    ILenum type;
    uint64_t pixel_bytes;
    uint64_t file_bytes;
};

const uint64_t mib = uint64_t{1} << 20;
// Measured, pixel data and file MB a second of a 20000 x 20000 (8000 x 8000) photo:
// JPEG 203 and 53 (300 and 80), GIF of 9-bit codes 44 and 50 (47 and 53), a GIF of one
// colour 129 (240), BMP 1412 (1900), TGA 771 (1800); 8000 x 8000 PNG: RGBA 142 and 100,
// 16-bit 230 and 115, gray 178 and 147, palette 1165.
const LoadRate load_rates[] = {
    {IL_JPG, 100 * mib, 25 * mib},  {IL_GIF, 56 * mib, 15 * mib}, {IL_BMP, 500 * mib, 500 * mib},
    {IL_TGA, 500 * mib, 500 * mib}, {IL_PNG, 45 * mib, 30 * mib}, {IL_PNM, 500 * mib, 10 * mib},
};

// Opened before the run is confined, for every child: /dev/null and the process's
// memory counts.
int null_fd = -1;
int statm_fd = -1;

uint64_t mapped_bytes_now() {
    int fd = statm_fd >= 0 ? statm_fd : open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    char text[64] = "";
    ssize_t got = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : -1;
    if (fd >= 0 && fd != statm_fd) {
        close(fd);
    }
    unsigned long long pages = 0;
    if (got <= 0 || sscanf(text, "%llu", &pages) != 1) {
        pages = 0;
    }
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

} // namespace

LoaderLimits loader_limits(ILenum type, uint64_t declared_bytes, uint64_t file_bytes) {
    LoaderLimits limits;
    limits.seconds = 2 + static_cast<rlim_t>(file_bytes / (256u << 10)); // no header read
    for (const LoadRate &rate : load_rates) {
        if (rate.type == type && declared_bytes != 0) {
            limits.seconds = 2 + static_cast<rlim_t>(declared_bytes / rate.pixel_bytes +
                                                     file_bytes / rate.file_bytes);
        }
    }
    uint64_t pixels = declared_bytes != 0 ? declared_bytes : image_data_limit;
    limits.address_space =
        static_cast<rlim_t>(mapped_bytes_now() + (uint64_t{768} << 20) + 3 * pixels);
#if defined(VESKER_ASAN)
    limits.address_space = 0;
#endif
    return limits;
}

namespace {

// Lowers a limit; one the caller set lower stays (root could raise it).
void set_limit(int resource, rlim_t value) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < value) {
        value = limit.rlim_cur;
    }
    limit.rlim_cur = value;
    limit.rlim_max = value;
    setrlimit(resource, &limit);
}

// A child of root keeps every capability: all go, from every set, and the securebits
// make sure none comes back. Where the process has none to drop, the calls fail and
// change nothing.
void drop_capabilities() {
    prctl(PR_SET_SECUREBITS,
          SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
              SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
              SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
          0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    for (unsigned long cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; cap++) {
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    }
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct none[2] = {};
    syscall(SYS_capset, &header, none);
}

// Sets the child up so that the loader can do nothing but parse: it holds no descriptor
// but /dev/null, the pipe and the picture, and can make no file, process or core.
void lock_down(int pipe_fd, int file_fd, const LoaderLimits *limits) {
    int null = null_fd >= 0 ? null_fd : open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++) {
        if (null >= 0 && null != fd) {
            dup2(null, fd);
        }
    }
    // The pipe's number may be the picture's place and the other way round: move them up
    // first.
    int pipe_high = fcntl(pipe_fd, F_DUPFD, 16);
    int file_high = fcntl(file_fd, F_DUPFD, 16);
    if (pipe_high < 0 || file_high < 0 || dup2(pipe_high, child_pipe_fd) != child_pipe_fd ||
        dup2(file_high, child_file_fd) != child_file_fd) {
        _exit(1);
    }
    close_range(child_file_fd + 1, ~0u, 0);
    set_limit(RLIMIT_CORE, 0);
    set_limit(RLIMIT_CPU, limits->seconds);
    if (limits->address_space != 0) {
        set_limit(RLIMIT_AS, limits->address_space);
    }
    set_limit(RLIMIT_NOFILE, child_file_fd + 1);
    set_limit(RLIMIT_NPROC, 0);
    set_limit(RLIMIT_FSIZE, 0);
    drop_capabilities();
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

} // namespace

void prepare_sandbox() {
    if (null_fd < 0) {
        null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    if (statm_fd < 0) {
        statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    }
}

void lock_down_child(int pipe_fd, int file_fd, const LoaderLimits *limits, pid_t parent) {
    reset_ending_handlers();
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(1); // the parent is gone already
    }
    forget_password(); // the library's code must never see it
    lock_down(pipe_fd, file_fd, limits);
}

bool install_call_filter(int pipe_fd, int file_fd) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) {
        return false;
    }
    static const int always[] = {
        SCMP_SYS(brk),        // malloc's heap
        SCMP_SYS(munmap),     // free of a large block
        SCMP_SYS(mremap),     // realloc of a large block
        SCMP_SYS(exit_group), // _exit
        SCMP_SYS(exit),
#if defined(VESKER_ASAN)
        // The sanitizers' allocator and their reports; this build alone.
        SCMP_SYS(sched_yield),
        SCMP_SYS(sigaltstack), // the allocator; the alternate stack at _exit
#endif
    };
    // free hands pages back with MADV_DONTNEED (measured); the sanitizers' allocator also
    // marks its reservations (NOHUGEPAGE, DONTDUMP).
    static const int advice[] = {
        MADV_DONTNEED,
#if defined(VESKER_ASAN)
        MADV_NOHUGEPAGE,
        MADV_DONTDUMP,
#endif
    };
    bool ok = true;
    for (int call : always) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    }
    for (int kind : advice) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(madvise), 1,
                                    SCMP_A2(SCMP_CMP_EQ, static_cast<scmp_datum_t>(kind))) == 0;
    }
    // Memory, never executable: malloc's blocks and arenas, the library's image buffers.
    for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                                    SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
    }
    ok = ok &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(pipe_fd))) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(STDERR_FILENO))) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(vmsplice), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(pipe_fd))) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(read), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(file_fd))) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(lseek), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(file_fd))) == 0 &&
         seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
}
