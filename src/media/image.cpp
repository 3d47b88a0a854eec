#include "image.h"

#include "console.h"
#include "files.h"
#include "image_header.h"
#include "loader.h"
#include "png_writer.h"

#include <IL/ilu.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static int library_ready = 0;

uint64_t bound_colour_bytes() {
    uint64_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint64_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    return width * height * 3;
}

// Loads the open file as the given type into the bound image, once its header passed.
static bool load_as(int fd, ILenum type) {
    uint64_t declared_bytes = 0;
    return declared_size_ok(fd, type, &declared_bytes) && load_in_child(fd, type, declared_bytes);
}

ILuint open_image(const char *path) {
    if (library_ready == 0) {
        ilInit();
        iluInit();
        library_ready = 1;
    }
    // A FIFO or a device would block the run, or never end: only regular files load.
    int fd = open_regular_file(path);
    if (fd < 0) {
        report_fatal("could not load image", path);
    }
    ILuint handle = 0;
    ilGenImages(1, &handle);
    ilBindImage(handle);
    ILenum by_name = ilTypeFromExt(path);
    ILenum by_content = by_name == IL_TYPE_UNKNOWN ? ilDetermineType(path) : IL_TYPE_UNKNOWN;
    ILenum first = by_name != IL_TYPE_UNKNOWN ? by_name : by_content;
    if (first != IL_TYPE_UNKNOWN && load_as(fd, first)) {
        close(fd);
        return handle;
    }
    // The extension may name the wrong format: go by the content.
    if (by_name != IL_TYPE_UNKNOWN) {
        by_content = ilDetermineType(path);
        if (by_content != IL_TYPE_UNKNOWN && by_content != by_name && load_as(fd, by_content)) {
            close(fd);
            return handle;
        }
    }
    close(fd);
    report_fatal("could not load image", path);
}

static bool is_rgb8_of_size(uint64_t width, uint64_t height) {
    return ilGetInteger(IL_IMAGE_FORMAT) == IL_RGB &&
           ilGetInteger(IL_IMAGE_TYPE) == IL_UNSIGNED_BYTE &&
           static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH)) == width &&
           static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT)) == height &&
           ilGetInteger(IL_IMAGE_DEPTH) == 1 &&
           static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA)) == width * height * 3 &&
           ilGetData() != nullptr;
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
    if (!ilConvertImage(IL_RGB, IL_UNSIGNED_BYTE) || !is_rgb8_of_size(width, height)) {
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
        !is_rgb8_of_size(width, height)) {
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
    if (!is_rgb8_of_size(width, height)) {
        report_fatal("could not save image to", path);
    }
    FILE *stream = create_output_file_or(path, "could not save image to");
    if (!write_png_rgb8(stream, ilGetData(), width, height) || !finish_output_file(stream)) {
        report_fatal("could not save image to", path);
    }
    ilDeleteImages(1, &handle);
}
