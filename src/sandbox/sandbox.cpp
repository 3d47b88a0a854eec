#include "sandbox.h"

#include "walls.h"

#include "ending.h"
#include "secret.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

bool run_confined = false;
void (*confined_hook)() = nullptr;

namespace {

// Opened before the run confines itself: the worker's 0 to 2.
int null_fd = -1;

// The highest of the worker's places.
int highest_place(const WorkerDescriptors *places) {
    int highest = places->channel > places->picture ? places->channel : places->picture;
    return highest > places->pixels ? highest : places->pixels;
}

// /dev/null on 0 to 2, or, without it, the three closed: the terminal is never a
// worker's.
void quiet_standard_streams() {
    for (int fd = 0; fd < 3; fd++) {
        if (null_fd < 0) {
            close(fd);
        } else if (null_fd != fd) {
            dup2(null_fd, fd);
        }
    }
}

// Closes every descriptor above 2 but the count in kept (each above 2); false when one
// cannot be closed.
bool close_all_but(int *kept, int count) {
    std::sort(kept, kept + count);
    unsigned from = 3;
    for (int i = 0; i < count; i++) {
        unsigned fd = static_cast<unsigned>(kept[i]);
        if (kept[i] < 3 || (fd > from && close_range(from, fd - 1, 0) != 0)) {
            return false;
        }
        from = fd + 1;
    }
    return close_range(from, ~0u, 0) == 0;
}

// Moves the worker's descriptors to their places and closes every other; false when one
// cannot be placed.
bool place_worker_descriptors(const WorkerDescriptors *held, const WorkerDescriptors *places) {
    quiet_standard_streams();
    // A descriptor's number may be another's place: all move above every place first.
    int above = highest_place(places) + 1;
    int channel_high = fcntl(held->channel, F_DUPFD_CLOEXEC, above);
    int picture_high = fcntl(held->picture, F_DUPFD_CLOEXEC, above);
    int pixels_high = fcntl(held->pixels, F_DUPFD_CLOEXEC, above);
    if (channel_high < 0 || picture_high < 0 || pixels_high < 0 ||
        dup2(channel_high, places->channel) != places->channel ||
        dup2(picture_high, places->picture) != places->picture ||
        dup2(pixels_high, places->pixels) != places->pixels) {
        return false;
    }
    int kept[] = {places->channel, places->picture, places->pixels};
    return close_all_but(kept, 3);
}

// A worker's first steps, before any wall: the ending handlers go, signals are unblocked,
// it dies with the monitor (parent), and the password is wiped. False when the monitor is
// gone already, or could leave it behind.
bool leave_the_run(pid_t parent) {
    reset_ending_handlers();
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        return false;
    }
    forget_password(); // the parsers' code must never see it
    return true;
}

bool up_or_absent(WallState state) {
    return state != WALL_FAILED;
}

} // namespace

void prepare_worker_sandbox() {
    if (null_fd < 0) {
        null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    open_memory_counts();
}

bool settle_waiting_worker(const WorkerDescriptors *held, pid_t parent) {
    if (!leave_the_run(parent)) {
        return false;
    }
    quiet_standard_streams();
    // /dev/null's own stays, for confine_worker to put on 0 to 2 again.
    int kept[] = {held->channel, held->picture, held->pixels, null_fd};
    return close_all_but(kept, null_fd >= 3 ? 4 : 3);
}

bool confine_worker(const WorkerDescriptors *held, const WorkerDescriptors *places,
                    const WorkerLimits *limits, pid_t parent) {
    // Landlock's ruleset is a descriptor: it is made before the limit on them drops.
    return leave_the_run(parent) && place_worker_descriptors(held, places) &&
           prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && up_or_absent(restrict_files(nullptr)) &&
           set_limit(RLIMIT_CORE, 0) && lower_worker_limits(limits) &&
           set_limit(RLIMIT_NOFILE, static_cast<rlim_t>(highest_place(places)) + 1) &&
           set_limit(RLIMIT_NPROC, 0) && set_limit(RLIMIT_FSIZE, 0) &&
           set_limit(RLIMIT_MEMLOCK, 0) && up_or_absent(drop_every_capability()) &&
           up_or_absent(filter_worker_calls(places));
}

bool confine_run(const char *output_folder) {
    // Without it an unprivileged process may not restrict itself; it also keeps a
    // program started some other way from gaining rights.
    bool up = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
              up_or_absent(restrict_files(output_folder)) &&
              up_or_absent(drop_capabilities_but(replacing_capabilities())) &&
              up_or_absent(filter_run_calls());
    if (up && confined_hook != nullptr) {
        confined_hook();
    }
    return up;
}
