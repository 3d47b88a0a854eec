#include "worker_main.h"

#include "bound_image.h"
#include "image_header.h"
#include "image_limits.h"
#include "loader_reads.h"
#include "pages.h"
#include "png_reader.h"
#include "worker_channel.h"
#include "worker_limits.h"

#include "devil.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

void (*worker_confined_hook)() = nullptr;
void (*worker_answer_hook)(int channel_fd, int pixels_fd) = nullptr;
void (*spare_answer_hook)(int channel_fd, int pixels_fd) = nullptr;
WallFault spare_wall_fault = FAULT_NONE;

namespace {

// The picture to answer for, and whether the library's read callbacks hold it yet.
WorkerTask job;
bool picture_handed = false;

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
    if (!picture_handed) {
        picture_handed = read_picture_through(worker_picture_fd, job.file_bytes);
    }
    return picture_handed && load_picture(type) && loaded_size_ok();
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

WorkerMessage layout_message(uint32_t width, uint32_t height, uint32_t channels, ILenum format,
                             ILenum type, ILenum origin) {
    WorkerMessage m = {};
    m.kind = WORKER_LAYOUT;
    m.layout = {width, height, 1, channels, format, type, origin};
    return m;
}

// The monitor's next message, of the kind given; every one is read. Ends the worker when
// the monitor is done, or gone.
WorkerMessage next_message(WorkerKind kind) {
    WorkerMessage ask;
    ssize_t got = recv(worker_channel_fd, &ask, sizeof ask, 0);
    if (got != static_cast<ssize_t>(sizeof ask) || ask.kind != kind) {
        _exit(0);
    }
    return ask;
}

// The monitor's next request, answered once.
WorkerMessage next_request() {
    return next_message(WORKER_MAKE);
}

// Says the rows up to rows are made, then sends size bytes from bytes: those of the rows
// the monitor does not have yet.
void send_made(uint32_t rows, const uint8_t *bytes, uint64_t size) {
    WorkerMessage m = {};
    m.kind = WORKER_ROWS_MADE;
    m.rows = rows;
    send_or_end(&m);
    send_bytes(bytes, size);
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

// The end of the rows an answer to ask sends, of the available rows made: at least the
// rows asked for, and those made ahead within the reach, none past it.
uint32_t answer_end(const WorkerMessage &ask, uint32_t available) {
    uint64_t end = ask.rows > ask.reach ? ask.rows : ask.reach;
    return static_cast<uint32_t>(end < available ? end : available);
}

// The reader does not take the picture: the library's worker answers from here on.
[[noreturn]] void hand_to_library() {
    WorkerMessage m = {};
    m.kind = WORKER_LIBRARY;
    send_or_end(&m);
    _exit(0);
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
    uint32_t sent = 0;
    uint64_t reach = 0;
    uint64_t released = 0;
    for (;;) {
        WorkerMessage ask = next_request();
        // What was sent is read by now; the last row sent stays, the next is unfiltered
        // against it.
        if (sent > 0) {
            release_pages(rows, &released, (uint64_t{sent} - 1) * row_bytes, uint64_t{2} << 20);
        }
        if (ask.reach != reach) {
            reach = ask.reach;
            png_reader_reach(static_cast<uint32_t>(reach < height ? reach : height));
        }
        uint32_t asked = static_cast<uint32_t>(ask.rows < height ? ask.rows : height);
        if (made < height && !png_reader_rows(rows, asked, &made)) {
            hand_to_library(); // its verdict stands, from the rows sent on
        }
        uint32_t end = answer_end(ask, made);
        send_made(end, rows + sent * row_bytes, (end - sent) * row_bytes);
        sent = end;
        if (sent >= height) {
            _exit(0);
        }
    }
}

// Rows [first, end) of the bound carrier, top row first, as 8-bit RGB, into an image of
// their own, bound (*band set to it): its source rows in a copy of their own, converted
// by the library. The conversion goes pixel by pixel, so a band of it is the band of the
// whole image's; a bottom-up picture's rows are then put top row first.
const uint8_t *converted_band(uint32_t first, uint32_t end, ILuint *band) {
    uint32_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint32_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    uint64_t stride = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA)) / height;
    bool bottom_up = ilGetInteger(IL_IMAGE_ORIGIN) == IL_ORIGIN_LOWER_LEFT;
    uint32_t rows = end - first;
    const uint8_t *source = ilGetData() + (bottom_up ? height - end : first) * stride;
    ILenum format = static_cast<ILenum>(ilGetInteger(IL_IMAGE_FORMAT));
    ILenum type = static_cast<ILenum>(ilGetInteger(IL_IMAGE_TYPE));
    ILubyte channels = static_cast<ILubyte>(ilGetInteger(IL_IMAGE_CHANNELS));
    const ILubyte *palette = format == IL_COLOUR_INDEX ? ilGetPalette() : nullptr;
    ILuint palette_bytes = static_cast<ILuint>(ilGetInteger(IL_PALETTE_NUM_COLS)) *
                           static_cast<ILuint>(ilGetInteger(IL_PALETTE_BPP));
    ILenum palette_type = static_cast<ILenum>(ilGetInteger(IL_PALETTE_TYPE));
    ilGenImages(1, band);
    ilBindImage(*band);
    if (!ilTexImage(width, rows, 1, channels, format, type, const_cast<uint8_t *>(source))) {
        fail();
    }
    if (palette != nullptr) {
        ilRegisterPal(const_cast<ILubyte *>(palette), palette_bytes, palette_type);
    }
    if (!ilConvertImage(IL_RGB, IL_UNSIGNED_BYTE) || !bound_is_rgb8_of_size(width, rows)) {
        fail();
    }
    uint8_t *rgb = ilGetData();
    uint64_t row_bytes = uint64_t{width} * 3;
    for (uint32_t top = 0, bottom = rows - 1; bottom_up && top < bottom; top++, bottom--) {
        std::swap_ranges(rgb + top * row_bytes, rgb + (top + 1) * row_bytes,
                         rgb + bottom * row_bytes);
    }
    return rgb;
}

// The library's road: the whole picture at once; its rows from first on sent as they are
// asked for, a carrier's converted to 8-bit RGB top row first a band at a time, where they
// are not so already.
[[noreturn]] void serve_library_load(uint32_t first) {
    ILuint image = 0;
    ilGenImages(1, &image);
    ilBindImage(image);
    if (!load_by_library()) {
        fail();
    }
    uint32_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint32_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    uint64_t pixels =
        uint64_t{width} * height * static_cast<uint32_t>(ilGetInteger(IL_IMAGE_DEPTH));
    bool convert = job.carrier && !(bound_is_rgb8_of_size(width, height) &&
                                    ilGetInteger(IL_IMAGE_ORIGIN) == IL_ORIGIN_UPPER_LEFT);
    if (job.carrier && (!fits_image_limit(pixels * 3) || ilGetInteger(IL_IMAGE_DEPTH) != 1)) {
        fail();
    }
    WorkerMessage layout =
        job.carrier
            ? layout_message(width, height, 3, IL_RGB, IL_UNSIGNED_BYTE, IL_ORIGIN_UPPER_LEFT)
            : layout_message(width, height, static_cast<uint32_t>(ilGetInteger(IL_IMAGE_CHANNELS)),
                             static_cast<ILenum>(ilGetInteger(IL_IMAGE_FORMAT)),
                             static_cast<ILenum>(ilGetInteger(IL_IMAGE_TYPE)),
                             static_cast<ILenum>(ilGetInteger(IL_IMAGE_ORIGIN)));
    layout.layout.depth = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_DEPTH));
    send_or_end(&layout);
    uint64_t bytes = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
    uint64_t stride = height > 0 ? bytes / height : 0;
    ILuint band = 0; // the band sent last, its pages still the pipe's
    for (uint32_t sent = first < height ? first : height; sent < height;) {
        uint32_t end = answer_end(next_request(), height);
        end = end > sent ? end : height; // a request for rows it has: all of them
        // The monitor read the band before ahead of this request: its image may go, and
        // the allocator write in its memory.
        if (band != 0) {
            ilDeleteImages(1, &band);
            band = 0;
        }
        if (!convert) {
            send_made(end, ilGetData() + sent * stride, (end - sent) * stride);
        } else {
            const uint8_t *rgb = converted_band(sent, end, &band);
            send_made(end, rgb, uint64_t{end - sent} * width * 3);
            ilBindImage(image); // the loaded picture, which the next band is made from
        }
        sent = end;
    }
    _exit(0);
}

} // namespace

void worker_main(const WorkerTask *task, const WorkerDescriptors *held, pid_t parent) {
    job = *task;
    WorkerLimits ceiling = worker_ceiling(job.file_bytes);
    const WorkerDescriptors places = {worker_channel_fd, worker_picture_fd, worker_pixels_fd};
    if (!confine_worker(held, &places, &ceiling, parent)) {
        fail(); // a wall failed: not a byte is read
    }
    next_message(WORKER_START); // nor before the monitor's walls are up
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
    hand_to_library();
}

void spare_main(const WorkerTask *task, const WorkerDescriptors *held, pid_t parent) {
    job = *task;
    // Nothing of the run's while it waits, unconfined.
    if (!settle_waiting_worker(held, parent)) {
        fail();
    }
    WorkerMessage start;
    if (recv(held->channel, &start, sizeof start, 0) != static_cast<ssize_t>(sizeof start) ||
        start.kind != WORKER_START) {
        _exit(0); // not needed: the worker's reader took the picture
    }
    // The library and its codecs, mapped before the walls, which allow no file opened and
    // no memory executable; its limit on memory counts from what it then holds.
    if (!devil_ready()) {
        fail();
    }
    note_worker_start();
    WorkerLimits ceiling = worker_ceiling(job.file_bytes);
    const WorkerDescriptors places = {worker_channel_fd, worker_picture_fd, worker_pixels_fd};
    if (spare_wall_fault != FAULT_NONE) {
        wall_fault = spare_wall_fault;
    }
    if (!confine_worker(held, &places, &ceiling, parent)) {
        fail(); // a wall failed: not a byte is read
    }
    if (spare_answer_hook != nullptr) {
        spare_answer_hook(worker_channel_fd, worker_pixels_fd);
        _exit(0);
    }
    serve_library_load(start.rows);
}
