#include "png_reader.h"

#include "crew.h"
#include "inflater.h"
#include "png_blocks.h"
#include "png_chunk.h"
#include "png_layout.h"
#include "png_stream.h"

#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const uint32_t max_idat_chunks = 1u << 22;

// Pictures up to this many bytes of stream and rows together are inflated in one piece
// when all their rows are asked for; larger ones a row at a time.
const uint64_t whole_stream_limit = uint64_t{512} << 20;

// The one picture being read and the rows made of it.
struct Reader {
    PngStream stream;
    IdatSpan *idat; // the spans stream.idat points at
    uint8_t *zero_row;
    uint32_t rows_done;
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

// Streams of at least this many bytes have their IDAT chunks checked on several threads,
// in parts of about check_part_bytes: more parts than threads, so that a helper that
// comes late still takes its share.
const uint64_t parallel_check_bytes = uint64_t{8} << 20;
const uint64_t check_part_bytes = uint64_t{2} << 20;
const unsigned max_check_parts = 64;

// The CRCs of IDAT chunks [first, last) and the sync markers in their data; the scan
// begins with the three stream bytes before the part.
struct IdatCheck {
    uint32_t first, last;
    MarkerScan scan;
    bool ok;
};

struct IdatChecks {
    const PngStream *stream;
    bool find_markers;
    IdatCheck parts[max_check_parts];
    uint8_t *buffers[png_max_threads]; // png_crc_piece bytes for each thread
};

void check_idat_part(void *context, uint32_t item, unsigned worker) {
    IdatChecks *checks = static_cast<IdatChecks *>(context);
    IdatCheck *part = &checks->parts[item];
    uint8_t *buffer = checks->buffers[worker];
    part->ok = buffer != nullptr;
    for (uint32_t i = part->first; part->ok && i < part->last; i++) {
        const IdatSpan &span = checks->stream->idat[i];
        PngChunk chunk = {span.offset, span.length, {'I', 'D', 'A', 'T'}};
        part->ok = png_chunk_crc_ok(checks->stream->fd, &chunk, buffer,
                                    checks->find_markers ? scan_markers : nullptr, &part->scan);
    }
}

// Checks the CRCs of every IDAT chunk and, with find_markers, scans their data for
// markers into scan (which is otherwise left as it is), the stream cut into parts of
// about the same size for the threads there are.
bool check_idat(uint8_t *buffer, MarkerScan *scan, bool find_markers) {
    const PngStream *stream = &reader.stream;
    uint64_t total = 0;
    for (uint32_t i = 0; i < stream->idat_count; i++) {
        total += stream->idat[i].length;
    }
    uint64_t parts = 1;
    if (total >= parallel_check_bytes && crew_size() > 1) {
        parts = total / check_part_bytes;
        parts = parts < max_check_parts ? parts : max_check_parts;
    }
    IdatChecks checks;
    checks.stream = stream;
    checks.find_markers = find_markers;
    // Pages of a buffer no thread comes to use are never touched.
    for (unsigned w = 0; w < png_max_threads; w++) {
        checks.buffers[w] = w == 0 ? buffer
                            : parts > 1 && w < crew_size()
                                ? static_cast<uint8_t *>(malloc(png_crc_piece))
                                : nullptr;
    }
    uint32_t next = 0;
    uint64_t at = 0;
    bool ok = true;
    for (uint64_t p = 0; p < parts; p++) {
        IdatCheck &part = checks.parts[p];
        part.scan = MarkerScan();
        part.scan.stream_at = at;
        if (find_markers) {
            // Room for the markers of the writer's blocks, from this thread (see
            // crew_run); a part that holds more grows its list itself.
            part.scan.ends = static_cast<uint64_t *>(malloc(64 * sizeof(uint64_t)));
            part.scan.capacity = part.scan.ends != nullptr ? 64 : 0;
            // The three bytes before the part, for a marker that begins in the part
            // before (a part but the first begins at least check_part_bytes in).
            if (p > 0 && !read_stream(stream, at - 3, 3, part.scan.last)) {
                ok = false;
            }
        }
        part.first = next;
        uint64_t target = total / parts * (p + 1);
        while (next < stream->idat_count && (p + 1 == parts || at < target)) {
            at += stream->idat[next++].length;
        }
        part.last = next;
        part.ok = false;
    }
    if (ok) {
        crew_run(static_cast<uint32_t>(parts), check_idat_part, &checks);
    }
    uint64_t markers = 0;
    for (uint64_t p = 0; p < parts; p++) {
        ok = ok && checks.parts[p].ok;
        markers += checks.parts[p].scan.count;
    }
    if (find_markers) {
        // The markers of the parts, in stream order.
        scan->stream_at = total;
        scan->overflow = markers > png_max_markers;
        for (uint64_t p = 0; p < parts; p++) {
            scan->overflow = scan->overflow || checks.parts[p].scan.overflow;
        }
        if (ok && !scan->overflow && markers > 0) {
            scan->ends = static_cast<uint64_t *>(malloc(markers * sizeof(uint64_t)));
            scan->overflow = scan->ends == nullptr;
        }
    }
    for (uint64_t p = 0; p < parts; p++) {
        MarkerScan &found = checks.parts[p].scan;
        if (find_markers && scan->ends != nullptr && found.count > 0) {
            memcpy(scan->ends + scan->count, found.ends, found.count * sizeof(uint64_t));
            scan->count += found.count;
        }
        free(found.ends);
    }
    for (unsigned w = 1; w < png_max_threads; w++) {
        free(checks.buffers[w]);
    }
    return ok;
}

// Walks every chunk to IEND, checking lengths and CRCs; records the header, the IDAT
// chunks and the markers in scan: those that end chunks where they show the writer's
// blocks, every one in the data otherwise. True for a structure the reader takes: the
// header of its own layout, the IDAT chunks in one run, no tRNS and no critical chunk it
// does not know.
bool check_structure(int fd, uint64_t file_size, uint8_t *buffer, MarkerScan *scan,
                     PngHeader *header) {
    PngChunkWalk walk = {};
    walk.checked = true;
    if (!png_walk_begin(&walk, fd, file_size)) {
        return false;
    }
    PngChunk chunk;
    if (!png_walk_next(&walk, &chunk) || chunk.length != 13 ||
        !png_chunk_crc_ok(fd, &chunk, buffer, nullptr, nullptr) ||
        !png_read_header(fd, &chunk, header) || !png_header_is_rgb8(header)) {
        return false;
    }
    crew_warm(); // a picture the reader may take: the helpers start while the chunks are walked
    bool idat_done = false;
    size_t capacity = 0;
    while (png_walk_next(&walk, &chunk)) {
        if (png_chunk_is(&chunk, "IDAT")) {
            if (idat_done || reader.stream.idat_count == max_idat_chunks) {
                return false; // IDAT chunks must follow each other
            }
            if (reader.stream.idat_count == capacity) {
                capacity = capacity == 0 ? 64 : capacity * 2;
                IdatSpan *grown =
                    static_cast<IdatSpan *>(realloc(reader.idat, capacity * sizeof(IdatSpan)));
                if (grown == nullptr) {
                    return false;
                }
                reader.idat = grown;
                reader.stream.idat = grown;
            }
            reader.idat[reader.stream.idat_count++] = {chunk.data_offset, chunk.length};
            uint8_t tail[4];
            size_t size = chunk.length < 4 ? chunk.length : 4;
            if (!read_exactly(fd, chunk.data_offset + chunk.length - size, tail, size)) {
                return false;
            }
            scan_chunk_end(scan, chunk.length, tail, size);
            continue; // its CRC with the others, below
        }
        if (!png_chunk_crc_ok(fd, &chunk, buffer, nullptr, nullptr)) {
            return false;
        }
        if (png_chunk_is(&chunk, "IEND")) {
            // The writer's blocks found at the chunks' ends need no search of the stream.
            uint32_t blocks =
                png_block_count(header->height, png_rows_per_block(uint64_t{header->width} * 3));
            bool at_chunk_ends = !scan->overflow && scan->count + 1 == blocks;
            if (!at_chunk_ends) {
                free(scan->ends);
                *scan = MarkerScan();
            }
            return reader.stream.idat_count > 0 && check_idat(buffer, scan, !at_chunk_ends);
        } else if (png_chunk_is(&chunk, "tRNS") || png_chunk_is_critical(&chunk)) {
            return false; // alpha added, a palette, or a chunk the reader does not know
        } else if (reader.stream.idat_count > 0) {
            idat_done = true;
        }
    }
    return false;
}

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
    bool ok =
        packed != nullptr && raw != nullptr && inflater != nullptr &&
        read_stream(stream, 0, stream->size, packed) &&
        inflater_run(inflater, packed + 2, stream->size - 2, raw, raw_size, &used_in, &made) &&
        made == raw_size && used_in + 6 <= stream->size;
    if (ok) {
        const uint8_t *end = packed + 2 + used_in;
        uint32_t adler =
            uint32_t{end[0]} << 24 | uint32_t{end[1]} << 16 | uint32_t{end[2]} << 8 | end[3];
        ok = adler == libdeflate_adler32(1, raw, raw_size);
    }
    // The stream is let go before the rows are made: the two never take memory together
    // with the image.
    inflater_free(inflater);
    free(packed);
    ok = ok && make_rows(stream, image, 0, raw, stream->height);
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
    MarkerScan scan;
    PngHeader header;
    reader.stream.fd = fd;
    bool structure_ok =
        reader.input != nullptr &&
        check_structure(fd, static_cast<uint64_t>(info.st_size), reader.input, &scan, &header);
    PngStream *stream = &reader.stream;
    if (structure_ok) {
        stream->width = header.width;
        stream->height = header.height;
        stream->row_bytes = uint64_t{header.width} * 3;
        stream->size = scan.stream_at; // the IDAT data, all of it scanned
        // The inflater's roads take a zlib header of deflate with the 32 KiB window, no
        // dictionary and its check holding, with room for a block and the Adler-32 after
        // it; zlib alone takes the rest. A window below 32 KiB, which small pictures often
        // declare, makes the library refuse a match that reaches further back: zlib, given
        // the header's window, checks that; the inflater does not.
        uint8_t h[2];
        stream->plain_header = stream->size >= 6 && read_stream(stream, 0, 2, h) && h[0] == 0x78 &&
                               (h[1] & 0x20) == 0 && (h[0] << 8 | h[1]) % 31 == 0;
        reader.by_blocks = png_blocks_recognise(&reader.blocks, stream, &scan);
        reader.zero_row = static_cast<uint8_t *>(calloc(stream->row_bytes, 1));
        stream->zero_row = reader.zero_row;
    }
    free(scan.ends);
    if (!structure_ok || reader.zero_row == nullptr ||
        !row_inflater_start(&reader.whole, stream->row_bytes, 0)) {
        png_reader_close();
        return false;
    }
    *width = stream->width;
    *height = stream->height;
    return true;
}

bool png_reader_rows(uint8_t *image, uint32_t row_end) {
    PngStream *stream = &reader.stream;
    if (!reader.whole.active || row_end > stream->height) {
        return false;
    }
    if (reader.by_blocks && reader.rows_done < row_end) {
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

uint32_t png_reader_batch_end(uint32_t row_end) {
    if (!reader.by_blocks || row_end == 0) {
        return row_end;
    }
    return png_blocks_batch_end(&reader.blocks, &reader.stream, row_end);
}

void png_reader_expect_rows(uint32_t row_end) {
    if (reader.by_blocks) {
        png_blocks_expect(&reader.blocks, &reader.stream,
                          row_end < reader.stream.height ? row_end : reader.stream.height);
    }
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
