#include "picture_worker.h"

#include "bound_image.h"
#include "ending.h"
#include "image_header.h"
#include "image_limits.h"
#include "loader_reads.h"
#include "png_layout.h"
#include "png_reader.h"
#include "sandbox.h"
#include "worker_limits.h"

#include <IL/ilu.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

void (*worker_confined_hook)() = nullptr;
void (*worker_answer_hook)(int channel_fd, int pixels_fd) = nullptr;

namespace {

// ---- The layouts the library's loaders produce: a format's channels, a type's bytes.

uint32_t format_channels(ILenum format) {
    switch (format) {
    case IL_COLOUR_INDEX:
    case IL_ALPHA:
    case IL_LUMINANCE:
        return 1;
    case IL_LUMINANCE_ALPHA:
        return 2;
    case IL_RGB:
    case IL_BGR:
        return 3;
    case IL_RGBA:
    case IL_BGRA:
        return 4;
    default:
        return 0;
    }
}

uint32_t type_bytes(ILenum type) {
    switch (type) {
    case IL_BYTE:
    case IL_UNSIGNED_BYTE:
        return 1;
    case IL_SHORT:
    case IL_UNSIGNED_SHORT:
    case IL_HALF:
        return 2;
    case IL_INT:
    case IL_UNSIGNED_INT:
    case IL_FLOAT:
        return 4;
    case IL_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

// The pixel data a layout holds; 0 when it is not one a loader produces, or past limit.
// Every field is the worker's word.
uint64_t layout_bytes(const PictureLayout *layout, uint64_t limit) {
    uint64_t channels = format_channels(layout->format);
    uint64_t bytes = type_bytes(layout->type);
    if (channels == 0 || bytes == 0 || layout->channels != channels || layout->depth != 1 ||
        (layout->origin != IL_ORIGIN_LOWER_LEFT && layout->origin != IL_ORIGIN_UPPER_LEFT) ||
        layout->width == 0 || layout->height == 0) {
        return 0;
    }
    uint64_t pixels = uint64_t{layout->width} * layout->height;
    if (pixels >= image_data_limit) {
        return 0;
    }
    uint64_t size = pixels * channels * bytes;
    return size < image_data_limit && size <= limit ? size : 0;
}

// ---- The monitor's side.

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
    uint64_t stride = 0;    // bytes a row
    uint32_t rows_made = 0; // rows received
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

// Starts the clock of the worker's silence: it owes an answer from now on.
void expect_answer() {
    worker_link.quiet_since = now_ms();
    worker_cpu_ticks(&worker_link.cpu_seen);
}

// Waits until fd is ready for events, within what the worker's answers may still take in
// all, and while the worker is not silent and idle for silence_limit_ms.
bool wait_ready(int fd, short events) {
    const int64_t slice_ms = 250;
    for (;;) {
        if (worker_link.wait_left_ms <= 0) {
            return false;
        }
        struct pollfd wait = {fd, events, 0};
        int64_t start = now_ms();
        int64_t slice = worker_link.wait_left_ms < slice_ms ? worker_link.wait_left_ms : slice_ms;
        int ready = poll(&wait, 1, static_cast<int>(slice));
        worker_link.wait_left_ms -= now_ms() - start;
        if (ready > 0) {
            return true;
        }
        if ((ready < 0 && errno != EINTR) || !worker_busy_or_recent()) {
            return false;
        }
    }
}

bool wait_readable(int fd) {
    return wait_ready(fd, POLLIN);
}

// One whole message from the worker; false when the channel ends, the message is not one
// whole message, or time runs out.
bool receive(WorkerMessage *message) {
    uint8_t buffer[sizeof(WorkerMessage) + 1];
    for (;;) {
        if (!wait_readable(worker_link.channel)) {
            return false;
        }
        ssize_t got = recv(worker_link.channel, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof(WorkerMessage))) {
            return false;
        }
        memcpy(message, buffer, sizeof *message);
        expect_answer(); // what follows is owed from now
        return true;
    }
}

// Exactly size bytes of rows from the pipe into the monitor's own memory.
bool receive_rows(uint8_t *into, uint64_t size) {
    while (size > 0) {
        if (!wait_readable(worker_link.pixels)) {
            return false;
        }
        ssize_t got = read(worker_link.pixels, into, size < (1u << 30) ? size : (1u << 30));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        into += got;
        size -= static_cast<uint64_t>(got);
        expect_answer();
    }
    return true;
}

// One whole request to the worker, without blocking: a worker that stops reading its
// requests is waited for as one that stops answering.
bool send_request(const WorkerMessage *ask) {
    expect_answer();
    for (;;) {
        ssize_t sent = send(worker_link.channel, ask, sizeof *ask, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == static_cast<ssize_t>(sizeof *ask)) {
            return true;
        }
        if (sent >= 0 || (errno != EINTR && errno != EAGAIN) ||
            !wait_ready(worker_link.channel, POLLOUT)) {
            return false;
        }
    }
}

// ---- The worker's side.

struct WorkerJob {
    bool carrier;
    const char *path;
    uint64_t file_bytes;
    bool picture_handed = false; // the library's read callbacks hold the picture
};

WorkerJob job;

[[noreturn]] void fail() {
    _exit(1);
}

void send_or_end(const WorkerMessage *message) {
    if (send(worker_channel_fd, message, sizeof *message, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof *message)) {
        fail();
    }
}

// Hands the bytes to the pipe without copying them: the pages stay the pipe's until the
// monitor has read them, also after the worker ends.
void send_bytes(const uint8_t *data, uint64_t size) {
    while (size > 0) {
        struct iovec part = {const_cast<uint8_t *>(data), size < (1u << 30) ? size : (1u << 30)};
        ssize_t moved = vmsplice(worker_pixels_fd, &part, 1, 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            fail();
        }
        data += moved;
        size -= static_cast<uint64_t>(moved);
    }
}

// Loads the picture as the given type into the bound image, once its header passed;
// the worker's limits are lowered to what that header allows first.
bool load_as(ILenum type) {
    uint64_t declared_bytes = 0;
    if (!declared_size_ok(worker_picture_fd, type, &declared_bytes)) {
        return false;
    }
    WorkerLimits limits = loader_limits(type, declared_bytes, job.file_bytes);
    if (!lower_worker_limits(&limits)) {
        fail();
    }
    if (!job.picture_handed) {
        job.picture_handed = read_picture_through(worker_picture_fd, job.file_bytes);
    }
    return job.picture_handed && load_picture(type) && loaded_size_ok();
}

// What the library's detection makes of the picture's first bytes.
ILenum type_by_content() {
    const size_t head_bytes = size_t{64} << 10;
    uint8_t *head = static_cast<uint8_t *>(malloc(head_bytes));
    ssize_t got = head != nullptr ? pread(worker_picture_fd, head, head_bytes, 0) : -1;
    ILenum type = got > 0 ? ilDetermineTypeL(head, static_cast<ILuint>(got)) : IL_TYPE_UNKNOWN;
    free(head);
    return type;
}

// Loads the picture with the library into the bound image: as the type its extension
// names, then, when that fails or names none, as the type its content shows.
bool load_by_library() {
    ILenum by_name = ilTypeFromExt(job.path);
    if (by_name != IL_TYPE_UNKNOWN && load_as(by_name)) {
        return true;
    }
    ILenum by_content = type_by_content();
    return by_content != IL_TYPE_UNKNOWN && by_content != by_name && load_as(by_content);
}

// The rows from first on into rows, from the library's load of the picture the reader
// failed on: its verdict stands.
void rows_from_library(uint8_t *rows, uint32_t first, uint32_t width, uint32_t height) {
    ILuint loaded = 0;
    ilGenImages(1, &loaded);
    ilBindImage(loaded);
    if (!load_by_library() || !bound_is_rgb8_of_size(width, height) ||
        ilGetInteger(IL_IMAGE_ORIGIN) != IL_ORIGIN_UPPER_LEFT) {
        fail();
    }
    uint64_t row_bytes = uint64_t{width} * 3;
    memcpy(rows + first * row_bytes, ilGetData() + first * row_bytes, (height - first) * row_bytes);
    ilDeleteImages(1, &loaded);
}

WorkerMessage layout_message(uint32_t width, uint32_t height, uint32_t channels, ILenum format,
                             ILenum type, ILenum origin) {
    WorkerMessage m = {};
    m.kind = WORKER_LAYOUT;
    m.layout = {width, height, 1, channels, format, type, origin};
    return m;
}

// The monitor's next request; every one is read, and answered once. Ends the worker
// when the monitor is done, or gone.
WorkerMessage next_request() {
    WorkerMessage ask;
    ssize_t got = recv(worker_channel_fd, &ask, sizeof ask, 0);
    if (got != static_cast<ssize_t>(sizeof ask) || ask.kind != WORKER_MAKE) {
        _exit(0);
    }
    return ask;
}

// Says the rows up to rows are made, then sends those the monitor does not have yet.
void send_rows(const uint8_t *data, uint32_t sent, uint32_t rows, uint64_t stride) {
    WorkerMessage m = {};
    m.kind = WORKER_ROWS_MADE;
    m.rows = rows;
    send_or_end(&m);
    send_bytes(data + sent * stride, (rows - sent) * stride);
}

// Memory for the rows, in large pages where the system gives them on request: fewer
// first-touch faults. Pages no row is made in are never touched.
uint8_t *rows_buffer(uint64_t size) {
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        fail();
    }
    madvise(map, size, MADV_HUGEPAGE);
    return static_cast<uint8_t *>(map);
}

// The in-process reader's road: the rows as the monitor asks for them, each batch ahead
// to the end of the reader's batch within the rows the walk reaches.
[[noreturn]] void serve_reader_rows(uint32_t width, uint32_t height) {
    uint64_t row_bytes = uint64_t{width} * 3;
    uint8_t *rows = rows_buffer(row_bytes * height);
    WorkerMessage layout =
        layout_message(width, height, 3, IL_RGB, IL_UNSIGNED_BYTE, IL_ORIGIN_UPPER_LEFT);
    send_or_end(&layout);
    uint32_t made = 0;
    uint64_t reach = 0;
    uint64_t released = 0;
    for (;;) {
        WorkerMessage ask = next_request();
        // What was sent is read by now; the last row made stays, the next is unfiltered
        // against it.
        if (made > 0) {
            release_pages(rows, &released, (uint64_t{made} - 1) * row_bytes, uint64_t{2} << 20);
        }
        if (ask.reach != reach) {
            reach = ask.reach;
            uint64_t reached = ask.reach / row_bytes + (ask.reach % row_bytes != 0);
            png_reader_reach(static_cast<uint32_t>(reached < height ? reached : height));
        }
        uint32_t sent = made;
        if (!png_reader_rows(rows, static_cast<uint32_t>(ask.rows < height ? ask.rows : height),
                             &made)) {
            rows_from_library(rows, sent, width, height);
            made = height;
        }
        send_rows(rows, sent, made, row_bytes);
        if (made >= height) {
            _exit(0);
        }
    }
}

// The library's road: the whole picture at once, a carrier converted to 8-bit RGB top
// row first.
[[noreturn]] void serve_library_load() {
    ILuint image = 0;
    ilGenImages(1, &image);
    ilBindImage(image);
    if (!load_by_library()) {
        fail();
    }
    uint64_t pixels = uint64_t{static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH))} *
                      static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT)) *
                      static_cast<uint32_t>(ilGetInteger(IL_IMAGE_DEPTH));
    if (job.carrier) {
        if (pixels * 3 >= image_data_limit || !ilConvertImage(IL_RGB, IL_UNSIGNED_BYTE) ||
            !loaded_size_ok()) {
            fail();
        }
        if (ilGetInteger(IL_IMAGE_ORIGIN) == IL_ORIGIN_LOWER_LEFT) {
            if (!iluFlipImage()) {
                fail();
            }
            ilRegisterOrigin(IL_ORIGIN_UPPER_LEFT);
        }
    }
    uint32_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    WorkerMessage layout =
        layout_message(static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH)), height,
                       static_cast<uint32_t>(ilGetInteger(IL_IMAGE_CHANNELS)),
                       static_cast<ILenum>(ilGetInteger(IL_IMAGE_FORMAT)),
                       static_cast<ILenum>(ilGetInteger(IL_IMAGE_TYPE)),
                       static_cast<ILenum>(ilGetInteger(IL_IMAGE_ORIGIN)));
    layout.layout.depth = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_DEPTH));
    send_or_end(&layout);
    uint64_t bytes = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
    next_request();
    send_rows(ilGetData(), 0, height, height > 0 ? bytes / height : 0);
    _exit(0);
}

[[noreturn]] void run_worker(int channel_fd, int picture_fd, int pixels_fd, pid_t parent) {
    WorkerLimits ceiling = worker_ceiling(job.file_bytes);
    if (!confine_worker(channel_fd, picture_fd, pixels_fd, &ceiling, parent)) {
        fail(); // a wall failed: not a byte is read
    }
    if (worker_confined_hook != nullptr) {
        worker_confined_hook();
    }
    if (worker_answer_hook != nullptr) {
        worker_answer_hook(worker_channel_fd, worker_pixels_fd);
        _exit(0);
    }
    uint32_t width = 0;
    uint32_t height = 0;
    if (png_reader_open(worker_picture_fd, &width, &height)) {
        serve_reader_rows(width, height);
    }
    serve_library_load();
}

} // namespace

namespace {

// Forks the worker, once, before the run confines itself: the worker confines itself
// further, and the monitor keeps its pidfd.
bool launch_worker() {
    fflush(stdout);
    sigset_t saved;
    block_ending_signals(&saved);
    pid_t parent = getpid();
    note_worker_start();
    pid_t child = fork();
    if (child == 0) {
        close(worker_link.channel);
        close(worker_link.pixels);
        run_worker(worker_link.worker_channel, worker_link.picture_fd, worker_link.worker_pixels,
                   parent);
    }
    // Signals reach the worker through its pidfd alone: the run, once confined, may
    // signal no other process.
    worker_link.pidfd = child > 0 ? static_cast<int>(syscall(SYS_pidfd_open, child, 0)) : -1;
    // Its processor time, read through a descriptor opened before the run is confined.
    char stat_path[64];
    snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", static_cast<int>(child));
    worker_link.stat_fd = child > 0 ? open(stat_path, O_RDONLY | O_CLOEXEC) : -1;
    track_child(worker_link.pidfd);
    unblock_ending_signals(&saved);
    // The picture is the worker's alone.
    for (int *fd :
         {&worker_link.worker_channel, &worker_link.worker_pixels, &worker_link.picture_fd}) {
        close(*fd);
        *fd = -1;
    }
    worker_link.pid = child > 0 ? child : -1;
    return child > 0 && worker_link.pidfd >= 0;
}

} // namespace

void release_pages(const uint8_t *base, uint64_t *released, uint64_t end, uint64_t step) {
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t from = (reinterpret_cast<uintptr_t>(base) + *released + page - 1) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(base) + end) & ~(page - 1);
    if (to >= from + step &&
        madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED) == 0) {
        *released = to - reinterpret_cast<uintptr_t>(base);
    }
}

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
    if (pipe2(pixels, O_CLOEXEC) != 0) {
        close(channel[0]);
        close(channel[1]);
        close(fd);
        return false;
    }
    fcntl(pixels[0], F_SETPIPE_SZ, 1 << 20);
    prepare_worker_sandbox();
    uint64_t file_bytes = static_cast<uint64_t>(info.st_size);
    job = WorkerJob();
    job.carrier = carrier;
    job.path = path;
    job.file_bytes = file_bytes;
    worker_link = WorkerLink();
    worker_link.picture_fd = fd;
    worker_link.channel = channel[0];
    worker_link.worker_channel = channel[1];
    worker_link.pixels = pixels[0];
    worker_link.worker_pixels = pixels[1];
    worker_link.carrier = carrier;
    worker_link.ceiling = worker_pixel_ceiling(file_bytes);
    // The worker's processor time is its wall; this also ends one that is stopped or
    // sleeps. The margin leaves room for a machine busy with other work.
    worker_link.wait_left_ms =
        (static_cast<int64_t>(worker_ceiling(file_bytes).seconds) + 2) * 1000;
    return launch_worker();
}

const PictureLayout *picture_layout() {
    if (worker_link.layout_taken) {
        return &worker_link.layout;
    }
    WorkerMessage m;
    expect_answer();
    if (worker_link.pid <= 0 || !receive(&m) || m.kind != WORKER_LAYOUT) {
        return nullptr;
    }
    uint64_t bytes = layout_bytes(&m.layout, worker_link.ceiling);
    bool carrier_ok =
        !worker_link.carrier || (m.layout.format == IL_RGB && m.layout.type == IL_UNSIGNED_BYTE &&
                                 m.layout.origin == IL_ORIGIN_UPPER_LEFT);
    if (bytes == 0 || !carrier_ok) {
        return nullptr;
    }
    worker_link.layout = m.layout;
    worker_link.layout_taken = true;
    worker_link.stride = bytes / m.layout.height;
    return &worker_link.layout;
}

bool picture_rows(uint8_t *data, uint32_t row_end, uint64_t reach, uint32_t *rows_made) {
    if (!worker_link.layout_taken) {
        return false;
    }
    row_end = row_end < worker_link.layout.height ? row_end : worker_link.layout.height;
    if (row_end <= worker_link.rows_made) {
        *rows_made = worker_link.rows_made;
        return true;
    }
    if (worker_link.pid <= 0) {
        return false;
    }
    WorkerMessage ask = {};
    ask.kind = WORKER_MAKE;
    ask.rows = row_end;
    ask.reach = reach;
    WorkerMessage m;
    if (!send_request(&ask) || !receive(&m) || m.kind != WORKER_ROWS_MADE || m.rows < row_end ||
        m.rows > worker_link.layout.height ||
        !receive_rows(data + worker_link.rows_made * worker_link.stride,
                      (m.rows - worker_link.rows_made) * worker_link.stride)) {
        return false;
    }
    worker_link.rows_made = m.rows;
    *rows_made = m.rows;
    if (m.rows == worker_link.layout.height) {
        stop_picture_worker();
    }
    return true;
}

uint32_t picture_rows_made() {
    return worker_link.rows_made;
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
    if (worker_link.pid > 0) {
        // Whatever it still does, nothing more is taken.
        syscall(SYS_pidfd_send_signal, worker_link.pidfd, SIGKILL, nullptr, 0);
        int status = 0;
        while (waitpid(worker_link.pid, &status, 0) < 0 && errno == EINTR) {
        }
        track_child(-1);
    }
    worker_link.pid = 0;
    for (int *fd : {&worker_link.channel, &worker_link.worker_channel, &worker_link.pixels,
                    &worker_link.worker_pixels, &worker_link.picture_fd, &worker_link.pidfd,
                    &worker_link.stat_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}
