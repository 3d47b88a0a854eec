#include "walls.h"

#include "sandbox.h"
#include "sanitizer.h"

#include <cerrno>
#include <initializer_list>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

void filter_worker_calls() {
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
    // (and small ones for its buffers' slack), makes pages ahead of the inflate on its
    // helpers and frees its buffers' pages.
    static const int advice[] = {
        MADV_DONTNEED, MADV_HUGEPAGE, MADV_NOHUGEPAGE, MADV_POPULATE_WRITE, MADV_FREE,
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
