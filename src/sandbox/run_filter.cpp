#include "filter_rules.h"

#include "filter_programs.h"
#include "sanitizer.h"

#include <cerrno>
#include <initializer_list>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

// The second wall, which also stands where Landlock is missing: the calls the run makes
// once it is confined, and no other. Anything not listed fails with EPERM, so that a call
// nobody listed ends as an ordinary error on the run's error road, never a kill; a call a
// later kernel brings is refused the same way. Files are opened, made, renamed and removed
// by path (Landlock decides where); their metadata changes only through the descriptors
// the run made. The terminal takes only the requests the prompt and the key wait make;
// signals go to the run itself, and to its worker through its pidfd. No process is made:
// clone only with a thread's flags, and clone3 gets ENOSYS (its flags cannot be read by a
// filter, and the C library then uses clone).
void add_run_rules(FilterBuild *build) {
    static const int always[] = {
        // memory
        SCMP_SYS(brk),
        SCMP_SYS(munmap),
        SCMP_SYS(mremap),
        SCMP_SYS(madvise),
        // the descriptors it holds: standard streams, the channel, the pipe, the output
        SCMP_SYS(read),
        SCMP_SYS(write),
        SCMP_SYS(readv),
        SCMP_SYS(writev),
        SCMP_SYS(pread64),
        SCMP_SYS(pwrite64),
        SCMP_SYS(lseek),
        SCMP_SYS(close),
        SCMP_SYS(fcntl),
        SCMP_SYS(fstat),
        SCMP_SYS(recvfrom),
        SCMP_SYS(sendto),
        SCMP_SYS(poll),
        SCMP_SYS(ppoll),
        SCMP_SYS(fsync),
        SCMP_SYS(fdatasync),
        SCMP_SYS(sync_file_range),
        SCMP_SYS(fchmod),
        SCMP_SYS(fchown),
        SCMP_SYS(fstatfs), // fpathconf: the longest name a folder takes
        // the walk beneath the output's folder, the temporary file, the replace
        SCMP_SYS(openat),
        SCMP_SYS(newfstatat),
        SCMP_SYS(renameat),
        SCMP_SYS(unlinkat),
        SCMP_SYS(getrandom),
        SCMP_SYS(umask),
        SCMP_SYS(geteuid),
        SCMP_SYS(getegid),
        // threads: the writer's crew
        SCMP_SYS(futex),
        SCMP_SYS(set_robust_list),
        SCMP_SYS(rseq),
        SCMP_SYS(sched_yield),
        SCMP_SYS(sched_getaffinity),
        SCMP_SYS(exit),
        // signals, time, the end
        SCMP_SYS(rt_sigaction),
        SCMP_SYS(rt_sigprocmask),
        SCMP_SYS(rt_sigreturn),
        SCMP_SYS(getpid),
        SCMP_SYS(gettid),
        SCMP_SYS(clock_gettime),
        SCMP_SYS(clock_nanosleep),
        SCMP_SYS(nanosleep),
        SCMP_SYS(getrusage),
        SCMP_SYS(exit_group),
        // the worker, by its pidfd: ended and reaped
        SCMP_SYS(pidfd_send_signal),
        SCMP_SYS(waitid),
        SCMP_SYS(wait4),
    };
    for (int call : always) {
        add_rule(build, SCMP_ACT_ALLOW, call);
    }
    allow_memory_and_threads(build);
    // Signals to the run itself alone (raise, the ending road); its own limits alone.
    const scmp_datum_t self = slot_run_pid;
    for (int call : {SCMP_SYS(kill), SCMP_SYS(tgkill)}) {
        add_rule(build, SCMP_ACT_ALLOW, call, {SCMP_A0(SCMP_CMP_EQ, self)});
    }
    for (scmp_datum_t pid : {scmp_datum_t{0}, self}) {
        add_rule(build, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, pid)});
    }
    // The terminal's requests: its settings read, set and flushed, its size.
    for (scmp_datum_t request : {TCGETS, TCSETS, TCSETSW, TCSETSF, TCFLSH, TIOCGWINSZ}) {
        add_rule(build, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), {SCMP_A1(SCMP_CMP_EQ, request)});
    }
    if (sanitizer_stops_threads) {
        // The leak checker at the end: its tracer, made with clone and these flags alone,
        // stops the threads with ptrace and reads the process's maps and threads
        // (Landlock lets /proc be read in this build alone).
        const scmp_datum_t tracer_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED;
        add_rule(build, SCMP_ACT_ALLOW, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_EQ, tracer_flags)});
        for (int call :
             {SCMP_SYS(ptrace), SCMP_SYS(open), SCMP_SYS(getdents), SCMP_SYS(getdents64),
              SCMP_SYS(sigaltstack), SCMP_SYS(prctl), SCMP_SYS(getppid), SCMP_SYS(readlink)}) {
            add_rule(build, SCMP_ACT_ALLOW, call);
        }
    }
}
