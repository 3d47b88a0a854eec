#include "image.h"

#include "bound_image.h"
#include "console.h"
#include "files.h"
#include "image_header.h"
#include "loader.h"
#include "output_file.h"
#include "png_reader.h"
#include "png_writer.h"

#include <IL/ilu.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int library_ready = 0;

// Loads the open file as the given type into the bound image, once its header passed.
static bool load_as(int fd, ILenum type, bool as_rgb8) {
    uint64_t declared_bytes = 0;
    return declared_size_ok(fd, type, &declared_bytes) &&
           load_in_child(fd, type, declared_bytes, as_rgb8);
}

// What the library's detection makes of the picture's first bytes, read through the
// descriptor that is open already: the path is never opened twice (it may be another
// file by now, a FIFO or a terminal). Every check the detection makes reads the header.
static ILenum type_by_content(int fd) {
    const size_t head_bytes = size_t{64} << 10;
    uint8_t *head = static_cast<uint8_t *>(malloc(head_bytes));
    ssize_t got = head != nullptr ? pread(fd, head, head_bytes, 0) : -1;
    ILenum type = got > 0 ? ilDetermineTypeL(head, static_cast<ILuint>(got)) : IL_TYPE_UNKNOWN;
    free(head);
    return type;
}

// Loads the open file with the library into the bound image: as the type its extension
// names, then, when that fails or names none, as the type its content shows.
static bool load_by_library(int fd, const char *path, bool as_rgb8) {
    ILenum by_name = ilTypeFromExt(path);
    if (by_name != IL_TYPE_UNKNOWN && load_as(fd, by_name, as_rgb8)) {
        return true;
    }
    ILenum by_content = type_by_content(fd);
    return by_content != IL_TYPE_UNKNOWN && by_content != by_name &&
           load_as(fd, by_content, as_rgb8);
}

// The picture whose rows the in-process reader makes on demand: the image they go to,
// the file they come from, how far they are made and how far the walk reaches. One
// state: active while the bound image is that image and rows are still to be made.
struct RowsOnDemand {
    ILuint image = 0;
    int fd = -1;
    uint32_t rows = 0;     // made so far, from the top
    uint64_t released = 0; // bytes of the image's start handed back to the system
    uint64_t walk_end = 0; // colour bytes the walk will read at most
};

static RowsOnDemand on_demand;

static bool rows_on_demand() {
    return on_demand.image != 0 &&
           static_cast<ILuint>(ilGetInteger(IL_CUR_IMAGE)) == on_demand.image;
}

static void forget_reader() {
    png_reader_close();
    if (on_demand.fd >= 0) {
        close(on_demand.fd);
    }
    on_demand = RowsOnDemand();
}

// Binds an 8-bit RGB image of the picture's geometry for the in-process reader, rows
// still to be made; false when the reader does not take the file.
static bool open_with_reader(int fd, ILuint handle) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (!png_reader_open(fd, &width, &height)) {
        return false;
    }
    // Pages of the image that no row is made in are never touched.
    if (!ilTexImage(width, height, 1, 3, IL_RGB, IL_UNSIGNED_BYTE, nullptr) || !loaded_size_ok()) {
        png_reader_close();
        return false;
    }
    ilRegisterOrigin(IL_ORIGIN_UPPER_LEFT);
    // Large pages where the system gives them on request: fewer first-touch faults.
    uintptr_t huge = uintptr_t{2} << 20;
    uintptr_t start = reinterpret_cast<uintptr_t>(ilGetData());
    uintptr_t from = (start + huge - 1) & ~(huge - 1);
    uintptr_t to = (start + bound_colour_bytes()) & ~(huge - 1);
    if (to > from) {
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    }
    on_demand.image = handle;
    on_demand.fd = fd;
    return true;
}

int open_picture(const char *path) {
    // A FIFO or a device would block the run, or never end: only regular files load.
    int fd = open_regular_file(path);
    if (fd < 0) {
        report_fatal("could not load image", path);
    }
    return fd;
}

static ILuint open_bound(int fd, const char *path, bool as_rgb8) {
    if (library_ready == 0) {
        ilInit();
        iluInit();
        library_ready = 1;
    }
    forget_reader();
    ILuint handle = 0;
    ilGenImages(1, &handle);
    ilBindImage(handle);
    if (open_with_reader(fd, handle)) {
        return handle;
    }
    bool loaded = load_by_library(fd, path, as_rgb8);
    close(fd);
    if (!loaded) {
        report_fatal("could not load image", path);
    }
    return handle;
}

ILuint open_image_rows_at(int fd, const char *path) {
    return open_bound(fd, path, false);
}

ILuint open_image_rows(const char *path) {
    return open_image_rows_at(open_picture(path), path);
}

// The rows from first on, from the library's load of the picture the reader failed on:
// its verdict stands. The bound image keeps its buffer and the rows already made.
static bool rows_from_library(uint32_t first, const char *path) {
    uint32_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint32_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    uint8_t *data = ilGetData();
    ILuint bound = on_demand.image;
    ILuint loaded = 0;
    ilGenImages(1, &loaded);
    ilBindImage(loaded);
    bool ok = load_by_library(on_demand.fd, path, false) && bound_is_rgb8_of_size(width, height) &&
              ilGetInteger(IL_IMAGE_ORIGIN) == IL_ORIGIN_UPPER_LEFT;
    if (ok) {
        uint64_t row_bytes = uint64_t{width} * 3;
        memcpy(data + first * row_bytes, ilGetData() + first * row_bytes,
               (height - first) * row_bytes);
    }
    ilBindImage(bound);
    ilDeleteImages(1, &loaded);
    return ok;
}

void ready_colour_bytes(uint64_t count, const char *path) {
    if (!rows_on_demand()) {
        return; // loaded whole
    }
    uint64_t row_bytes = uint64_t{static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH))} * 3;
    uint64_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    uint64_t rows = (count + row_bytes - 1) / row_bytes;
    rows = rows < height ? rows : height;
    if (rows <= on_demand.rows) {
        return; // made already
    }
    // Ahead to the end of the reader's batch, within the rows the walk will reach.
    uint64_t ahead = png_reader_batch_end(static_cast<uint32_t>(rows));
    uint64_t reached = (on_demand.walk_end + row_bytes - 1) / row_bytes;
    ahead = ahead < reached ? ahead : reached;
    rows = ahead > rows ? ahead : rows;
    uint32_t row_end = static_cast<uint32_t>(rows);
    if (png_reader_rows(ilGetData(), row_end)) {
        on_demand.rows = row_end > on_demand.rows ? row_end : on_demand.rows;
    } else {
        bool taken = rows_from_library(on_demand.rows, path);
        forget_reader();
        if (!taken) {
            report_fatal("could not load image", path);
        }
        return; // every row is there now
    }
    if (rows >= height) {
        forget_reader(); // every row is made: the image is an ordinary one now
    }
}

void walk_will_reach(uint64_t count) {
    on_demand.walk_end = count;
    if (rows_on_demand()) {
        uint64_t row_bytes = uint64_t{static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH))} * 3;
        uint64_t rows = (count + row_bytes - 1) / row_bytes;
        png_reader_expect_rows(static_cast<uint32_t>(rows < UINT32_MAX ? rows : UINT32_MAX));
    }
}

void release_colour_bytes_before(const uint8_t *position) {
    if (!rows_on_demand() || on_demand.rows == 0) {
        return; // loaded whole: its memory was spent at once
    }
    // The last row made stays: the next one is unfiltered against it.
    const uint8_t *data = ilGetData();
    uint64_t row_bytes = uint64_t{static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH))} * 3;
    uint64_t kept = (on_demand.rows - 1) * row_bytes;
    uint64_t end = static_cast<uint64_t>(position - data);
    end = end < kept ? end : kept;
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t from =
        (reinterpret_cast<uintptr_t>(data) + on_demand.released + page - 1) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(data) + end) & ~(page - 1);
    // In steps of some megabytes: each call costs more than the pages it frees.
    const uintptr_t step = uintptr_t{8} << 20;
    if (to >= from + step &&
        madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED) == 0) {
        on_demand.released = to - reinterpret_cast<uintptr_t>(data);
    }
}

ILuint open_image(const char *path) {
    return open_image_at(open_picture(path), path);
}

ILuint open_image_at(int fd, const char *path) {
    ILuint handle = open_bound(fd, path, true);
    ready_colour_bytes(bound_colour_bytes(), path);
    return handle;
}

// One growth step of a dimension: +1 below 16, otherwise +1/16 rounded down.
static uint64_t grow_dimension(uint64_t d) {
    return d < 16 ? d + 1 : d + d / 16;
}

void fit_carrier(uint64_t payload_size, const char *carrier_path, const char *hidden_path) {
    uint64_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint64_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    if (width * height * 3 >= image_data_limit) {
        report_fatal("could not convert image", carrier_path);
    }
    if (!ilConvertImage(IL_RGB, IL_UNSIGNED_BYTE) || !bound_is_rgb8_of_size(width, height)) {
        report_fatal("could not convert image", carrier_path);
    }
    uint64_t needed = payload_size * 4;
    if (width * height * 3 >= needed) {
        return;
    }
    do {
        width = grow_dimension(width);
        height = grow_dimension(height);
        if (width * height * 3 >= image_data_limit) {
            report_fatal("file is too large to hide", hidden_path);
        }
    } while (width * height * 3 < needed);
    if (!iluScale(static_cast<ILuint>(width), static_cast<ILuint>(height), 1) ||
        !bound_is_rgb8_of_size(width, height)) {
        report_fatal("could not convert image", carrier_path);
    }
}

void order_rows_top_down(const char *carrier_path) {
    if (ilGetInteger(IL_IMAGE_ORIGIN) != IL_ORIGIN_LOWER_LEFT) {
        return;
    }
    if (!iluFlipImage()) {
        report_fatal("could not convert image", carrier_path);
    }
    ilRegisterOrigin(IL_ORIGIN_UPPER_LEFT);
}

void store_png(ILuint handle, const char *path) {
    ilBindImage(handle);
    uint32_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint32_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    if (!bound_is_rgb8_of_size(width, height)) {
        report_fatal("could not save image to", path);
    }
    FILE *stream = create_output_file_or(path, "could not save image to");
    if (!write_png_rgb8(stream, ilGetData(), width, height) || !finish_output_file(stream)) {
        report_fatal("could not save image to", path);
    }
    ilDeleteImages(1, &handle);
}
