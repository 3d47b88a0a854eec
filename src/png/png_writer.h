// The encoded picture's PNG writer: 8-bit RGB, no interlace, no text chunks.
#pragma once

#include <cstdint>
#include <cstdio>

// Where the writer's processor time went, in seconds summed over its threads: the row
// filters, and the coders with their checks. For the benchmark.
struct PngWriterTimes {
    double filter, code;
};

// How the zlib stream is built; the file is the same for any thread count.
struct PngWriterOptions {
    unsigned threads;                // 0: as many as the machine has, at most 8
    PngWriterTimes *times = nullptr; // added to when not null
};

// The coders a picture took, reported for the benchmark and the tests: the fast coder for
// every block, or the dense one for some.
enum PngCompressor { PNG_FAST = 1, PNG_DENSE = 2 };

// Writes the whole PNG file for the top-down rows of rgb (width * 3 bytes each) to the
// stream. False when a side is 0 or past png_side_limit, memory ran out or a write failed.
bool write_png_rgb8(FILE *stream, const uint8_t *rgb, uint32_t width, uint32_t height);
bool write_png_rgb8_with(FILE *stream, const uint8_t *rgb, uint32_t width, uint32_t height,
                         const PngWriterOptions *options, PngCompressor *chosen);

// The same file written a band of rows at a time, each band's blocks compressed on the
// writer's threads and written before the next band is taken: memory holds one band.
// png_writer_start writes the header; null on the failures above.
struct PngRowWriter;
PngRowWriter *png_writer_start(FILE *stream, uint32_t width, uint32_t height,
                               const PngWriterOptions *options);

// Rows a band holds: whole blocks of the layout, a few MiB, at most the picture.
uint32_t png_writer_band_rows(const PngRowWriter *writer);

// The next count top-down rows (width * 3 bytes each, one after the other): whole blocks,
// or all the rows left. False when they are not, or a write or memory failed; the
// writer then takes no more.
bool png_writer_put(PngRowWriter *writer, const uint8_t *rows, uint32_t count);

// Ends the file once every row is in, and frees the writer; false when the file is not
// whole.
bool png_writer_finish(PngRowWriter *writer, PngCompressor *chosen);

// Frees a writer that is not to be finished.
void png_writer_free(PngRowWriter *writer);
