#include "sandbox.h"

#include "walls.h"

#include "ending.h"
#include "secret.h"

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

// Moves the worker's descriptors to their places and closes every other; false when one
// cannot be placed.
bool place_worker_descriptors(const WorkerDescriptors *held, const WorkerDescriptors *places) {
    // Without /dev/null the three are closed: the terminal is never the worker's.
    int null = null_fd;
    for (int fd = 0; fd < 3; fd++) {
        if (null < 0) {
            close(fd);
        } else if (null != fd) {
            dup2(null, fd);
        }
    }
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
    for (int fd = 3; fd < above; fd++) {
        if (fd != places->channel && fd != places->picture && fd != places->pixels) {
            close(fd);
        }
    }
    return close_range(static_cast<unsigned>(above), ~0u, 0) == 0;
}

bool up_or_absent(WallState state) {
    return state != WALL_FAILED;
}

} // namespace

int worker_null_descriptor() {
    return null_fd;
}

void prepare_worker_sandbox() {
    if (null_fd < 0) {
        null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    open_memory_counts();
}

bool confine_worker(const WorkerDescriptors *held, const WorkerDescriptors *places,
                    const WorkerLimits *limits, pid_t parent) {
    reset_ending_handlers();
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        return false; // the monitor is gone already, or could leave it behind
    }
    forget_password(); // the parsers' code must never see it
    // Landlock's ruleset is a descriptor: it is made before the limit on them drops.
    return place_worker_descriptors(held, places) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           up_or_absent(restrict_files(nullptr)) && set_limit(RLIMIT_CORE, 0) &&
           lower_worker_limits(limits) &&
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
