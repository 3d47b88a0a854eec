#include "image.h"

#include "bound_image.h"
#include "console.h"
#include "files.h"
#include "image_limits.h"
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

// The picture whose rows the worker makes on request: the image they go to, how far
// they are made and how far the walk reaches. One state: active while the bound image is
// that image and rows are still to be made.
struct RowsOnDemand {
    ILuint image = 0;
    uint64_t released = 0; // bytes of the image's start handed back to the system
    uint64_t walk_end = 0; // colour bytes the walk will read at most
};

static RowsOnDemand on_demand;

static bool rows_on_demand() {
    return on_demand.image != 0 &&
           static_cast<ILuint>(ilGetInteger(IL_CUR_IMAGE)) == on_demand.image;
}

void open_picture(const char *path, PictureUse use, const char *output_folder) {
    if (library_ready == 0) {
        ilInit();
        iluInit();
        library_ready = 1;
    }
    on_demand = RowsOnDemand();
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
}

[[noreturn]] static void picture_failed(const char *path) {
    stop_picture_worker();
    report_fatal("could not load image", path);
}

// A new image of the worker's layout, bound, its pages untouched until rows come.
static ILuint image_of_layout(const char *path) {
    const PictureLayout *layout = picture_layout();
    if (layout == nullptr) {
        picture_failed(path);
    }
    ILuint handle = 0;
    ilGenImages(1, &handle);
    ilBindImage(handle);
    if (!ilTexImage(layout->width, layout->height, 1, static_cast<ILubyte>(layout->channels),
                    layout->format, layout->type, nullptr) ||
        !loaded_size_ok()) {
        picture_failed(path);
    }
    ilRegisterOrigin(layout->origin);
    // Large pages where the system gives them on request: fewer first-touch faults.
    uintptr_t huge = uintptr_t{2} << 20;
    uintptr_t start = reinterpret_cast<uintptr_t>(ilGetData());
    uintptr_t from = (start + huge - 1) & ~(huge - 1);
    uintptr_t to =
        (start + static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA))) & ~(huge - 1);
    if (to > from) {
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    }
    return handle;
}

ILuint take_carrier(const char *path) {
    ILuint handle = image_of_layout(path);
    if (!picture_all_rows(ilGetData())) {
        picture_failed(path);
    }
    return handle; // the worker ended with the last rows
}

ILuint take_rows(const char *path) {
    ILuint handle = image_of_layout(path);
    on_demand.image = handle;
    return handle;
}

ILuint open_image(const char *path) {
    open_picture(path, PICTURE_CARRIER, nullptr);
    return take_carrier(path);
}

ILuint open_image_rows(const char *path) {
    open_picture(path, PICTURE_ROWS, nullptr);
    return take_rows(path);
}

void ready_colour_bytes(uint64_t count, const char *path) {
    if (!rows_on_demand()) {
        return; // a whole image
    }
    uint64_t row_bytes = uint64_t{static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH))} * 3;
    uint64_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    uint64_t rows = count / row_bytes + (count % row_bytes != 0);
    rows = rows < height ? rows : height;
    uint32_t made = 0;
    if (!picture_rows(ilGetData(), static_cast<uint32_t>(rows), on_demand.walk_end, &made)) {
        picture_failed(path);
    }
}

void walk_will_reach(uint64_t count) {
    on_demand.walk_end = count;
}

void release_colour_bytes_before(const uint8_t *position) {
    if (!rows_on_demand() || picture_rows_made() == 0) {
        return;
    }
    const uint8_t *data = ilGetData();
    uint64_t stride = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA)) /
                      static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    uint64_t made_end = uint64_t{picture_rows_made()} * stride;
    uint64_t end = static_cast<uint64_t>(position - data);
    end = end < made_end ? end : made_end;
    // In steps of some megabytes.
    release_pages(data, &on_demand.released, end, uint64_t{8} << 20);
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
