#include "loader.h"

#include "bound_image.h"
#include "crew.h"
#include "ending.h"
#include "image_limits.h"
#include "loader_reads.h"
#include "loader_sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

void (*loader_lockdown_hook)() = nullptr;
void (*loader_answer_hook)(int pipe_fd) = nullptr;

namespace {

// A palette's entries: the data's indices are bytes.
const uint32_t palette_entries = 256;
const uint64_t max_palette_bytes = palette_entries * 4;

// When the parent stops waiting for the child's answer (CLOCK_MONOTONIC).
struct timespec answer_deadline;

// One step of moving bytes through a pipe: the count moved, or -1.
typedef ssize_t (*PipeStep)(int fd, uint8_t *data, size_t size);

ssize_t write_step(int fd, uint8_t *data, size_t size) {
    return write(fd, data, size);
}

// Waits for the child's bytes until the answer's deadline; a child that neither works nor
// answers fails with ETIMEDOUT.
ssize_t read_step(int fd, uint8_t *data, size_t size) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left_ms = (answer_deadline.tv_sec - now.tv_sec) * 1000 +
                      (answer_deadline.tv_nsec - now.tv_nsec) / 1000000;
    struct pollfd wait = {fd, POLLIN, 0};
    int ready = left_ms > 0 ? poll(&wait, 1, static_cast<int>(left_ms)) : 0;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return ready < 0 ? -1 : read(fd, data, size);
}

// Hands the pages to the pipe without copying them (they stay referenced by the pipe
// after the child ends); writes them where that is refused.
ssize_t splice_step(int fd, uint8_t *data, size_t size) {
    struct iovec part = {data, size};
    ssize_t moved = vmsplice(fd, &part, 1, 0);
    return moved < 0 && errno != EINTR ? write(fd, data, size) : moved;
}

// Moves all size bytes with step; false when the pipe fails or ends first.
bool move_all(PipeStep step, int fd, const void *data, uint64_t size) {
    uint8_t *p = static_cast<uint8_t *>(const_cast<void *>(data));
    while (size > 0) {
        ssize_t moved = step(fd, p, size < (1u << 30) ? size : (1u << 30));
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            return false;
        }
        p += moved;
        size -= static_cast<uint64_t>(moved);
    }
    return true;
}

// The layouts the library's loaders produce: a format's channels, a type's bytes each.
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

uint32_t palette_entry_bytes(ILenum palette_type) {
    switch (palette_type) {
    case IL_PAL_RGB24:
    case IL_PAL_BGR24:
        return 3;
    case IL_PAL_RGB32:
    case IL_PAL_RGBA32:
    case IL_PAL_BGR32:
    case IL_PAL_BGRA32:
        return 4;
    default:
        return 0;
    }
}

[[noreturn]] void run_child(int fd, ILenum type, int pipe_fd, uint64_t file_bytes, bool as_rgb8,
                            const LoaderLimits *limits, pid_t parent) {
    lock_down_child(pipe_fd, fd, limits, parent);
    if (!read_picture_through(child_file_fd, file_bytes)) {
        _exit(1);
    }
    install_call_filter(child_pipe_fd, child_file_fd);
    if (loader_lockdown_hook != nullptr) {
        loader_lockdown_hook();
    }
    if (loader_answer_hook != nullptr) {
        loader_answer_hook(child_pipe_fd);
        _exit(0);
    }
    if (!load_picture(type) || !loaded_size_ok()) {
        _exit(1);
    }
    // Converted here, the parent runs no conversion on pixels it did not make (one too
    // large for 8-bit RGB is refused by the parent before any conversion).
    uint64_t pixels = uint64_t{static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH))} *
                      static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT)) *
                      static_cast<uint32_t>(ilGetInteger(IL_IMAGE_DEPTH));
    if (as_rgb8 && pixels * 3 < image_data_limit &&
        (!ilConvertImage(IL_RGB, IL_UNSIGNED_BYTE) || !loaded_size_ok())) {
        _exit(1);
    }
    LoaderAnswer image = {};
    image.width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    image.height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    image.depth = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_DEPTH));
    image.channels = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_CHANNELS));
    image.format = static_cast<ILenum>(ilGetInteger(IL_IMAGE_FORMAT));
    image.type = static_cast<ILenum>(ilGetInteger(IL_IMAGE_TYPE));
    image.origin = static_cast<ILenum>(ilGetInteger(IL_IMAGE_ORIGIN));
    const ILubyte *palette = image.format == IL_COLOUR_INDEX ? ilGetPalette() : nullptr;
    image.palette_type =
        palette != nullptr ? static_cast<ILenum>(ilGetInteger(IL_PALETTE_TYPE)) : IL_PAL_NONE;
    image.palette_bytes = palette == nullptr
                              ? 0
                              : uint64_t{static_cast<uint32_t>(ilGetInteger(IL_PALETTE_NUM_COLS))} *
                                    static_cast<uint32_t>(ilGetInteger(IL_PALETTE_BPP));
    image.data_bytes = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
    bool sent = image.palette_bytes <= max_palette_bytes &&
                move_all(write_step, child_pipe_fd, &image, sizeof image) &&
                move_all(write_step, child_pipe_fd, palette, image.palette_bytes) &&
                move_all(splice_step, child_pipe_fd, ilGetData(), image.data_bytes);
    _exit(sent ? 0 : 1);
}

// The pixel data an answer's layout holds; 0 when the layout is not one a loader
// produces, or its sizes do not follow from it. Every field is the child's word.
uint64_t answer_data_bytes(const LoaderAnswer *image) {
    uint64_t channels = format_channels(image->format);
    uint64_t bytes = type_bytes(image->type);
    bool indexed = image->format == IL_COLOUR_INDEX;
    uint64_t entry = palette_entry_bytes(image->palette_type);
    bool palette_ok = indexed ? image->type == IL_UNSIGNED_BYTE && entry != 0 &&
                                    image->palette_bytes > 0 &&
                                    image->palette_bytes <= palette_entries * entry &&
                                    image->palette_bytes % entry == 0
                              : image->palette_bytes == 0 && image->palette_type == IL_PAL_NONE;
    if (channels == 0 || bytes == 0 || image->channels != channels || !palette_ok ||
        (image->origin != IL_ORIGIN_LOWER_LEFT && image->origin != IL_ORIGIN_UPPER_LEFT) ||
        image->width == 0 || image->height == 0 || image->depth == 0) {
        return 0;
    }
    uint64_t pixels = uint64_t{image->width} * image->height;
    if (pixels >= image_data_limit || pixels * image->depth >= image_data_limit) {
        return 0;
    }
    uint64_t size = pixels * image->depth * channels * bytes;
    return size < image_data_limit && size == image->data_bytes ? size : 0;
}

// True when the pipe ends here, before the deadline: nothing follows the answer.
bool answer_ends(int pipe_fd) {
    uint8_t after;
    ssize_t got;
    do {
        got = read_step(pipe_fd, &after, 1);
    } while (got < 0 && errno == EINTR);
    return got == 0;
}

// Leaves the bound image a small, whole one when a transfer failed half-way.
void reset_bound_image() {
    ilTexImage(1, 1, 1, 1, IL_LUMINANCE, IL_UNSIGNED_BYTE, nullptr);
}

// Rebuilds in the bound image what a loading child sends down the pipe, each field
// checked before it is used; the answer must end with the child's end.
bool take_loaded(int pipe_fd) {
    LoaderAnswer image = {};
    if (!move_all(read_step, pipe_fd, &image, sizeof image)) {
        return false;
    }
    uint64_t data_bytes = answer_data_bytes(&image);
    // Indices past the palette's end would be read by a conversion: the rest is black.
    uint8_t palette[max_palette_bytes] = {};
    if (data_bytes == 0 || !move_all(read_step, pipe_fd, palette, image.palette_bytes) ||
        !ilTexImage(image.width, image.height, image.depth, static_cast<ILubyte>(image.channels),
                    image.format, image.type, nullptr)) {
        return false;
    }
    if (!loaded_size_ok() ||
        static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA)) != data_bytes ||
        !move_all(read_step, pipe_fd, ilGetData(), data_bytes) || !answer_ends(pipe_fd)) {
        reset_bound_image();
        return false;
    }
    if (image.format == IL_COLOUR_INDEX) {
        uint32_t entry = palette_entry_bytes(image.palette_type);
        ilRegisterPal(palette, palette_entries * entry, image.palette_type);
    }
    ilRegisterOrigin(image.origin);
    return true;
}

} // namespace

void prepare_loader() {
    prepare_sandbox();
}

bool load_in_child(int fd, ILenum type, uint64_t declared_bytes, bool as_rgb8) {
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size <= 0 ||
        static_cast<uint64_t>(info.st_size) > INT32_MAX) {
        return false; // the library's stream positions are signed 32-bit
    }
    uint64_t file_bytes = static_cast<uint64_t>(info.st_size);
    LoaderLimits limits = loader_limits(type, declared_bytes, file_bytes);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return false;
    }
    fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);
    fflush(stdout);
    sigset_t saved;
    block_ending_signals(&saved);
    pid_t parent = getpid();
    crew_settle(); // the copy holds no lock a starting helper took
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        run_child(fd, type, pipe_fds[1], file_bytes, as_rgb8, &limits, parent);
    }
    track_child(child > 0 ? child : 0);
    unblock_ending_signals(&saved);
    close(pipe_fds[1]);
    // Processor time is the child's wall; the deadline also ends one that is stopped or
    // sleeps. The allowance's margin leaves room for a machine busy with other work.
    clock_gettime(CLOCK_MONOTONIC, &answer_deadline);
    answer_deadline.tv_sec += static_cast<time_t>(limits.seconds + 2);
    bool loaded = child > 0 && take_loaded(pipe_fds[0]);
    close(pipe_fds[0]);
    if (child > 0 && !loaded) {
        kill(child, SIGKILL); // whatever it still does, its answer is not taken
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    track_child(0);
    return loaded && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
