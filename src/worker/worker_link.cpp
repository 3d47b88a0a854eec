#include "picture_worker.h"

#include "ending.h"
#include "sandbox.h"
#include "worker_channel.h"
#include "worker_limits.h"
#include "worker_main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The monitor's side of the channel: the worker started, its answers checked, its rows
// taken into the monitor's own memory, its end.

namespace {

// The library's worker, forked beside the worker and waiting to take its place: the
// monitor's ends of its channel and pipe, and its own until it has them.
struct SpareLink {
    pid_t pid = 0;
    int pidfd = -1;
    int channel = -1;
    int pixels = -1;
    int stat_fd = -1;
    int child_channel = -1;
    int child_pixels = -1;
    int picture_fd = -1;
};

struct WorkerLink {
    pid_t pid = 0; // -1 once its fork failed
    int pidfd = -1;
    int picture_fd = -1;     // until the worker has it
    int worker_channel = -1; // the worker's ends, until it has them
    int worker_pixels = -1;
    int channel = -1;
    int pixels = -1; // the pipe the rows come down
    bool carrier = false;
    uint64_t ceiling = 0;     // the most pixel data a layout may hold
    int64_t wait_left_ms = 0; // what the worker's answers may still take, in all
    int stat_fd = -1;         // the worker's /proc stat: its processor time
    uint64_t cpu_seen = 0;    // its processor time when last looked at, in clock ticks
    int64_t quiet_since = 0;  // when it last sent something, or used processor time
    PictureLayout layout = {};
    bool layout_taken = false;
    uint64_t stride = 0;                  // bytes a row
    uint32_t rows_made = 0;               // rows received
    uint32_t band_asked = 0;              // the end of the band asked for, not taken yet
    WorkerRefusal refusal = REFUSED_NONE; // why the last answer was not taken
    SpareLink spare;
};

WorkerLink worker_link;

int64_t now_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// The worker's processor time in clock ticks, user and system; false when it cannot be
// read.
bool worker_cpu_ticks(uint64_t *ticks) {
    char text[1024];
    ssize_t got =
        worker_link.stat_fd >= 0 ? pread(worker_link.stat_fd, text, sizeof text - 1, 0) : -1;
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    // The name in parentheses may hold anything: the fields follow its last ')'.
    const char *fields = strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    if (fields == nullptr ||
        sscanf(fields + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
               &system) != 2) {
        return false;
    }
    *ticks = user + system;
    return true;
}

// How long a worker may send nothing while it uses no processor time: it is waiting for
// nothing the monitor owes it, or stopped.
const int64_t silence_limit_ms = 4000;

// True while the worker is working or has not been quiet for long: it sent something
// lately or its processor time grew since the last look.
bool worker_busy_or_recent() {
    uint64_t ticks = 0;
    if (!worker_cpu_ticks(&ticks)) {
        return true; // unreadable: the processor budget alone ends it
    }
    if (ticks != worker_link.cpu_seen) {
        worker_link.cpu_seen = ticks;
        worker_link.quiet_since = now_ms();
    }
    return now_ms() - worker_link.quiet_since < silence_limit_ms;
}

// Starts the clock of the worker's silence: it owes an answer from now on. Its processor
// time is looked at only once a wait times out: a look that finds it grown since the
// last one starts the clock again.
void expect_answer() {
    worker_link.quiet_since = now_ms();
}

// Waits until fd is ready for events, within what the worker's answers may still take in
// all, and while the worker is not silent and idle for silence_limit_ms.
WorkerRefusal wait_ready(int fd, short events) {
    const int64_t slice_ms = 250;
    for (;;) {
        if (worker_link.wait_left_ms <= 0) {
            return REFUSED_TIME;
        }
        struct pollfd wait = {fd, events, 0};
        int64_t start = now_ms();
        int64_t slice = worker_link.wait_left_ms < slice_ms ? worker_link.wait_left_ms : slice_ms;
        int ready = poll(&wait, 1, static_cast<int>(slice));
        worker_link.wait_left_ms -= now_ms() - start;
        if (ready > 0) {
            return REFUSED_NONE;
        }
        if (ready < 0 && errno != EINTR) {
            return REFUSED_GONE;
        }
        if (!worker_busy_or_recent()) {
            return REFUSED_TIME;
        }
    }
}

// The next message from the worker, whole and of the kind the conversation expects.
WorkerRefusal receive_expect(WorkerKind kind, WorkerMessage *message) {
    uint8_t buffer[sizeof(WorkerMessage) + 1];
    for (;;) {
        WorkerRefusal waited = wait_ready(worker_link.channel, POLLIN);
        if (waited != REFUSED_NONE) {
            return waited;
        }
        ssize_t got = recv(worker_link.channel, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            return REFUSED_GONE;
        }
        if (got != static_cast<ssize_t>(sizeof(WorkerMessage))) {
            return REFUSED_SIZE;
        }
        memcpy(message, buffer, sizeof *message);
        expect_answer(); // what follows is owed from now
        return message->kind == kind ? REFUSED_NONE : REFUSED_KIND;
    }
}

// Exactly size bytes of rows from the pipe into the monitor's own memory.
WorkerRefusal receive_rows(uint8_t *into, uint64_t size) {
    while (size > 0) {
        WorkerRefusal waited = wait_ready(worker_link.pixels, POLLIN);
        if (waited != REFUSED_NONE) {
            return waited;
        }
        ssize_t got = read(worker_link.pixels, into, size < (1u << 30) ? size : (1u << 30));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            return REFUSED_SHORT_ROWS;
        }
        into += got;
        size -= static_cast<uint64_t>(got);
        expect_answer();
    }
    return REFUSED_NONE;
}

// One whole request to the worker, without blocking: a worker that stops reading its
// requests is waited for as one that stops answering.
WorkerRefusal send_request(const WorkerMessage *ask) {
    expect_answer();
    for (;;) {
        ssize_t sent = send(worker_link.channel, ask, sizeof *ask, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == static_cast<ssize_t>(sizeof *ask)) {
            return REFUSED_NONE;
        }
        if (sent >= 0 || (errno != EINTR && errno != EAGAIN)) {
            return REFUSED_GONE;
        }
        WorkerRefusal waited = wait_ready(worker_link.channel, POLLOUT);
        if (waited != REFUSED_NONE) {
            return waited;
        }
    }
}

// Keeps the reason of a refusal; true when there is none.
bool taken(WorkerRefusal refusal) {
    if (worker_link.refusal == REFUSED_NONE) {
        worker_link.refusal = refusal;
    }
    return refusal == REFUSED_NONE;
}

// A process's processor time, read through a descriptor opened before the run is
// confined; -1 when it cannot be opened.
int open_stat(pid_t child) {
    char stat_path[64];
    snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", static_cast<int>(child));
    return child > 0 ? open(stat_path, O_RDONLY | O_CLOEXEC) : -1;
}

void close_all(std::initializer_list<int *> fds) {
    for (int *fd : fds) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// Forks the worker and the library's worker beside it, once, before the run confines
// itself: each confines itself further, and the monitor keeps their pidfds.
bool launch_worker(const WorkerTask &task) {
    fflush(stdout);
    sigset_t saved;
    block_ending_signals(&saved);
    pid_t parent = getpid();
    note_worker_start();
    pid_t child = fork();
    if (child == 0) {
        close(worker_link.channel);
        close(worker_link.pixels);
        const WorkerDescriptors held = {worker_link.worker_channel, worker_link.picture_fd,
                                        worker_link.worker_pixels};
        worker_main(&task, &held, parent);
    }
    // Signals reach the worker through its pidfd alone: the run, once confined, may
    // signal no other process.
    worker_link.pidfd = child > 0 ? static_cast<int>(syscall(SYS_pidfd_open, child, 0)) : -1;
    worker_link.stat_fd = open_stat(child);
    track_child(worker_link.pidfd);
    // The picture is the worker's alone.
    close_all({&worker_link.worker_channel, &worker_link.worker_pixels, &worker_link.picture_fd});
    SpareLink &spare = worker_link.spare;
    pid_t spare_child = child > 0 ? fork() : -1;
    if (spare_child == 0) {
        const WorkerDescriptors held = {spare.child_channel, spare.picture_fd, spare.child_pixels};
        spare_main(&task, &held, parent); // it closes every other descriptor
    }
    spare.pidfd = spare_child > 0 ? static_cast<int>(syscall(SYS_pidfd_open, spare_child, 0)) : -1;
    spare.stat_fd = open_stat(spare_child);
    track_spare(spare.pidfd);
    unblock_ending_signals(&saved);
    close_all({&spare.child_channel, &spare.child_pixels, &spare.picture_fd});
    worker_link.pid = child > 0 ? child : -1;
    spare.pid = spare_child > 0 ? spare_child : -1;
    return child > 0 && worker_link.pidfd >= 0 && spare_child > 0 && spare.pidfd >= 0;
}

} // namespace

bool prepare_picture_worker(int fd, const char *path, bool carrier) {
    stop_picture_worker();
    struct stat info;
    int channel[2] = {-1, -1};
    int pixels[2] = {-1, -1};
    if (fstat(fd, &info) != 0 || info.st_size <= 0 ||
        static_cast<uint64_t>(info.st_size) > INT32_MAX || // the library's positions are 32-bit
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        close(fd);
        return false;
    }
    int spare_channel[2] = {-1, -1};
    int spare_pixels[2] = {-1, -1};
    int spare_picture = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (pipe2(pixels, O_CLOEXEC) != 0 || spare_picture < 0 ||
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, spare_channel) != 0 ||
        pipe2(spare_pixels, O_CLOEXEC) != 0) {
        close_all({&channel[0], &channel[1], &pixels[0], &pixels[1], &spare_picture,
                   &spare_channel[0], &spare_channel[1], &spare_pixels[0], &spare_pixels[1], &fd});
        return false;
    }
    fcntl(pixels[0], F_SETPIPE_SZ, 1 << 20);
    fcntl(spare_pixels[0], F_SETPIPE_SZ, 1 << 20);
    prepare_worker_sandbox();
    uint64_t file_bytes = static_cast<uint64_t>(info.st_size);
    const WorkerTask task = {carrier, path, file_bytes};
    worker_link = WorkerLink();
    worker_link.picture_fd = fd;
    worker_link.channel = channel[0];
    worker_link.worker_channel = channel[1];
    worker_link.pixels = pixels[0];
    worker_link.worker_pixels = pixels[1];
    worker_link.carrier = carrier;
    worker_link.spare.channel = spare_channel[0];
    worker_link.spare.child_channel = spare_channel[1];
    worker_link.spare.pixels = spare_pixels[0];
    worker_link.spare.child_pixels = spare_pixels[1];
    worker_link.spare.picture_fd = spare_picture;
    worker_link.ceiling = worker_pixel_ceiling(file_bytes);
    // The worker's processor time is its wall; this also ends one that is stopped or
    // sleeps. The margin leaves room for a machine busy with other work.
    worker_link.wait_left_ms =
        (static_cast<int64_t>(worker_ceiling(file_bytes).seconds) + 2) * 1000;
    return launch_worker(task);
}

bool start_picture_worker() {
    WorkerMessage start = {};
    start.kind = WORKER_START;
    return worker_link.pid > 0 && taken(send_request(&start));
}

namespace {

// The worker's reader did not take the picture: the worker is ended and reaped, and the
// library's worker takes its place, told to answer from the row first on. REFUSED_KIND
// when there is none (it took a place already).
WorkerRefusal switch_to_spare(uint32_t first) {
    SpareLink &spare = worker_link.spare;
    if (spare.pid <= 0) {
        return REFUSED_KIND;
    }
    end_child_for_spare();
    close_all(
        {&worker_link.channel, &worker_link.pixels, &worker_link.stat_fd, &worker_link.pidfd});
    worker_link.pid = spare.pid;
    worker_link.pidfd = spare.pidfd;
    worker_link.channel = spare.channel;
    worker_link.pixels = spare.pixels;
    worker_link.stat_fd = spare.stat_fd;
    worker_link.cpu_seen = 0;
    spare = SpareLink();
    WorkerMessage start = {};
    start.kind = WORKER_START;
    start.rows = first;
    return send_request(&start);
}

// The worker's answer of the given kind, or, where it hands the picture to the library,
// the library's worker's first answer, which must be of that kind.
WorkerRefusal receive_or_switch(WorkerKind kind, WorkerMessage *m, uint32_t first) {
    WorkerRefusal got = receive_expect(kind, m);
    if (got == REFUSED_KIND && m->kind == WORKER_LIBRARY) {
        got = switch_to_spare(first);
        if (got == REFUSED_NONE) {
            got = receive_expect(kind, m);
        }
    }
    return got;
}

bool same_layout(const PictureLayout &a, const PictureLayout &b) {
    return a.width == b.width && a.height == b.height && a.depth == b.depth &&
           a.channels == b.channels && a.format == b.format && a.type == b.type &&
           a.origin == b.origin;
}

} // namespace

const PictureLayout *picture_layout() {
    if (worker_link.layout_taken) {
        return &worker_link.layout;
    }
    WorkerMessage m;
    uint64_t bytes = 0;
    expect_answer();
    if (worker_link.pid <= 0 || !taken(receive_or_switch(WORKER_LAYOUT, &m, 0)) ||
        !taken(check_layout(&m.layout, worker_link.ceiling, worker_link.carrier, &bytes))) {
        return nullptr;
    }
    worker_link.layout = m.layout;
    worker_link.layout_taken = true;
    worker_link.stride = bytes / m.layout.height;
    return &worker_link.layout;
}

uint64_t picture_layout_bytes() {
    return worker_link.layout_taken ? worker_link.stride * worker_link.layout.height : 0;
}

namespace {

// The worker sent every row the run takes: it is killed now and reaped when the run ends
// (stop_picture_worker, end_tracked_child), so that its end overlaps the run's own work.
// Nothing more is asked of it.
void let_worker_end() {
    kill_tracked_child(); // the library's worker too, where it still waits
    worker_link.pid = 0;
    SpareLink &spare = worker_link.spare;
    close_all({&worker_link.channel, &worker_link.pixels, &worker_link.stat_fd, &spare.channel,
               &spare.pixels, &spare.stat_fd});
    spare.pid = 0; // its pidfd stays, to reap it at the run's end
}

// Asks the worker for the rows up to rows, the walk reaching reach rows.
WorkerRefusal ask_rows(uint32_t rows, uint64_t reach) {
    WorkerMessage ask = {};
    ask.kind = WORKER_MAKE;
    ask.rows = rows;
    ask.reach = reach;
    return send_request(&ask);
}

// The answer to a request for the rows up to asked, the walk reaching reach: its rows
// this process does not have yet, into into. Ends the worker once it sent the last row.
bool take_answer(uint32_t asked, uint64_t reach, uint8_t *into) {
    WorkerMessage m;
    WorkerRefusal got = receive_expect(WORKER_ROWS_MADE, &m);
    if (got == REFUSED_KIND && m.kind == WORKER_LIBRARY) {
        // The reader failed on the way: the library's worker loads the picture, gives the
        // layout taken, and is asked again, from the rows this process holds on.
        WorkerMessage layout;
        got = switch_to_spare(worker_link.rows_made);
        got = got == REFUSED_NONE ? receive_expect(WORKER_LAYOUT, &layout) : got;
        if (got == REFUSED_NONE && !same_layout(layout.layout, worker_link.layout)) {
            got = REFUSED_LAYOUT;
        }
        got = got == REFUSED_NONE ? ask_rows(asked, reach) : got;
        got = got == REFUSED_NONE ? receive_expect(WORKER_ROWS_MADE, &m) : got;
    }
    if (!taken(got) || !taken(check_row_count(m.rows, asked, reach, worker_link.layout.height)) ||
        !taken(receive_rows(into, (m.rows - worker_link.rows_made) * worker_link.stride))) {
        return false;
    }
    worker_link.rows_made = m.rows;
    if (m.rows == worker_link.layout.height) {
        let_worker_end();
    }
    return true;
}

} // namespace

bool picture_rows(uint8_t *data, uint32_t row_end, uint64_t reach_rows, uint32_t *rows_made) {
    if (!worker_link.layout_taken) {
        return false;
    }
    row_end = row_end < worker_link.layout.height ? row_end : worker_link.layout.height;
    if (row_end > worker_link.rows_made &&
        (worker_link.pid <= 0 || !taken(ask_rows(row_end, reach_rows)) ||
         !take_answer(row_end, reach_rows, data + worker_link.rows_made * worker_link.stride))) {
        return false;
    }
    if (worker_link.pid > 0 && reach_rows > 0 && worker_link.rows_made >= reach_rows) {
        let_worker_end(); // the walk reads no row past these
    }
    *rows_made = worker_link.rows_made;
    return true;
}

bool picture_band_ask(uint32_t row_end) {
    if (!worker_link.layout_taken || worker_link.pid <= 0 || worker_link.band_asked != 0 ||
        row_end <= worker_link.rows_made || row_end > worker_link.layout.height) {
        return false;
    }
    worker_link.band_asked = row_end;
    return taken(ask_rows(row_end, row_end)); // nothing past the band: it has no room
}

bool picture_band_take(uint8_t *into) {
    uint32_t asked = worker_link.band_asked;
    worker_link.band_asked = 0;
    return asked != 0 && worker_link.pid > 0 && take_answer(asked, asked, into);
}

WorkerRefusal picture_refusal() {
    return worker_link.refusal;
}

bool picture_all_rows(uint8_t *data) {
    if (!worker_link.layout_taken) {
        return false;
    }
    const PictureLayout &layout = worker_link.layout;
    uint64_t batch_rows = (uint64_t{64} << 20) / worker_link.stride + 1;
    for (uint32_t made = worker_link.rows_made; made < layout.height;) {
        uint64_t end = made + batch_rows;
        if (!picture_rows(data, static_cast<uint32_t>(end < layout.height ? end : layout.height),
                          UINT64_MAX, &made)) {
            return false;
        }
    }
    return true;
}

void stop_picture_worker() {
    SpareLink &spare = worker_link.spare;
    if (worker_link.pidfd >= 0 || spare.pidfd >= 0) {
        end_tracked_child(); // whatever they still do, nothing more is taken
    }
    worker_link.pid = 0;
    spare.pid = 0;
    close_all({&worker_link.channel, &worker_link.worker_channel, &worker_link.pixels,
               &worker_link.worker_pixels, &worker_link.picture_fd, &worker_link.pidfd,
               &worker_link.stat_fd, &spare.pidfd, &spare.channel, &spare.pixels, &spare.stat_fd,
               &spare.child_channel, &spare.child_pixels, &spare.picture_fd});
}
