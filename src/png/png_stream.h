// The zlib stream of a PNG file whose structure the reader checked, and what every road
// that inflates it shares: its bytes gathered from the IDAT chunks, zlib's inflation a
// row at a time, and a picture row made from its filtered bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <zlib.h>

struct IdatSpan {
    uint64_t offset; // of the chunk's data in the file
    uint32_t length;
};

struct PngStream {
    int fd;
    uint32_t width, height;
    uint64_t row_bytes; // width * 3
    const IdatSpan *idat;
    uint32_t idat_count;
    uint64_t size;           // the stream's bytes: all IDAT data
    bool plain_header;       // the inflater's roads may take it (see png_reader_open)
    const uint8_t *zero_row; // row_bytes zeros: the row above the first
};

constexpr size_t stream_read_piece = size_t{256} << 10; // stream bytes read at a time

// Bytes [offset, offset + size) of the stream; false when they are not all there.
bool read_stream(const PngStream *stream, uint64_t offset, uint64_t size, uint8_t *out);

// Makes row y of image (row_bytes a row, top row first) from its filtered bytes, filter
// byte first; the row above must be made. False for a bad filter byte.
bool make_row(const PngStream *stream, uint8_t *image, uint32_t y, const uint8_t *filtered);

// The same for rows rows from y on, their filtered bytes one after the other (a filter
// byte each): Average or Paeth rows that follow each other are made side by side.
bool make_rows(const PngStream *stream, uint8_t *image, uint32_t y, const uint8_t *filtered,
               uint64_t rows);

// Where an inflater's next input comes from: sets next_in and avail_in; false when there
// is none left.
typedef bool (*StreamFeed)(void *context, z_stream *z);

// zlib inflating a stream one filtered row at a time. A zlib stream's header and
// Adler-32 are read here and zlib inflates the raw stream inside, under the header's
// window: the same verdicts, and the check on a faster road than zlib's own.
struct RowInflater {
    z_stream z;
    bool active;
    bool ended;        // the stream's end was reached, its check held
    bool wrapped;      // a zlib stream: header and check read here
    bool header_read;  // its header, checked
    uint8_t head[4];   // the header's two bytes, then the check's four
    unsigned head_got; // bytes of head read, of the header or of the check
    bool in_check;     // the raw stream ended: its check is being read
    uint32_t adler;    // of the bytes made so far
    uint8_t *filtered; // the row being made: filter byte and row_bytes
    uint64_t used;
};

// Starts an inflater for rows of row_bytes; window_bits as inflateInit2 takes them, 0 a
// zlib stream with the window its header names.
bool row_inflater_start(RowInflater *inflater, uint64_t row_bytes, int window_bits);

// Inflates the next filtered row into inflater->filtered; false when the stream ends,
// fails or runs dry before the row is whole.
bool next_filtered_row(RowInflater *inflater, uint64_t row_bytes, StreamFeed feed, void *context);

// Inflates what is left after the last row; true when the stream ends there whole.
bool inflater_ends_cleanly(RowInflater *inflater, StreamFeed feed, void *context);

void row_inflater_end(RowInflater *inflater);
