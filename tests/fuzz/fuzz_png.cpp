/*
 * Builds PNG files in memory and works out independently which pixels they hold, so that a fuzz
 * target can compare a reader with something. take and fill turn the fuzzer's bytes into values:
 * take moves the position on and fill does not, so parameters are taken before content is filled.
 * chunk frames data for a file, idat_data undoes that framing, inflate_whole unpacks the joined
 * stream, and unfilter_all turns the unpacked rows into pixels.
 */
#include "fuzz_png.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

uint32_t take(Input *in, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) {
        // Past the end the value is still shifted, with zero added: a two-byte take with just 0x12
        // left gives 0x1200.
        v = v << 8 | (in->at < in->size ? in->data[in->at++] : 0u);
    }
    return v;
}

// Fills out from what is left of the input, over and over (a pattern where none is left).
void fill(const Input *in, uint8_t *out, size_t count) {
    // With nothing left the pattern is used, which also keeps the modulo below from dividing by
    // zero.
    size_t left = in->size - in->at;
    for (size_t i = 0; i < count; i++) {
        out[i] = left > 0 ? in->data[in->at + i % left] : static_cast<uint8_t>(i * 31 + (i >> 9));
    }
}

void put32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(static_cast<uint8_t>(v >> s));
    }
}

void chunk(Bytes &file, const char *type, const uint8_t *data, size_t size) {
    put32(file, static_cast<uint32_t>(size));
    // The CRC covers the type and the data but not the length, so its start is noted after the
    // length is written and four bytes are added to size.
    size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data, data + size);
    put32(file, static_cast<uint32_t>(crc32(0, file.data() + start, static_cast<uInt>(size + 4))));
}

// The IDAT data of a PNG, all its chunks in order.
Bytes png_start_rgb8(uint32_t width, uint32_t height) {
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t ihdr[13] = {0};
    for (int i = 0; i < 4; i++) {
        ihdr[i] = static_cast<uint8_t>(width >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
    }
    // Depth 8 and colour type 2 (RGB); the last three bytes stay 0.
    ihdr[8] = 8;
    ihdr[9] = 2;
    chunk(file, "IHDR", ihdr, sizeof ihdr);
    return file;
}

Bytes idat_data(const Bytes &png) {
    Bytes stream;
    // The walk starts behind the 8-byte signature and steps over 12 bytes of length, type and CRC
    // plus the data. Lengths are taken as they stand, so png must be well formed.
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = static_cast<uint32_t>(png[at] << 24 | png[at + 1] << 16 |
                                                png[at + 2] << 8 | png[at + 3]);
        if (memcmp(png.data() + at + 4, "IDAT", 4) == 0) {
            stream.insert(stream.end(), png.begin() + static_cast<long>(at + 8),
                          png.begin() + static_cast<long>(at + 8 + length));
        }
        at += 12 + uint64_t{length};
    }
    return stream;
}

// The zlib stream inflated by zlib, sequentially, into exactly raw's size; false when it
// fails, ends elsewhere or holds more.
bool inflate_whole(const Bytes &stream, Bytes *raw) {
    z_stream z = {};
    inflateInit(&z);
    z.next_in = const_cast<uint8_t *>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = raw->data();
    z.avail_out = static_cast<uInt>(raw->size());
    // A longer stream runs out of room before its end, and a shorter one leaves total_out below
    // the size, so both fail here.
    bool whole = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == raw->size();
    inflateEnd(&z);
    return whole;
}

// The rows from their filtered bytes, one byte at a time as the format defines them.
bool unfilter_all(const Bytes &filtered, uint32_t width, uint32_t height, Bytes *pixels) {
    uint64_t row_bytes = uint64_t{width} * 3;
    pixels->assign(row_bytes * height, 0);
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t *in = filtered.data() + y * (row_bytes + 1);
        uint8_t *out = pixels->data() + y * row_bytes;
        const uint8_t *up = y > 0 ? out - row_bytes : nullptr;
        for (uint64_t i = 0; i < row_bytes; i++) {
            int a = i >= 3 ? out[i - 3] : 0;
            int b = up != nullptr ? up[i] : 0;
            int c = up != nullptr && i >= 3 ? up[i - 3] : 0;
            int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
            // The last entry is the Paeth choice: with a 10, b 20 and c 15, p is 15 and the
            // distances are 5, 5 and 0, so c is taken.
            int predicted[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
            if (in[0] > 4) {
                return false;
            }
            out[i] = static_cast<uint8_t>(in[1 + i] + predicted[in[0]]);
        }
    }
    return true;
}

[[noreturn]] void finding(const char *what) {
    fprintf(stderr, "%s\n", what);
    abort();
}
