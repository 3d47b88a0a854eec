// The encoded picture's PNG writer: 8-bit RGB, no interlace, no text chunks.
#pragma once

#include <cstdint>
#include <cstdio>

// How the zlib stream is built; the file is the same for any thread count.
struct PngWriterOptions {
    unsigned threads; // 0: as many as the machine has, at most 8
};

// The coders a picture took, reported for the benchmark and the tests: the fast coder for
// every block, or the dense one for some.
enum PngCompressor { PNG_FAST = 1, PNG_DENSE = 2 };

// Writes the whole PNG file for the top-down rows of rgb (width * 3 bytes each) to the
// stream. False when a side is 0 or past png_side_limit, memory ran out or a write failed.
bool write_png_rgb8(FILE *stream, const uint8_t *rgb, uint32_t width, uint32_t height);
bool write_png_rgb8_with(FILE *stream, const uint8_t *rgb, uint32_t width, uint32_t height,
                         const PngWriterOptions *options, PngCompressor *chosen);
