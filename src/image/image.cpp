#include "image.h"

#include "bound_image.h"
#include "console.h"
#include "files.h"
#include "image_limits.h"
#include "open_picture.h"
#include "output_file.h"
#include "pages.h"
#include "picture_worker.h"
#include "png_writer.h"
#include "sandbox.h"

#include "devil.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The picture the run has open: its path for the error line, what it is used for, and
// where its rows are. A carrier taken whole is a library image (a process's own use of the
// library, as the tests and the benchmark make). A picture to decode has its rows made on
// request into memory of this process's own, with the layout the worker gave: how far
// they are made, how far the walk reaches and what of them is handed back.
struct OpenPicture {
    ILuint handle = 0;
    char *path = nullptr;    // a copy, set once by open_picture
    uint8_t *rows = nullptr; // a picture to decode: its pixel data, height * stride bytes
    uint32_t width = 0, height = 0;
    uint64_t stride = 0;     // bytes a row
    uint32_t rows_made = 0;  // rows this process holds, from the top
    uint64_t reach_rows = 0; // rows the walk reads at most
    uint64_t released = 0;   // bytes of the start handed back to the system
};

static OpenPicture picture;

// The library, for a carrier this process takes whole; ends the run when it is missing.
static void library_needed() {
    if (!devil_ready()) {
        report_fatal("could not load image", picture.path);
    }
}

const char *open_picture_path() {
    return picture.path;
}

void open_picture_failed() {
    stop_picture_worker();
    report_fatal("could not load image", picture.path);
}

void open_picture(const char *path, PictureUse use, const char *output_folder) {
    free(picture.path);
    if (picture.rows != nullptr) {
        munmap(picture.rows, picture.height * picture.stride);
    }
    picture = OpenPicture();
    picture.path = strdup(path);
    if (picture.path == nullptr) {
        report_fatal("out of memory", nullptr);
    }
    // A FIFO or a device would block the run, or never end: only regular files load.
    int fd = open_regular_file(path);
    if (fd < 0 || !prepare_picture_worker(fd, path, use == PICTURE_CARRIER)) {
        report_fatal("could not load image", path);
    }
    if (output_folder != nullptr && run_confined && !confine_run(output_folder)) {
        // Nothing of the worker's is taken by a run whose walls are not up.
        stop_picture_worker();
        report_fatal("could not confine the run", nullptr);
    }
    if (!start_picture_worker()) {
        open_picture_failed();
    }
}

// Large pages where the system gives them on request: fewer first-touch faults.
static void ask_large_pages(uint8_t *data, uint64_t size) {
    uintptr_t huge = uintptr_t{2} << 20;
    uintptr_t start = reinterpret_cast<uintptr_t>(data);
    uintptr_t from = (start + huge - 1) & ~(huge - 1);
    uintptr_t to = (start + size) & ~(huge - 1);
    if (to > from) {
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    }
}

ILuint take_carrier() {
    const PictureLayout *layout = picture_layout();
    if (layout == nullptr) {
        open_picture_failed();
    }
    library_needed();
    ILuint handle = 0;
    ilGenImages(1, &handle);
    ilBindImage(handle);
    if (!ilTexImage(layout->width, layout->height, 1, static_cast<ILubyte>(layout->channels),
                    layout->format, layout->type, nullptr) ||
        !loaded_size_ok()) {
        open_picture_failed();
    }
    ilRegisterOrigin(layout->origin);
    uint64_t size = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
    ask_large_pages(ilGetData(), size);
    picture.handle = handle;
    picture.stride = size / layout->height;
    if (!picture_all_rows(ilGetData())) {
        open_picture_failed();
    }
    return handle; // the worker ended with the last rows
}

void take_rows() {
    const PictureLayout *layout = picture_layout();
    if (layout == nullptr) {
        open_picture_failed();
    }
    // The layout is checked: its size is its geometry's, within the ceiling.
    uint64_t size = picture_layout_bytes();
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        open_picture_failed();
    }
    picture.rows = static_cast<uint8_t *>(map);
    picture.width = layout->width;
    picture.height = layout->height;
    picture.stride = size / layout->height;
    ask_large_pages(picture.rows, size);
}

ILuint open_image(const char *path) {
    open_picture(path, PICTURE_CARRIER, nullptr);
    return take_carrier();
}

void open_image_rows(const char *path) {
    open_picture(path, PICTURE_ROWS, nullptr);
    take_rows();
}

void ready_colour_bytes(uint64_t count) {
    if (picture.rows == nullptr) {
        return; // a whole image
    }
    uint64_t row_bytes = uint64_t{picture.width} * 3;
    uint64_t rows = count / row_bytes + (count % row_bytes != 0);
    rows = rows < picture.height ? rows : picture.height;
    if (!picture_rows(picture.rows, static_cast<uint32_t>(rows), picture.reach_rows,
                      &picture.rows_made)) {
        open_picture_failed();
    }
}

void walk_will_reach(uint64_t count) {
    uint64_t row_bytes = uint64_t{picture.width} * 3;
    picture.reach_rows = row_bytes == 0 ? 0 : count / row_bytes + (count % row_bytes != 0);
}

void release_colour_bytes_before(const uint8_t *position) {
    if (picture.rows == nullptr || picture.rows_made == 0) {
        return;
    }
    uint64_t made_end = uint64_t{picture.rows_made} * picture.stride;
    uint64_t end = static_cast<uint64_t>(position - picture.rows);
    end = end < made_end ? end : made_end;
    // In steps of some megabytes.
    release_pages(picture.rows, &picture.released, end, uint64_t{8} << 20);
}

// Where the picture's pixels are and how they lie: a picture to decode's own memory, or
// the bound library image of a carrier taken whole.
struct PicturePixels {
    uint8_t *data;
    uint32_t width, height;
    uint64_t stride; // SIZE_OF_DATA / HEIGHT
};

static PicturePixels picture_pixels() {
    if (picture.rows != nullptr) {
        return {picture.rows, picture.width, picture.height, picture.stride};
    }
    library_needed();
    uint32_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint32_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    uint64_t size = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
    return {ilGetData(), width, height, height > 0 ? size / height : 0};
}

PixelCursor picture_cursor() {
    PicturePixels p = picture_pixels();
    return {p.data, 0, p.width * 3, p.stride};
}

uint64_t picture_colour_bytes() {
    PicturePixels p = picture_pixels();
    return uint64_t{p.width} * p.height * 3;
}

bool picture_walk_fits() {
    PicturePixels p = picture_pixels();
    uint64_t row_bytes = uint64_t{p.width} * 3;
    return p.height > 0 && p.stride >= row_bytes && row_bytes * p.height >= 8 * 4;
}

// One growth step of a dimension: +1 below 16, otherwise +1/16 rounded down.
static uint64_t grow_dimension(uint64_t d) {
    return d < 16 ? d + 1 : d + d / 16;
}

bool grown_carrier_size(uint64_t width, uint64_t height, uint64_t payload_size,
                        uint64_t *grown_width, uint64_t *grown_height) {
    uint64_t needed = payload_size * 4;
    while (width * height * 3 < needed) {
        width = grow_dimension(width);
        height = grow_dimension(height);
        if (!fits_image_limit(width * height * 3)) {
            return false;
        }
    }
    *grown_width = width;
    *grown_height = height;
    return true;
}

void fit_carrier(uint64_t payload_size, const char *hidden_path) {
    library_needed();
    uint64_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint64_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    // The worker converted it; this process only checks.
    if (!bound_is_rgb8_of_size(width, height) ||
        ilGetInteger(IL_IMAGE_ORIGIN) != IL_ORIGIN_UPPER_LEFT) {
        report_fatal("could not convert image", picture.path);
    }
    uint64_t grown_width = 0, grown_height = 0;
    if (!grown_carrier_size(width, height, payload_size, &grown_width, &grown_height)) {
        report_fatal("file is too large to hide", hidden_path);
    }
    if (grown_width == width) {
        return;
    }
    if (!iluScale(static_cast<ILuint>(grown_width), static_cast<ILuint>(grown_height), 1) ||
        !bound_is_rgb8_of_size(grown_width, grown_height)) {
        report_fatal("could not convert image", picture.path);
    }
}

void store_png(ILuint handle, const char *path) {
    library_needed();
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
