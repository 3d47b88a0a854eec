#include "filter_rules.h"

#include "filter_programs.h"
#include "sanitizer.h"

#include <cerrno>
#include <initializer_list>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

void add_worker_rules(FilterBuild *build, bool opening) {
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
    // (and small ones for its buffers' slack), makes pages ahead of the inflate on its
    // helpers and frees its buffers' pages.
    static const int advice[] = {
        MADV_DONTNEED, MADV_HUGEPAGE, MADV_NOHUGEPAGE, MADV_POPULATE_WRITE, MADV_FREE,
    };
    for (int call : always) {
        add_rule(build, SCMP_ACT_ALLOW, call);
    }
    if (sanitizer_allocator_calls) {
        for (int call : {SCMP_SYS(sigaltstack), SCMP_SYS(prctl)}) {
            add_rule(build, SCMP_ACT_ALLOW, call);
        }
        add_rule(build, SCMP_ACT_ALLOW, SCMP_SYS(madvise),
                 {SCMP_A2(SCMP_CMP_EQ, scmp_datum_t{MADV_DONTDUMP})});
    }
    for (int kind : advice) {
        add_rule(build, SCMP_ACT_ALLOW, SCMP_SYS(madvise),
                 {SCMP_A2(SCMP_CMP_EQ, static_cast<scmp_datum_t>(kind))});
    }
    allow_memory_and_threads(build);
    const scmp_datum_t channel = slot_worker_channel, picture = slot_worker_picture,
                       pixels = slot_worker_pixels;
    // fstat itself, not the C library's newfstatat, which would take an absolute path.
    for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(lseek), SCMP_SYS(fstat)}) {
        add_rule(build, SCMP_ACT_ALLOW, call, {SCMP_A0(SCMP_CMP_EQ, picture)});
    }
    for (int call : {SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(recvfrom), SCMP_SYS(sendto)}) {
        add_rule(build, SCMP_ACT_ALLOW, call, {SCMP_A0(SCMP_CMP_EQ, channel)});
    }
    for (int call : {SCMP_SYS(write), SCMP_SYS(vmsplice)}) {
        add_rule(build, SCMP_ACT_ALLOW, call, {SCMP_A0(SCMP_CMP_EQ, pixels)});
    }
    // Its own limits, lowered once a header is read: without a capability none can rise
    // past the ceiling set before.
    add_rule(build, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, 0)});
    add_rule(build, SCMP_ACT_ALLOW, SCMP_SYS(write),
             {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(STDERR_FILENO))});
    if (opening) {
        for (int call : {SCMP_SYS(openat), SCMP_SYS(close)}) {
            add_rule(build, SCMP_ACT_ALLOW, call);
        }
    }
}
