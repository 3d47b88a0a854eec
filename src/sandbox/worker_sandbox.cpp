#include "worker_sandbox.h"

#include "confine.h"

#include "ending.h"
#include "image_limits.h"
#include "sanitizer.h"
#include "secret.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <linux/securebits.h>
#include <sched.h>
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

// What the worker holds when it starts (the monitor's copy), and the room beyond the
// pixels: its own thread stacks and arenas, the reader's block buffers, a decoder's
// tables. Measured at its start, before the limits are set.
const uint64_t worker_base_bytes = uint64_t{512} << 20;
uint64_t mapped_at_start = 0;

// Opened before the run confines itself: /dev/null and the monitor's memory counts.
int null_fd = -1;
int statm_fd = -1;

uint64_t mapped_bytes_now() {
    char text[64] = "";
    ssize_t got = statm_fd >= 0 ? pread(statm_fd, text, sizeof text - 1, 0) : -1;
    unsigned long long pages = 0;
    if (got <= 0 || sscanf(text, "%llu", &pages) != 1) {
        pages = 0;
    }
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

} // namespace

uint64_t worker_pixel_ceiling(uint64_t file_bytes) {
    const uint64_t expansion = 8192;
    uint64_t ceiling = (uint64_t{64} << 10) +
                       (file_bytes < image_data_limit ? file_bytes : image_data_limit) * expansion;
    return ceiling < image_data_limit - 1 ? ceiling : image_data_limit - 1;
}

WorkerLimits worker_ceiling(uint64_t file_bytes) {
    // The slowest rates of any loader, for the most pixels the file may make.
    WorkerLimits limits;
    limits.seconds = 2 + static_cast<rlim_t>(worker_pixel_ceiling(file_bytes) / (45 * mib) +
                                             file_bytes / (10 * mib));
    limits.address_space =
        sanitizer_reserves_terabytes
            ? 0
            : static_cast<rlim_t>(worker_base_bytes + 3 * worker_pixel_ceiling(file_bytes));
    return limits;
}

WorkerLimits loader_limits(ILenum type, uint64_t declared_bytes, uint64_t file_bytes) {
    WorkerLimits limits;
    limits.seconds = 2 + static_cast<rlim_t>(file_bytes / (256u << 10)); // no header read
    for (const LoadRate &rate : load_rates) {
        if (rate.type == type && declared_bytes != 0) {
            limits.seconds = 2 + static_cast<rlim_t>(declared_bytes / rate.pixel_bytes +
                                                     file_bytes / rate.file_bytes);
        }
    }
    uint64_t pixels = declared_bytes != 0 ? declared_bytes : image_data_limit;
    limits.address_space =
        sanitizer_reserves_terabytes ? 0 : static_cast<rlim_t>(worker_base_bytes + 3 * pixels);
    return limits;
}

namespace {

// Lowers a limit; one set lower already stays (root could raise it).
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

// A child of root keeps every capability: all go, and the securebits make sure none
// comes back.
void drop_capabilities() {
    prctl(PR_SET_SECUREBITS,
          SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
              SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
              SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
          0, 0, 0);
    drop_capabilities_but(0);
}

} // namespace

void prepare_worker_sandbox() {
    if (null_fd < 0) {
        null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    if (statm_fd < 0) {
        statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    }
}

void note_worker_start() {
    mapped_at_start = mapped_bytes_now();
}

void lower_worker_limits(const WorkerLimits *limits) {
    set_limit(RLIMIT_CPU, limits->seconds);
    if (limits->address_space != 0) {
        set_limit(RLIMIT_AS, static_cast<rlim_t>(mapped_at_start + limits->address_space));
    }
}

void lock_down_worker(int channel_fd, int picture_fd, int pixels_fd, const WorkerLimits *limits,
                      pid_t parent) {
    reset_ending_handlers();
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(1); // the monitor is gone already
    }
    forget_password(); // the parsers' code must never see it
    // Without /dev/null the three are closed: the terminal is never the worker's.
    int null = null_fd;
    for (int fd = 0; fd < 3; fd++) {
        if (null < 0) {
            close(fd);
        } else if (null != fd) {
            dup2(null, fd);
        }
    }
    // A descriptor's number may be another's place: all move up first.
    int channel_high = fcntl(channel_fd, F_DUPFD_CLOEXEC, 16);
    int picture_high = fcntl(picture_fd, F_DUPFD_CLOEXEC, 16);
    int pixels_high = fcntl(pixels_fd, F_DUPFD_CLOEXEC, 16);
    if (channel_high < 0 || picture_high < 0 || pixels_high < 0 ||
        dup2(channel_high, worker_channel_fd) != worker_channel_fd ||
        dup2(picture_high, worker_picture_fd) != worker_picture_fd ||
        dup2(pixels_high, worker_pixels_fd) != worker_pixels_fd) {
        _exit(1);
    }
    close_range(worker_pixels_fd + 1, ~0u, 0);
    set_limit(RLIMIT_CORE, 0);
    lower_worker_limits(limits);
    set_limit(RLIMIT_NOFILE, worker_pixels_fd + 1);
    set_limit(RLIMIT_NPROC, 0);
    set_limit(RLIMIT_FSIZE, 0);
    set_limit(RLIMIT_MEMLOCK, 0);
    drop_capabilities();
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

void confine_worker() {
    forbid_every_file();
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) {
        return;
    }
    static const int always[] = {
        SCMP_SYS(brk),             // malloc's heap
        SCMP_SYS(munmap),          // free of a large block, a thread's stack
        SCMP_SYS(mremap),          // realloc of a large block
        SCMP_SYS(futex),           // the threads' locks and waits
        SCMP_SYS(set_robust_list), // a thread's start
        SCMP_SYS(rseq),
        SCMP_SYS(rt_sigprocmask), // a thread's start blocks signals around it
        SCMP_SYS(rt_sigaction),   // the C library's first thread sets its own handler
        SCMP_SYS(rt_sigreturn),
        SCMP_SYS(sched_yield),
        SCMP_SYS(sched_getaffinity), // the processors the helpers may use
        SCMP_SYS(getpid),
        SCMP_SYS(gettid),
        SCMP_SYS(clock_gettime),
        SCMP_SYS(exit_group), // _exit
        SCMP_SYS(exit),       // a thread's end
    };
    // free hands pages back with MADV_DONTNEED (measured), the reader asks for large pages
    // (and small ones for its buffers' slack) and frees its buffers' pages.
    static const int advice[] = {
        MADV_DONTNEED,
        MADV_HUGEPAGE,
        MADV_NOHUGEPAGE,
        MADV_FREE,
    };
    bool ok = true;
    for (int call : always) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    }
    if (sanitizer_allocator_calls) {
        for (int call : {SCMP_SYS(sigaltstack), SCMP_SYS(prctl)}) {
            ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
        }
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(madvise), 1,
                                    SCMP_A2(SCMP_CMP_EQ, scmp_datum_t{MADV_DONTDUMP})) == 0;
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
    // A thread, and nothing else: a new process has other flags. clone3's flags cannot be
    // read by a filter; ENOSYS makes the C library use clone.
    const scmp_datum_t thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                      CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS |
                                      CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    ok = ok &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                          SCMP_A0(SCMP_CMP_EQ, thread_flags)) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    const scmp_datum_t channel = worker_channel_fd, picture = worker_picture_fd,
                       pixels = worker_pixels_fd;
    // fstat itself, not the C library's newfstatat, which would take an absolute path.
    for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(lseek), SCMP_SYS(fstat)}) {
        ok = ok &&
             seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, picture)) == 0;
    }
    for (int call : {SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(recvfrom), SCMP_SYS(sendto)}) {
        ok = ok &&
             seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, channel)) == 0;
    }
    for (int call : {SCMP_SYS(write), SCMP_SYS(vmsplice)}) {
        ok = ok &&
             seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, pixels)) == 0;
    }
    // Its own limits, lowered once a header is read: without a capability none can rise
    // past the ceiling set before.
    ok = ok &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1,
                          SCMP_A0(SCMP_CMP_EQ, 0)) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(STDERR_FILENO))) == 0;
    if (ok) {
        seccomp_load(filter);
    }
    seccomp_release(filter);
}
