#include "png_structure.h"

#include "crew.h"
#include "png_chunk.h"

#include <cstdlib>
#include <cstring>

namespace {

const uint32_t max_idat_chunks = 1u << 22;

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

void check_idat_part(void *context, uint32_t item, unsigned thread_index) {
    IdatChecks *checks = static_cast<IdatChecks *>(context);
    IdatCheck *part = &checks->parts[item];
    uint8_t *buffer = checks->buffers[thread_index];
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
bool check_idat(const PngStream *stream, uint8_t *buffer, MarkerScan *scan, bool find_markers) {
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

} // namespace

bool png_check_structure(int fd, uint64_t file_size, uint8_t *buffer, PngStructure *found) {
    *found = PngStructure();
    PngHeader *header = &found->header;
    MarkerScan *scan = &found->scan;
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
            if (idat_done || found->idat_count == max_idat_chunks) {
                return false; // IDAT chunks must follow each other
            }
            if (found->idat_count == capacity) {
                capacity = capacity == 0 ? 64 : capacity * 2;
                IdatSpan *grown =
                    static_cast<IdatSpan *>(realloc(found->idat, capacity * sizeof(IdatSpan)));
                if (grown == nullptr) {
                    return false;
                }
                found->idat = grown;
            }
            found->idat[found->idat_count++] = {chunk.data_offset, chunk.length};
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
            PngStream stream = {};
            stream.fd = fd;
            stream.idat = found->idat;
            stream.idat_count = found->idat_count;
            return found->idat_count > 0 && check_idat(&stream, buffer, scan, !at_chunk_ends);
        } else if (png_chunk_is(&chunk, "tRNS") || png_chunk_is_critical(&chunk)) {
            return false; // alpha added, a palette, or a chunk the reader does not know
        } else if (found->idat_count > 0) {
            idat_done = true;
        }
    }
    return false;
}

void png_structure_free(PngStructure *found) {
    free(found->idat);
    free(found->scan.ends);
    *found = PngStructure();
}
