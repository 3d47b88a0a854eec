#include "image.h"

#include "console.h"
#include "files.h"
#include "image_header.h"
#include "png_writer.h"

#include <IL/ilu.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

static int library_ready = 0;

uint64_t bound_colour_bytes() {
    uint64_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint64_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    return width * height * 3;
}

// The library computes its buffer sizes in 32 bits: a loaded image whose recorded data
// size differs from its geometry, or reaches 2^31, cannot be walked safely.
static bool loaded_size_ok() {
    uint64_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint64_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    uint64_t depth = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_DEPTH));
    uint64_t pixel_bytes = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_BYTES_PER_PIXEL));
    uint64_t size = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
    if (width == 0 || height == 0 || depth == 0 || pixel_bytes == 0 || pixel_bytes > 16) {
        return false;
    }
    uint64_t pixels = width * height;
    if (pixels >= image_data_limit || pixels * depth >= image_data_limit) {
        return false;
    }
    uint64_t expected = pixels * depth * pixel_bytes;
    return expected < image_data_limit && size == expected && ilGetData() != nullptr;
}

const uint64_t max_palette_bytes = 4096;

// What a loading child hands back, followed by the palette and the pixel data.
struct LoadedImage {
    uint32_t width, height, depth, channels;
    ILenum format, type, origin, palette_type;
    uint64_t palette_bytes, data_bytes;
};

// One step of moving bytes through a pipe: the count moved, or -1.
typedef ssize_t (*PipeStep)(int fd, uint8_t *data, size_t size);

static ssize_t write_step(int fd, uint8_t *data, size_t size) {
    return write(fd, data, size);
}

static ssize_t read_step(int fd, uint8_t *data, size_t size) {
    return read(fd, data, size);
}

// Hands the pages to the pipe without copying them (they stay referenced by the pipe
// after the child ends); writes them where that is refused.
static ssize_t splice_step(int fd, uint8_t *data, size_t size) {
    struct iovec part = {data, size};
    ssize_t moved = vmsplice(fd, &part, 1, 0);
    return moved < 0 && errno != EINTR ? write(fd, data, size) : moved;
}

// Moves all size bytes with step; false when the pipe fails or ends first.
static bool move_all(PipeStep step, int fd, const void *data, uint64_t size) {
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

// Processor seconds a loader may take: far more than a real picture needs (2 GiB of
// pixels load in about 20 s), and an end to a loader caught in a loop. Without a
// declared size, the file's own size is the measure.
static rlim_t loader_seconds(uint64_t declared_bytes, const char *path) {
    if (declared_bytes != 0) {
        return 2 + static_cast<rlim_t>(declared_bytes / (20u << 20));
    }
    struct stat info;
    uint64_t file_bytes = stat(path, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    return 2 + static_cast<rlim_t>(file_bytes / (256u << 10));
}

// Loads the file into the bound image in a child process and sends the result down the
// pipe: a loader that crashes or runs away takes only the child with it.
[[noreturn]] static void load_in_child(const char *path, ILenum type, int pipe_fd, rlim_t seconds) {
    struct rlimit cpu = {seconds, seconds};
    setrlimit(RLIMIT_CPU, &cpu);
    if (!ilLoad(type, path) || !loaded_size_ok()) {
        _exit(1);
    }
    LoadedImage image;
    image.width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    image.height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    image.depth = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_DEPTH));
    image.channels = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_CHANNELS));
    image.format = static_cast<ILenum>(ilGetInteger(IL_IMAGE_FORMAT));
    image.type = static_cast<ILenum>(ilGetInteger(IL_IMAGE_TYPE));
    image.origin = static_cast<ILenum>(ilGetInteger(IL_IMAGE_ORIGIN));
    image.palette_type = static_cast<ILenum>(ilGetInteger(IL_PALETTE_TYPE));
    const ILubyte *palette = ilGetPalette();
    image.palette_bytes = palette == nullptr
                              ? 0
                              : uint64_t{static_cast<uint32_t>(ilGetInteger(IL_PALETTE_NUM_COLS))} *
                                    static_cast<uint32_t>(ilGetInteger(IL_PALETTE_BPP));
    image.data_bytes = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
    bool sent = image.palette_bytes <= max_palette_bytes &&
                move_all(write_step, pipe_fd, &image, sizeof image) &&
                move_all(write_step, pipe_fd, palette, image.palette_bytes) &&
                move_all(splice_step, pipe_fd, ilGetData(), image.data_bytes);
    _exit(sent ? 0 : 1);
}

// Rebuilds in the bound image what a loading child sends down the pipe.
static bool take_loaded(int pipe_fd) {
    LoadedImage image = {};
    if (!move_all(read_step, pipe_fd, &image, sizeof image) ||
        image.palette_bytes > max_palette_bytes || image.data_bytes >= image_data_limit ||
        image.channels == 0 || image.channels > 4) {
        return false;
    }
    uint8_t palette[max_palette_bytes];
    if (!move_all(read_step, pipe_fd, palette, image.palette_bytes) ||
        !ilTexImage(image.width, image.height, image.depth, static_cast<ILubyte>(image.channels),
                    image.format, image.type, nullptr) ||
        !loaded_size_ok() ||
        static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA)) != image.data_bytes ||
        !move_all(read_step, pipe_fd, ilGetData(), image.data_bytes)) {
        return false;
    }
    if (image.palette_bytes > 0) {
        ilRegisterPal(palette, static_cast<ILuint>(image.palette_bytes), image.palette_type);
    }
    ilRegisterOrigin(image.origin);
    return true;
}

// Loads the file as the given type into the bound image, once its header passed.
static bool load_as(const char *path, ILenum type) {
    int pipe_fds[2];
    uint64_t declared_bytes = 0;
    if (!declared_size_ok(path, type, &declared_bytes) || pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return false;
    }
    fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        load_in_child(path, type, pipe_fds[1], loader_seconds(declared_bytes, path));
    }
    close(pipe_fds[1]);
    bool loaded = child > 0 && take_loaded(pipe_fds[0]);
    close(pipe_fds[0]); // a child still writing gets EPIPE and ends
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return loaded && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ILuint open_image(const char *path) {
    if (library_ready == 0) {
        ilInit();
        iluInit();
        library_ready = 1;
    }
    ILuint handle = 0;
    ilGenImages(1, &handle);
    ilBindImage(handle);
    ILenum by_name = ilTypeFromExt(path);
    ILenum by_content = by_name == IL_TYPE_UNKNOWN ? ilDetermineType(path) : IL_TYPE_UNKNOWN;
    ILenum first = by_name != IL_TYPE_UNKNOWN ? by_name : by_content;
    if (first != IL_TYPE_UNKNOWN && load_as(path, first)) {
        return handle;
    }
    // The extension may name the wrong format: go by the content.
    if (by_name != IL_TYPE_UNKNOWN) {
        by_content = ilDetermineType(path);
        if (by_content != IL_TYPE_UNKNOWN && by_content != by_name && load_as(path, by_content)) {
            return handle;
        }
    }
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
