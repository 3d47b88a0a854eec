#include "image.h"

#include "console.h"
#include "open_picture.h"
#include "output_file.h"
#include "picture_worker.h"
#include "png_writer.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// The carrier's road to the encoded picture: a stream of bands, grown in the library's
// arithmetic where it must be.

unsigned stream_writer_threads = 0;
StreamSteps *stream_steps = nullptr;

uint32_t scaled_source(uint32_t index, uint32_t from_size, uint32_t to_size) {
    // The float quotient widened, then a truncating division: the library's own steps.
    float scale = static_cast<float>(to_size) / static_cast<float>(from_size);
    auto source = static_cast<uint32_t>(static_cast<double>(index) / static_cast<double>(scale));
    return source < from_size ? source : from_size - 1;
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

// Adds the time since *since to *step, and starts the next step's clock.
void lap(double *since, double *step) {
    double now = step_clock();
    *step += now - *since;
    *since = now;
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
    stream_failed("could not load image", open_picture_path());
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
    double t = step_clock();
    const PictureLayout *layout = picture_layout(); // the worker's load, for the library's road
    if (layout == nullptr) {
        open_picture_failed();
    }
    lap(&t, &steps.read);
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
        if (grows && asked > c.window_end) {
            take_into_window(scaled_source(y0, c.height, c.out_height), asked);
        } else if (!grows && !picture_band_take(c.band)) {
            stream_load_failed();
        }
        // The worker makes the next band while this one is embedded and compressed.
        uint32_t have = grows ? c.window_end : next;
        uint32_t needed = next < c.out_height ? source_end_of_band(next) : 0;
        if (needed > have) {
            asked = needed;
            if (!picture_band_ask(asked)) {
                stream_load_failed();
            }
        }
        lap(&t, &steps.read);
        if (grows) {
            resample_band(y0, count);
        }
        lap(&t, &steps.resample);
        fill(context, c.band, y0 * c.out_row_bytes, count * c.out_row_bytes);
        lap(&t, &steps.fill);
        if (!png_writer_put(c.writer, c.band, count)) {
            stream_failed("could not save image to", path);
        }
        push_output_file(stream);
        lap(&t, &steps.write);
    }
    PngRowWriter *writer = c.writer;
    c.writer = nullptr;
    release_stream();
    stop_picture_worker();
    if (!png_writer_finish(writer, nullptr) || !finish_output_file(stream)) {
        report_fatal("could not save image to", path);
    }
    lap(&t, &steps.write);
    if (stream_steps != nullptr) {
        stream_steps->read += steps.read;
        stream_steps->resample += steps.resample;
        stream_steps->fill += steps.fill;
        stream_steps->write += steps.write;
        stream_steps->filter += writer_times.filter;
        stream_steps->code += writer_times.code;
    }
}
