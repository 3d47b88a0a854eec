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

#include <IL/ilu.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int library_ready = 0;

// The picture the run has open: its image, its path for the error line, what it is
// used for, and, for one whose rows the worker makes on request, how far they are made,
// how far the walk reaches and what of them is handed back.
struct OpenPicture {
    ILuint handle = 0;
    char *path = nullptr; // a copy, set once by open_picture
    PictureUse use = PICTURE_CARRIER;
    uint64_t stride = 0;     // bytes a row
    uint32_t rows_made = 0;  // rows this process holds, from the top
    uint64_t reach_rows = 0; // rows the walk reads at most
    uint64_t released = 0;   // bytes of the image's start handed back to the system
};

static OpenPicture picture;

// Rows are still to be made while the bound image is the picture's and it has some.
static bool rows_on_demand() {
    return picture.use == PICTURE_ROWS && picture.handle != 0 &&
           static_cast<ILuint>(ilGetInteger(IL_CUR_IMAGE)) == picture.handle;
}

const char *open_picture_path() {
    return picture.path;
}

void open_picture_failed() {
    stop_picture_worker();
    report_fatal("could not load image", picture.path);
}

void open_picture(const char *path, PictureUse use, const char *output_folder) {
    if (library_ready == 0) {
        ilInit();
        iluInit();
        library_ready = 1;
    }
    free(picture.path);
    picture = OpenPicture();
    picture.path = strdup(path);
    picture.use = use;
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

// A new image of the worker's layout, bound, its pages untouched until rows come.
static ILuint image_of_layout() {
    const PictureLayout *layout = picture_layout();
    if (layout == nullptr) {
        open_picture_failed();
    }
    ILuint handle = 0;
    ilGenImages(1, &handle);
    ilBindImage(handle);
    if (!ilTexImage(layout->width, layout->height, 1, static_cast<ILubyte>(layout->channels),
                    layout->format, layout->type, nullptr) ||
        !loaded_size_ok()) {
        open_picture_failed();
    }
    ilRegisterOrigin(layout->origin);
    // Large pages where the system gives them on request: fewer first-touch faults.
    uintptr_t huge = uintptr_t{2} << 20;
    uint64_t size = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
    uintptr_t start = reinterpret_cast<uintptr_t>(ilGetData());
    uintptr_t from = (start + huge - 1) & ~(huge - 1);
    uintptr_t to = (start + size) & ~(huge - 1);
    if (to > from) {
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    }
    picture.handle = handle;
    picture.stride = size / layout->height;
    return handle;
}

ILuint take_carrier() {
    ILuint handle = image_of_layout();
    if (!picture_all_rows(ilGetData())) {
        open_picture_failed();
    }
    return handle; // the worker ended with the last rows
}

ILuint take_rows() {
    return image_of_layout();
}

ILuint open_image(const char *path) {
    open_picture(path, PICTURE_CARRIER, nullptr);
    return take_carrier();
}

ILuint open_image_rows(const char *path) {
    open_picture(path, PICTURE_ROWS, nullptr);
    return take_rows();
}

void ready_colour_bytes(uint64_t count) {
    if (!rows_on_demand()) {
        return; // a whole image
    }
    uint64_t row_bytes = uint64_t{static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH))} * 3;
    uint64_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    uint64_t rows = count / row_bytes + (count % row_bytes != 0);
    rows = rows < height ? rows : height;
    if (!picture_rows(ilGetData(), static_cast<uint32_t>(rows), picture.reach_rows,
                      &picture.rows_made)) {
        open_picture_failed();
    }
}

void walk_will_reach(uint64_t count) {
    uint64_t row_bytes = uint64_t{static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH))} * 3;
    picture.reach_rows = row_bytes == 0 ? 0 : count / row_bytes + (count % row_bytes != 0);
}

void release_colour_bytes_before(const uint8_t *position) {
    if (!rows_on_demand() || picture.rows_made == 0) {
        return;
    }
    const uint8_t *data = ilGetData();
    uint64_t made_end = uint64_t{picture.rows_made} * picture.stride;
    uint64_t end = static_cast<uint64_t>(position - data);
    end = end < made_end ? end : made_end;
    // In steps of some megabytes.
    release_pages(data, &picture.released, end, uint64_t{8} << 20);
}

PixelCursor picture_cursor() {
    uint32_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint32_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    uint64_t size = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
    return {ilGetData(), 0, width * 3, height > 0 ? size / height : 0};
}

uint64_t picture_colour_bytes() {
    return bound_colour_bytes();
}

bool picture_walk_fits() {
    return walk_fits_image();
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
