#include "png_reader.h"

#include "byte_order.h"
#include "crew.h"
#include "inflater.h"
#include "png_blocks.h"
#include "png_layout.h"
#include "png_stream.h"
#include "png_structure.h"

#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Pictures up to this many bytes of stream and rows together are inflated in one piece
// when all their rows are asked for; larger ones a row at a time.
const uint64_t whole_stream_limit = uint64_t{512} << 20;

// The one picture being read and the rows made of it.
struct Reader {
    PngStream stream;
    IdatSpan *idat; // the spans stream.idat points at
    uint8_t *zero_row;
    uint32_t rows_done;
    uint32_t reach; // the rows the caller will ask for, at most
    bool failed;    // a stream that failed makes no more rows
    // The stream read as one, a row at a time by zlib: where its next input comes from.
    RowInflater whole;
    uint32_t next_idat;  // the chunk the next input comes from
    uint64_t idat_taken; // bytes of that chunk already read
    uint8_t *input;      // stream_read_piece bytes
    // The writer's block layout, when the stream shows it.
    bool by_blocks;
    PngBlocks blocks;
};

Reader reader;

// The next piece of the IDAT data, for the stream read as one.
bool feed_whole_stream(void *, z_stream *z) {
    const PngStream *stream = &reader.stream;
    while (reader.next_idat < stream->idat_count &&
           reader.idat_taken == stream->idat[reader.next_idat].length) {
        reader.next_idat++;
        reader.idat_taken = 0;
    }
    if (reader.next_idat == stream->idat_count) {
        return false;
    }
    const IdatSpan &span = stream->idat[reader.next_idat];
    uint64_t left = span.length - reader.idat_taken;
    size_t take = left < stream_read_piece ? static_cast<size_t>(left) : stream_read_piece;
    if (!read_exactly(stream->fd, span.offset + reader.idat_taken, reader.input, take)) {
        return false;
    }
    reader.idat_taken += take;
    z->next_in = reader.input;
    z->avail_in = static_cast<uInt>(take);
    return true;
}

// A buffer whose pages are made before they are written, in pieces of prefault_bytes.
struct Prefault {
    uint8_t *buffer;
    uint64_t size;
};

const uint64_t prefault_bytes = uint64_t{2} << 20;

// Makes one piece's whole pages present and writable; where the kernel cannot (before
// Linux 5.14), they come at the first write as before.
void prefault_piece(void *context, uint32_t item, unsigned) {
    const Prefault *p = static_cast<const Prefault *>(context);
    // From the end: the writer, going from the start, meets the helpers half way rather
    // than waiting on the same page's fault.
    uint64_t pieces = (p->size + prefault_bytes - 1) / prefault_bytes;
    uint64_t at = (pieces - 1 - item) * prefault_bytes;
    uint64_t size = p->size - at < prefault_bytes ? p->size - at : prefault_bytes;
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t from = (reinterpret_cast<uintptr_t>(p->buffer + at) + page - 1) & ~(page - 1);
    uintptr_t to = reinterpret_cast<uintptr_t>(p->buffer + at + size) & ~(page - 1);
    if (to > from) {
        madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
    }
}

// Offers the helpers the pages of the buffer while this thread works; crew_end waits.
void prefault_begin(Prefault *p) {
    crew_begin(static_cast<uint32_t>((p->size + prefault_bytes - 1) / prefault_bytes),
               prefault_piece, p);
}

// Every row from the whole stream inflated at once, which is faster than zlib row by row;
// its Adler-32 checked as zlib checks it. False leaves the image as it was for the
// row-by-row road (a stream that is too long, too short or damaged, or no memory).
// libdeflate is faster still on other writers' streams, but takes some that zlib
// refuses: a literal/length symbol 286 in a fixed block.
bool all_rows_at_once(const PngStream *stream, uint8_t *image) {
    uint64_t stride = stream->row_bytes + 1;
    uint64_t raw_size = stride * stream->height;
    if (!stream->plain_header || stream->size + raw_size > whole_stream_limit) {
        return false;
    }
    uint8_t *packed = static_cast<uint8_t *>(malloc(stream->size + inflater_input_slack));
    uint8_t *raw = static_cast<uint8_t *>(malloc(raw_size + inflater_output_slack));
    Inflater *inflater = inflater_new();
    uint64_t used_in = 0, made = 0;
    const bool have_buffers = packed != nullptr && raw != nullptr && inflater != nullptr;
    // The inflate and the unfiltering run on this thread alone: the helpers meanwhile make
    // the pages each writes, whose first touch otherwise costs a fifth of the road's time.
    // The rows' pages come only once the stream is let go, so that the peak stays the
    // larger of stream and raw rows, or raw rows and image.
    Prefault ahead = {raw, raw_size};
    if (have_buffers) {
        prefault_begin(&ahead);
    }
    bool ok =
        have_buffers && read_stream(stream, 0, stream->size, packed) &&
        inflater_run(inflater, packed + 2, stream->size - 2, raw, raw_size, &used_in, &made) &&
        made == raw_size && used_in + 6 <= stream->size;
    if (have_buffers) {
        crew_end();
    }
    if (ok) {
        const uint8_t *end = packed + 2 + used_in;
        ok = be32(end) == libdeflate_adler32(1, raw, raw_size);
    }
    inflater_free(inflater);
    free(packed);
    Prefault rows = {image, stream->row_bytes * stream->height};
    if (ok) {
        prefault_begin(&rows);
        ok = make_rows(stream, image, 0, raw, stream->height);
        crew_end();
    }
    free(raw);
    return ok;
}

} // namespace

bool png_reader_open(int fd, uint32_t *width, uint32_t *height) {
    png_reader_close();
    struct stat info;
    // The descriptor's own call: the C library's fstat takes a path beside it.
    if (syscall(SYS_fstat, fd, &info) != 0 || info.st_size < 0) {
        return false;
    }
    static_assert(png_crc_piece <= stream_read_piece, "the CRCs are read through the input");
    reader.input = static_cast<uint8_t *>(malloc(stream_read_piece));
    PngStructure found;
    bool structure_ok =
        reader.input != nullptr &&
        png_check_structure(fd, static_cast<uint64_t>(info.st_size), reader.input, &found);
    PngStream *stream = &reader.stream;
    stream->fd = fd;
    reader.idat = found.idat;
    found.idat = nullptr; // the reader's now
    if (structure_ok) {
        stream->width = found.header.width;
        stream->height = found.header.height;
        stream->row_bytes = uint64_t{found.header.width} * 3;
        stream->idat = reader.idat;
        stream->idat_count = found.idat_count;
        stream->size = found.scan.stream_at; // the IDAT data, all of it scanned
        // The inflater's roads take a zlib header of deflate with the 32 KiB window, no
        // dictionary and its check holding, with room for a block and the Adler-32 after
        // it; zlib alone takes the rest. A window below 32 KiB, which small pictures often
        // declare, makes the library refuse a match that reaches further back: zlib, given
        // the header's window, checks that; the inflater does not.
        uint8_t h[2];
        stream->plain_header = stream->size >= 6 && read_stream(stream, 0, 2, h) && h[0] == 0x78 &&
                               (h[1] & 0x20) == 0 && (h[0] << 8 | h[1]) % 31 == 0;
        reader.by_blocks = png_blocks_recognise(&reader.blocks, stream, &found.scan);
        reader.zero_row = static_cast<uint8_t *>(calloc(stream->row_bytes, 1));
        stream->zero_row = reader.zero_row;
    }
    png_structure_free(&found);
    if (!structure_ok || reader.zero_row == nullptr ||
        !row_inflater_start(&reader.whole, stream->row_bytes, 0)) {
        png_reader_close();
        return false;
    }
    *width = stream->width;
    *height = stream->height;
    return true;
}

namespace {

// Makes the rows up to row_end, continuing where the last call stopped.
bool rows_up_to(uint8_t *image, uint32_t row_end) {
    PngStream *stream = &reader.stream;
    if (reader.by_blocks) {
        if (png_blocks_rows(&reader.blocks, stream, image, row_end)) {
            reader.rows_done = reader.blocks.rows_done;
            return true;
        }
        // Not the layout it looked like: the same rows from the stream read as one.
        png_blocks_release(&reader.blocks);
        reader.by_blocks = false;
        reader.rows_done = 0;
    }
    if (reader.rows_done == 0 && row_end == stream->height && all_rows_at_once(stream, image)) {
        reader.rows_done = stream->height;
        return true;
    }
    while (reader.rows_done < row_end) {
        if (!next_filtered_row(&reader.whole, stream->row_bytes, feed_whole_stream, nullptr) ||
            !make_row(stream, image, reader.rows_done, reader.whole.filtered)) {
            return false;
        }
        reader.rows_done++;
    }
    // With the last row made, the stream must end there whole (its Adler-32 checked), as
    // the library insists.
    return reader.rows_done < stream->height ||
           inflater_ends_cleanly(&reader.whole, feed_whole_stream, nullptr);
}

} // namespace

void png_reader_reach(uint32_t row_end) {
    reader.reach = row_end < reader.stream.height ? row_end : reader.stream.height;
    if (reader.by_blocks) {
        png_blocks_expect(&reader.blocks, &reader.stream, reader.reach);
    }
}

bool png_reader_rows(uint8_t *image, uint32_t wanted, uint32_t *made) {
    *made = reader.rows_done;
    if (!reader.whole.active || reader.failed || wanted > reader.stream.height) {
        return false;
    }
    uint32_t row_end = wanted;
    if (reader.by_blocks && wanted > 0) {
        // On to the end of the batch being inflated, within the reach.
        uint32_t batch_end = png_blocks_batch_end(&reader.blocks, &reader.stream, wanted);
        batch_end = batch_end < reader.reach ? batch_end : reader.reach;
        row_end = batch_end > wanted ? batch_end : wanted;
    }
    reader.failed = row_end > reader.rows_done && !rows_up_to(image, row_end);
    *made = reader.rows_done;
    return !reader.failed;
}

bool png_reader_by_blocks() {
    return reader.by_blocks;
}

void png_reader_close() {
    row_inflater_end(&reader.whole);
    png_blocks_release(&reader.blocks);
    free(reader.idat);
    free(reader.input);
    free(reader.zero_row);
    reader = Reader();
    reader.stream.fd = -1;
}
