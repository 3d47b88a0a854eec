#include "ending.h"

#include "terminal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Signals that end the process by default and can be caught.
static const int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGALRM,
                                     SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
static const int ending_signal_count = sizeof ending_signals / sizeof ending_signals[0];

// pidfds: a signal reaches that process alone. The child is the picture's worker, the
// spare the library's worker waiting to take its place.
static volatile int tracked_child = -1;
static volatile int tracked_spare = -1;
static void (*abandon_output)(bool from_signal) = nullptr;
static bool handler_owned[64];

void kill_tracked_child() {
    for (int child : {tracked_child, tracked_spare}) {
        if (child >= 0) {
            syscall(SYS_pidfd_send_signal, child, SIGKILL, nullptr, 0);
        }
    }
}

// Kills the process and reaps it, so that its cost is the run's: the peak memory a caller
// measures includes it.
static void end_child(int pidfd) {
    if (pidfd < 0) {
        return;
    }
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    const idtype_t by_pidfd = static_cast<idtype_t>(3); // P_PIDFD, Linux 5.4
    siginfo_t info;
    while (waitid(by_pidfd, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
}

void end_tracked_child() {
    int child = tracked_child, spare = tracked_spare;
    kill_tracked_child(); // both end at once
    end_child(child);
    end_child(spare);
    tracked_child = -1;
    tracked_spare = -1;
}

void end_child_for_spare() {
    sigset_t saved;
    block_ending_signals(&saved);
    end_child(tracked_child);
    tracked_child = tracked_spare;
    tracked_spare = -1;
    unblock_ending_signals(&saved);
}

void undo_pending_work() {
    if (abandon_output != nullptr) {
        abandon_output(false);
    }
    kill_tracked_child();
}

static void end_on_signal(int sig, siginfo_t *info, void *) {
    // The kernel's own signal for a write past the file-size limit (ulimit -f): returning
    // lets the write fail with EFBIG, and the run ends on its error road with its line.
    // Sent by another process, the signal ends the run as the others do.
    if (sig == SIGXFSZ && info != nullptr && info->si_code == SI_USER && info->si_pid == getpid()) {
        return;
    }
    int saved_errno = errno;
    if (abandon_output != nullptr) {
        abandon_output(true);
    }
    kill_tracked_child();
    terminal_restore_from_signal();
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
}

void install_ending_handlers(void (*abandon)(bool from_signal)) {
    abandon_output = abandon;
    for (int i = 0; i < ending_signal_count; i++) {
        int sig = ending_signals[i];
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
            continue; // ignored or handled by whoever started the run
        }
        struct sigaction action = {};
        action.sa_sigaction = end_on_signal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        for (int j = 0; j < ending_signal_count; j++) {
            sigaddset(&action.sa_mask, ending_signals[j]);
        }
        handler_owned[sig] = sigaction(sig, &action, nullptr) == 0;
    }
}

void reset_ending_handlers() {
    for (int i = 0; i < ending_signal_count; i++) {
        if (handler_owned[ending_signals[i]]) {
            signal(ending_signals[i], SIG_DFL);
        }
    }
}

void block_ending_signals(sigset_t *saved) {
    sigset_t set;
    sigemptyset(&set);
    for (int i = 0; i < ending_signal_count; i++) {
        sigaddset(&set, ending_signals[i]);
    }
    pthread_sigmask(SIG_BLOCK, &set, saved);
}

void unblock_ending_signals(const sigset_t *saved) {
    pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

void track_child(int pidfd) {
    tracked_child = pidfd;
}

void track_spare(int pidfd) {
    tracked_spare = pidfd;
}
