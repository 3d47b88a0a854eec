#include "png_stream.h"

#include "png_chunk.h"
#include "png_filter.h"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>

bool read_stream(const PngStream *stream, uint64_t offset, uint64_t size, uint8_t *out) {
    uint64_t chunk_start = 0;
    for (uint32_t i = 0; i < stream->idat_count && size > 0; i++) {
        uint64_t length = stream->idat[i].length;
        // A chunk that ends at or before offset is passed over, empty ones too. With chunks of 10
        // and 20 bytes, offset 8 and size 5 take 2 bytes from the first, then 3 from the start of
        // the second.
        if (offset < chunk_start + length) {
            uint64_t inside = offset - chunk_start;
            uint64_t take = length - inside < size ? length - inside : size;
            if (!read_exactly(stream->fd, stream->idat[i].offset + inside, out, take)) {
                return false;
            }
            out += take;
            offset += take;
            size -= take;
        }
        chunk_start += length;
    }
    return size == 0;
}

bool make_row(const PngStream *stream, uint8_t *image, uint32_t y, const uint8_t *filtered) {
    uint64_t n = stream->row_bytes;
    uint8_t *out = image + uint64_t{y} * n;
    return png_unfilter_row(filtered[0], filtered + 1, y > 0 ? out - n : stream->zero_row, out, n);
}

bool make_rows(const PngStream *stream, uint8_t *image, uint32_t y, const uint8_t *filtered,
               uint64_t rows) {
    uint64_t n = stream->row_bytes;
    uint64_t stride = n + 1;
    for (uint64_t r = 0; r < rows;) {
        const uint8_t *row = filtered + r * stride;
        uint64_t at = y + r;
        // Average or Paeth rows of one filter from here, up to four, are made side by side.
        uint8_t filter = row[0];
        unsigned same = 0;
        while ((filter == 3 || filter == 4) && same < 4 && r + same < rows &&
               row[same * stride] == filter) {
            same++;
        }
        // The count includes the current row. Three alike give a pair now, and the third is made
        // alone on the next turn.
        if (same >= 2) {
            unsigned run = same == 4 ? 4 : 2;
            uint8_t *out = image + at * n;
            png_unfilter_rows(filter, row + 1, stride, at > 0 ? out - n : stream->zero_row, out, n,
                              run);
            r += run;
        } else if (make_row(stream, image, static_cast<uint32_t>(at), row)) {
            r += 1;
        } else {
            return false;
        }
    }
    return true;
}

bool row_inflater_start(RowInflater *inflater, uint64_t row_bytes, int window_bits) {
    memset(inflater, 0, sizeof *inflater);
    inflater->wrapped = window_bits == 0;
    inflater->adler = 1;
    inflater->filtered = static_cast<uint8_t *>(malloc(row_bytes + 1));
    // A zlib stream's raw inflate starts once its header names the window.
    if (inflater->filtered == nullptr ||
        inflateInit2(&inflater->z, inflater->wrapped ? -15 : window_bits) != Z_OK) {
        free(inflater->filtered);
        inflater->filtered = nullptr;
        return false;
    }
    inflater->active = true;
    return true;
}

namespace {

// Takes bytes of the header or the check from the input into head, up to count of them;
// true once there are count.
bool take_head(RowInflater *inflater, unsigned count) {
    z_stream *z = &inflater->z;
    while (inflater->head_got < count && z->avail_in > 0) {
        inflater->head[inflater->head_got++] = *z->next_in++;
        z->avail_in--;
    }
    return inflater->head_got == count;
}

// The header as zlib takes it: deflate, a window of at most 32 KiB, no preset dictionary,
// its check holding; the raw inflate then runs under its window.
bool start_after_header(RowInflater *inflater) {
    unsigned cmf = inflater->head[0], flg = inflater->head[1];
    unsigned window = (cmf >> 4) + 8;
    inflater->head_got = 0;
    inflater->header_read = true;
    return (cmf & 15) == 8 && window <= 15 && (cmf << 8 | flg) % 31 == 0 && (flg & 0x20) == 0 &&
           inflateReset2(&inflater->z, -static_cast<int>(window)) == Z_OK;
}

// One inflate call into out; false on a damaged stream.
bool inflate_into(RowInflater *inflater, uint8_t *out, uint64_t size, uint64_t *made) {
    z_stream *z = &inflater->z;
    z->next_out = out;
    z->avail_out = static_cast<uInt>(size < (1u << 30) ? size : (1u << 30));
    uInt before = z->avail_out;
    int result = inflate(z, Z_NO_FLUSH);
    *made = before - z->avail_out;
    if (inflater->wrapped) {
        inflater->adler = static_cast<uint32_t>(libdeflate_adler32(inflater->adler, out, *made));
    }
    if (result == Z_STREAM_END) {
        inflater->in_check = inflater->wrapped;
        inflater->ended = !inflater->wrapped;
        return true;
    }
    return result == Z_OK || (result == Z_BUF_ERROR && z->avail_in == 0);
}

// Reads what the input holds of the header, or of the check once the raw stream ended;
// false when either fails. Done when neither is owed.
bool read_wrapping(RowInflater *inflater) {
    if (!inflater->wrapped) {
        return true;
    }
    if (inflater->in_check) {
        if (!take_head(inflater, 4)) {
            return true; // more to come
        }
        inflater->in_check = false;
        inflater->ended = true;
        return be32(inflater->head) == inflater->adler;
    }
    if (!inflater->header_read) {
        return !take_head(inflater, 2) || start_after_header(inflater);
    }
    return true;
}

// True while the header or the check is still owed bytes.
bool wrapping_owed(const RowInflater *inflater) {
    return inflater->wrapped && (inflater->in_check || !inflater->header_read);
}

} // namespace

bool next_filtered_row(RowInflater *inflater, uint64_t row_bytes, StreamFeed feed, void *context) {
    uint64_t stride = row_bytes + 1;
    while (inflater->used < stride) {
        if (inflater->ended || inflater->in_check) {
            return false;
        }
        if (inflater->z.avail_in == 0 && !feed(context, &inflater->z)) {
            return false;
        }
        if (!read_wrapping(inflater)) {
            return false;
        }
        if (wrapping_owed(inflater) || inflater->z.avail_in == 0) {
            continue;
        }
        uint64_t made = 0;
        bool ok = inflate_into(inflater, inflater->filtered + inflater->used,
                               stride - inflater->used, &made);
        inflater->used += made;
        if (!ok || !read_wrapping(inflater)) {
            return false;
        }
    }
    inflater->used = 0;
    return true;
}

bool inflater_ends_cleanly(RowInflater *inflater, StreamFeed feed, void *context) {
    uint8_t spare[64];
    while (!inflater->ended) {
        if (inflater->z.avail_in == 0 && !feed(context, &inflater->z)) {
            return false;
        }
        if (!read_wrapping(inflater)) {
            return false;
        }
        if (inflater->ended || wrapping_owed(inflater) || inflater->z.avail_in == 0) {
            continue;
        }
        uint64_t made = 0;
        if (!inflate_into(inflater, spare, sizeof spare, &made) || !read_wrapping(inflater)) {
            return false;
        }
    }
    return true;
}

void row_inflater_end(RowInflater *inflater) {
    if (inflater->active) {
        inflateEnd(&inflater->z);
    }
    free(inflater->filtered);
    // Clearing active and filtered makes a second call do nothing.
    memset(inflater, 0, sizeof *inflater);
}
