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
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int library_ready = 0;

unsigned stream_writer_threads = 0;
StreamSteps *stream_steps = nullptr;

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

[[noreturn]] static void picture_failed() {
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
        picture_failed();
    }
}

// A new image of the worker's layout, bound, its pages untouched until rows come.
static ILuint image_of_layout() {
    const PictureLayout *layout = picture_layout();
    if (layout == nullptr) {
        picture_failed();
    }
    ILuint handle = 0;
    ilGenImages(1, &handle);
    ilBindImage(handle);
    if (!ilTexImage(layout->width, layout->height, 1, static_cast<ILubyte>(layout->channels),
                    layout->format, layout->type, nullptr) ||
        !loaded_size_ok()) {
        picture_failed();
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
        picture_failed();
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
        picture_failed();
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

uint32_t scaled_source(uint32_t index, uint32_t from_size, uint32_t to_size) {
    // The float quotient widened, then a truncating division: the library's own steps.
    float scale = static_cast<float>(to_size) / static_cast<float>(from_size);
    auto source = static_cast<uint32_t>(static_cast<double>(index) / static_cast<double>(scale));
    return source < from_size ? source : from_size - 1;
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

namespace {

// A carrier on its way to the encoded picture: the worker's rows, and for a carrier that
// grows, the window of them the next band is resampled from. One a process, so that every
// road out of a stream, the fatal ones too, gives its memory back.
struct CarrierStream {
    uint32_t width, height;            // the worker's carrier
    uint32_t out_width, out_height;    // the encoded picture's
    uint64_t row_bytes, out_row_bytes; // colour bytes a row
    uint32_t band_rows;                // rows of the encoded picture a band
    PngRowWriter *writer;
    uint8_t *band;                     // one band of the encoded picture
    uint8_t *window;                   // a grown carrier's source rows, from window_first
    uint32_t window_first, window_end; // the source rows the window holds
    uint32_t *source_column;           // a grown carrier's source pixel for each column
};

CarrierStream carrier;
PngWriterTimes writer_times;

// Seconds on the monotonic clock, where a stream's steps are timed; 0 otherwise.
double step_clock() {
    if (stream_steps == nullptr) {
        return 0;
    }
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void release_stream() {
    png_writer_free(carrier.writer);
    free(carrier.band);
    free(carrier.window);
    free(carrier.source_column);
    carrier = CarrierStream();
}

[[noreturn]] void stream_failed(const char *message, const char *path) {
    release_stream();
    stop_picture_worker();
    report_fatal(message, path);
}

[[noreturn]] void stream_load_failed() {
    stream_failed("could not load image", picture.path);
}

// The source rows the band from row y0 needs, up to (not including) the returned row.
uint32_t source_end_of_band(uint32_t y0) {
    const CarrierStream &c = carrier;
    if (c.out_height == c.height) {
        uint64_t end = uint64_t{y0} + c.band_rows;
        return static_cast<uint32_t>(end < c.height ? end : c.height);
    }
    uint64_t last = uint64_t{y0} + c.band_rows - 1;
    last = last < c.out_height - 1 ? last : c.out_height - 1;
    return scaled_source(static_cast<uint32_t>(last), c.height, c.out_height) + 1;
}

// Makes rows [y0, y0 + count) of the grown carrier in the band from the window.
void resample_band(uint32_t y0, uint32_t count) {
    const CarrierStream &c = carrier;
    uint32_t previous = UINT32_MAX;
    for (uint32_t k = 0; k < count; k++) {
        uint8_t *out = c.band + k * c.out_row_bytes;
        uint32_t source = scaled_source(y0 + k, c.height, c.out_height);
        if (source == previous) {
            memcpy(out, out - c.out_row_bytes, c.out_row_bytes); // the same row again
            continue;
        }
        previous = source;
        const uint8_t *in = c.window + (source - c.window_first) * c.row_bytes;
        for (uint32_t x = 0; x < c.out_width; x++) {
            memcpy(out + x * 3, in + uint64_t{c.source_column[x]} * 3, 3);
        }
    }
}

// Takes the source rows asked for, up to asked, into the window, after dropping the rows
// below first, which no band reads again.
void take_into_window(uint32_t first, uint32_t asked) {
    CarrierStream &c = carrier;
    if (first > c.window_first) {
        uint32_t keep_from = first < c.window_end ? first : c.window_end;
        memmove(c.window, c.window + (keep_from - c.window_first) * c.row_bytes,
                (c.window_end - keep_from) * c.row_bytes);
        c.window_first = keep_from;
    }
    if (!picture_band_take(c.window + (c.window_end - c.window_first) * c.row_bytes)) {
        stream_load_failed();
    }
    c.window_end = asked;
}

// The stream's buffers for a carrier of the worker's layout, written to the stream.
void start_stream(const PictureLayout *layout, uint64_t payload_size, const char *hidden_path,
                  FILE *stream, const char *path) {
    release_stream();
    CarrierStream &c = carrier;
    c.width = layout->width;
    c.height = layout->height;
    uint64_t grown_width = 0, grown_height = 0;
    if (!grown_carrier_size(c.width, c.height, payload_size, &grown_width, &grown_height)) {
        stream_failed("file is too large to hide", hidden_path);
    }
    c.out_width = static_cast<uint32_t>(grown_width);
    c.out_height = static_cast<uint32_t>(grown_height);
    c.row_bytes = uint64_t{c.width} * 3;
    c.out_row_bytes = grown_width * 3;
    writer_times = {};
    const PngWriterOptions options = {stream_writer_threads,
                                      stream_steps != nullptr ? &writer_times : nullptr};
    c.writer = png_writer_start(stream, c.out_width, c.out_height, &options);
    if (c.writer == nullptr) {
        stream_failed("could not save image to", path);
    }
    c.band_rows = png_writer_band_rows(c.writer);
    c.band = static_cast<uint8_t *>(malloc(c.band_rows * c.out_row_bytes));
    bool grows = c.out_height != c.height;
    if (grows) {
        // A band of the grown rows reads at most as many source rows, and one kept.
        c.window = static_cast<uint8_t *>(malloc((uint64_t{c.band_rows} + 1) * c.row_bytes));
        c.source_column = static_cast<uint32_t *>(malloc(uint64_t{c.out_width} * 4));
        for (uint32_t x = 0; c.source_column != nullptr && x < c.out_width; x++) {
            c.source_column[x] = scaled_source(x, c.width, c.out_width);
        }
    }
    if (c.band == nullptr || (grows && (c.window == nullptr || c.source_column == nullptr))) {
        stream_failed("out of memory", nullptr);
    }
}

} // namespace

void stream_carrier_png(const char *path, uint64_t payload_size, const char *hidden_path,
                        BandFill fill, void *context) {
    StreamSteps steps = {};
    double waited = step_clock();
    const PictureLayout *layout = picture_layout(); // the worker's load, for the library's road
    if (layout == nullptr) {
        picture_failed();
    }
    steps.read = step_clock() - waited;
    FILE *stream = create_output_file_or(path, "could not save image to");
    start_stream(layout, payload_size, hidden_path, stream, path);
    CarrierStream &c = carrier;
    bool grows = c.out_height != c.height;
    // The source rows asked for and not taken yet end at asked.
    uint32_t asked = source_end_of_band(0);
    if (!picture_band_ask(asked)) {
        stream_load_failed();
    }
    for (uint32_t y0 = 0; y0 < c.out_height; y0 += c.band_rows) {
        uint32_t count = c.out_height - y0 < c.band_rows ? c.out_height - y0 : c.band_rows;
        uint32_t next = y0 + count;
        double t = step_clock();
        if (grows && asked > c.window_end) {
            take_into_window(scaled_source(y0, c.height, c.out_height), asked);
        } else if (!grows && !picture_band_take(c.band)) {
            stream_load_failed();
        }
        // The worker makes the next band while this one is embedded and compressed.
        uint32_t have = grows ? c.window_end : next;
        if (next < c.out_height && source_end_of_band(next) > have) {
            asked = source_end_of_band(next);
            if (!picture_band_ask(asked)) {
                stream_load_failed();
            }
        }
        steps.read += step_clock() - t;
        t = step_clock();
        if (grows) {
            resample_band(y0, count);
        }
        steps.resample += step_clock() - t;
        t = step_clock();
        fill(context, c.band, y0 * c.out_row_bytes, count * c.out_row_bytes);
        steps.fill += step_clock() - t;
        t = step_clock();
        if (!png_writer_put(c.writer, c.band, count)) {
            stream_failed("could not save image to", path);
        }
        push_output_file(stream);
        steps.write += step_clock() - t;
    }
    PngRowWriter *writer = c.writer;
    c.writer = nullptr;
    release_stream();
    stop_picture_worker();
    double t = step_clock();
    if (!png_writer_finish(writer, nullptr) || !finish_output_file(stream)) {
        report_fatal("could not save image to", path);
    }
    steps.write += step_clock() - t;
    if (stream_steps != nullptr) {
        stream_steps->read += steps.read;
        stream_steps->resample += steps.resample;
        stream_steps->fill += steps.fill;
        stream_steps->write += steps.write;
        stream_steps->filter += writer_times.filter;
        stream_steps->code += writer_times.code;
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
