// Shared by the fuzz targets that build PNG files: the input read as parameters, chunks
// with their CRCs, zlib's and a plain unfilter's reading of the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The input read from the front; zeros once it is used up.
struct Input {
    const uint8_t *data;
    size_t size;
    size_t at;
};

// The next bytes of the input, big-endian.
uint32_t take(Input *in, int bytes);

// Fills out from what is left of the input, over and over (a pattern where none is left).
void fill(const Input *in, uint8_t *out, size_t count);

void put32(Bytes &b, uint32_t v);

// A whole chunk (length, type, data, CRC) appended to file.
void chunk(Bytes &file, const char *type, const uint8_t *data, size_t size);

// The signature and the IHDR chunk of an 8-bit RGB picture without interlace.
Bytes png_start_rgb8(uint32_t width, uint32_t height);

// The IDAT data of a PNG, all its chunks in order.
Bytes idat_data(const Bytes &png);

// The zlib stream inflated by zlib, sequentially, into exactly raw's size; false when it
// fails, ends elsewhere or holds more.
bool inflate_whole(const Bytes &stream, Bytes *raw);

// The rows from their filtered bytes, one byte at a time as the format defines them;
// false for a filter byte out of range.
bool unfilter_all(const Bytes &filtered, uint32_t width, uint32_t height, Bytes *pixels);

// Reports what was found and aborts: the fuzzer's finding.
[[noreturn]] void finding(const char *what);
