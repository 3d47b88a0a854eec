#include "png_reader.h"

#include "image_header.h"
#include "png_filter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

const size_t read_piece = size_t{256} << 10; // file bytes read at a time
const uint32_t max_idat_chunks = 1u << 22;

struct Span {
    uint64_t offset; // of the chunk's data in the file
    uint32_t length;
};

// The one picture being read: its IDAT chunks, the stream and the rows done.
struct Reader {
    int fd = -1;
    uint32_t width = 0, height = 0;
    uint64_t row_bytes = 0; // width * 3
    Span *idat = nullptr;
    uint32_t idat_count = 0;
    uint32_t next_idat = 0;      // the chunk the next input comes from
    uint64_t idat_taken = 0;     // bytes of that chunk already read
    uint8_t *input = nullptr;    // read_piece bytes
    uint8_t *filtered = nullptr; // one filtered row: filter byte and row_bytes
    uint64_t filtered_used = 0;
    uint8_t *zero_row = nullptr; // the row above the first

    z_stream z;
    bool z_ready = false;
    bool z_ended = false;
    uint32_t rows_done = 0;
    bool full_window = false; // the zlib header declares the 32 KiB window
    // The writer's block layout, when the stream shows it: blocks of rows_per_block rows
    // that each stand alone and end with a sync-flush marker (the last with the stream).
    bool blocks_known = false;
    uint32_t rows_per_block = 0;
    uint32_t block_count = 0;
    uint64_t *block_start = nullptr; // block_count + 1 stream offsets, the last the end
    uint64_t stream_size = 0;        // the zlib stream's bytes, all IDAT data
    uint32_t adler = 1;              // of the blocks inflated so far, in order
    uint32_t blocks_done = 0;
    struct BlockJob *jobs = nullptr; // one a thread, kept for the next rows asked for
    unsigned job_threads = 0;        // how many of them run at once; 0 until counted
    // The block begun as a stream of its own, when only its first rows were asked for.
    z_stream part;
    bool part_active = false;
    bool part_ended = false;
    uint32_t part_block = 0;
    uint64_t part_in = 0; // its compressed bytes fed so far
    uint32_t part_rows = 0;
    uint32_t part_adler = 1;
};

Reader reader;

uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool read_exactly(int fd, uint64_t offset, uint8_t *buffer, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = pread(fd, buffer + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// Where the zlib stream holds the sync-flush marker 00 00 FF FF: the stream offsets just
// after each, found while the IDAT chunks are read for their CRCs.
struct MarkerScan {
    uint64_t stream_at = 0; // stream bytes seen
    uint8_t last[3] = {1, 1, 1};
    uint64_t *ends = nullptr;
    uint32_t count = 0, capacity = 0;
    bool overflow = false;
};

const uint32_t max_markers = 1u << 20;

void note_marker(MarkerScan *scan, uint64_t end) {
    if (scan->count == scan->capacity) {
        uint32_t grown = scan->capacity == 0 ? 64 : scan->capacity * 2;
        uint64_t *more =
            grown <= max_markers
                ? static_cast<uint64_t *>(realloc(scan->ends, grown * sizeof(uint64_t)))
                : nullptr;
        if (more == nullptr) {
            scan->overflow = true;
            return;
        }
        scan->ends = more;
        scan->capacity = grown;
    }
    scan->ends[scan->count++] = end;
}

} // namespace

const uint8_t *png_find_marker(const uint8_t *from, const uint8_t *end) {
#if defined(__SSE2__)
    // Sixteen places at a time: the bytes at each place and the three after it.
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(-1);
    while (end - from >= 19) {
        const __m128i *p = reinterpret_cast<const __m128i *>(from);
        __m128i first = _mm_cmpeq_epi8(_mm_loadu_si128(p), zero);
        __m128i second =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 1)), zero);
        __m128i third =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 2)), ones);
        __m128i fourth =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 3)), ones);
        int found = _mm_movemask_epi8(
            _mm_and_si128(_mm_and_si128(first, second), _mm_and_si128(third, fourth)));
        if (found != 0) {
            return from + __builtin_ctz(static_cast<unsigned>(found));
        }
        from += 16;
    }
#endif
    static const uint8_t marker[4] = {0, 0, 0xFF, 0xFF};
    const void *found =
        end - from >= 4 ? memmem(from, static_cast<size_t>(end - from), marker, 4) : nullptr;
    return static_cast<const uint8_t *>(found);
}

namespace {

void scan_markers(MarkerScan *scan, const uint8_t *data, size_t size) {
    static const uint8_t marker[4] = {0, 0, 0xFF, 0xFF};
    // Markers that begin in the last three bytes before this piece.
    uint8_t joined[6];
    size_t head = size < 3 ? size : 3;
    memcpy(joined, scan->last, 3);
    memcpy(joined + 3, data, head);
    for (size_t i = 0; i < 3 && i + 4 <= 3 + head; i++) {
        if (memcmp(joined + i, marker, 4) == 0) {
            note_marker(scan, scan->stream_at + i + 1);
        }
    }
    const uint8_t *from = data;
    const uint8_t *end = data + size;
    while (const uint8_t *at = png_find_marker(from, end)) {
        note_marker(scan, scan->stream_at + static_cast<uint64_t>(at - data) + 4);
        from = at + 1;
    }
    // The last three stream bytes, for the next piece.
    memcpy(joined + 3, data + size - head, head);
    memcpy(scan->last, joined + head, 3);
    scan->stream_at += size;
}

// CRC of a chunk's type and data, read from the file in pieces; an IDAT chunk's data is
// scanned for markers too.
bool chunk_crc_ok(int fd, uint64_t type_offset, uint32_t length, uint8_t *buffer,
                  MarkerScan *scan) {
    uint32_t crc = 0;
    uint64_t left = uint64_t{length} + 4;
    uint64_t at = type_offset;
    bool first = true;
    while (left > 0) {
        size_t take = left < read_piece ? static_cast<size_t>(left) : read_piece;
        if (!read_exactly(fd, at, buffer, take)) {
            return false;
        }
        crc = libdeflate_crc32(crc, buffer, take);
        if (scan != nullptr && take > (first ? 4u : 0u)) {
            size_t skip = first ? 4 : 0;
            scan_markers(scan, buffer + skip, take - skip);
        }
        first = false;
        at += take;
        left -= take;
    }
    uint8_t stored[4];
    return read_exactly(fd, at, stored, 4) && be32(stored) == crc;
}

bool is_critical(const uint8_t *type) {
    return (type[0] & 0x20) == 0;
}

// A chunk type the library reads is four ASCII letters.
bool type_is_letters(const uint8_t *type) {
    for (int i = 0; i < 4; i++) {
        unsigned letter = type[i] & ~0x20u;
        if (letter < 'A' || letter > 'Z') {
            return false;
        }
    }
    return true;
}

// Walks every chunk to IEND, checking lengths and CRCs; records the IDAT chunks.
bool check_structure(int fd, uint64_t file_size, uint8_t *buffer, MarkerScan *scan) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t head[8];
    if (!read_exactly(fd, 0, head, 8) || memcmp(head, signature, 8) != 0) {
        return false;
    }
    uint64_t at = 8;
    bool seen_header = false, idat_done = false;
    size_t capacity = 0;
    for (;;) {
        if (at + 12 > file_size || !read_exactly(fd, at, head, 8)) {
            return false;
        }
        uint32_t length = be32(head);
        const uint8_t *type = head + 4;
        bool is_idat = memcmp(type, "IDAT", 4) == 0;
        if (!type_is_letters(type) || length > 0x7FFFFFFFu || at + 12 + length > file_size ||
            !chunk_crc_ok(fd, at + 4, length, buffer, is_idat ? scan : nullptr)) {
            return false;
        }
        if (!seen_header) {
            uint8_t h[13];
            if (memcmp(type, "IHDR", 4) != 0 || length != 13 || !read_exactly(fd, at + 8, h, 13)) {
                return false;
            }
            reader.width = be32(h);
            reader.height = be32(h + 4);
            // 8-bit RGB, deflate, adaptive filtering, no interlace.
            if (h[8] != 8 || h[9] != 2 || h[10] != 0 || h[11] != 0 || h[12] != 0 ||
                reader.width == 0 || reader.height == 0 || reader.width > png_side_limit ||
                reader.height > png_side_limit ||
                uint64_t{reader.width} * reader.height * 3 >= image_data_limit) {
                return false;
            }
            seen_header = true;
        } else if (memcmp(type, "IDAT", 4) == 0) {
            if (idat_done || reader.idat_count == max_idat_chunks) {
                return false; // IDAT chunks must follow each other
            }
            if (reader.idat_count == capacity) {
                capacity = capacity == 0 ? 64 : capacity * 2;
                Span *grown = static_cast<Span *>(realloc(reader.idat, capacity * sizeof(Span)));
                if (grown == nullptr) {
                    return false;
                }
                reader.idat = grown;
            }
            reader.idat[reader.idat_count++] = {at + 8, length};
        } else if (memcmp(type, "IEND", 4) == 0) {
            return reader.idat_count > 0;
        } else if (memcmp(type, "tRNS", 4) == 0 || is_critical(type)) {
            return false; // alpha added, a palette, or a chunk the reader does not know
        } else if (reader.idat_count > 0) {
            idat_done = true;
        }
        at += 12 + uint64_t{length};
    }
}

#if defined(__SSE2__)
// Three bytes (one pixel) through four-byte loads and stores of the low three bytes; the
// loads stay inside the row as long as four bytes are left.
inline __m128i load4(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
}

inline void store3(uint8_t *p, __m128i v) {
    uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    memcpy(p, &w, 3);
}
#endif

// Average filter, a pixel at a time: out = in + floor((left + up) / 2).
void unfilter_average(const uint8_t *in, const uint8_t *up, uint8_t *out, uint64_t n) {
    uint64_t i = 0;
#if defined(__SSE2__)
    __m128i a = _mm_setzero_si128();
    for (; i + 4 <= n; i += 3) {
        __m128i b = load4(up + i);
        __m128i avg = _mm_avg_epu8(a, b); // rounds up: take the odd bit back
        avg = _mm_sub_epi8(avg, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
        a = _mm_add_epi8(load4(in + i), avg);
        store3(out + i, a);
    }
#endif
    for (; i < n; i++) {
        uint32_t left = i >= 3 ? out[i - 3] : 0;
        out[i] = static_cast<uint8_t>(in[i] + ((left + up[i]) >> 1));
    }
}

// Paeth filter, a pixel at a time in 16-bit lanes.
void unfilter_paeth(const uint8_t *in, const uint8_t *up, uint8_t *out, uint64_t n) {
    uint64_t i = 0;
#if defined(__SSE2__)
    __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;
    for (; i + 4 <= n; i += 3) {
        __m128i b = _mm_unpacklo_epi8(load4(up + i), zero);
        __m128i x = _mm_unpacklo_epi8(load4(in + i), zero);
        __m128i nearest = paeth16(a, b, c);
        a = _mm_and_si128(_mm_add_epi16(x, nearest), _mm_set1_epi16(0xFF));
        store3(out + i, _mm_packus_epi16(a, a));
        c = b;
    }
#endif
    for (; i < n; i++) {
        uint8_t left = i >= 3 ? out[i - 3] : 0;
        uint8_t corner = i >= 3 ? up[i - 3] : 0;
        out[i] = static_cast<uint8_t>(in[i] + paeth(left, up[i], corner));
    }
}

// Reconstructs one row from its filtered bytes; up is the row above (zeros for the first).
bool unfilter(uint8_t filter, const uint8_t *in, const uint8_t *up, uint8_t *out, uint64_t n) {
    switch (filter) {
    case 0:
        memcpy(out, in, n);
        return true;
    case 1:
        for (uint64_t i = 0; i < n; i++) {
            out[i] = static_cast<uint8_t>(in[i] + (i >= 3 ? out[i - 3] : 0));
        }
        return true;
    case 2: {
        uint64_t i = 0;
#if defined(__SSE2__)
        for (; i + 16 <= n; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(up + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_add_epi8(x, b));
        }
#endif
        for (; i < n; i++) {
            out[i] = static_cast<uint8_t>(in[i] + up[i]);
        }
        return true;
    }
    case 3:
        unfilter_average(in, up, out, n);
        return true;
    case 4:
        unfilter_paeth(in, up, out, n);
        return true;
    default:
        return false;
    }
}

// Bytes [offset, offset + size) of the zlib stream, gathered from the IDAT chunks.
bool read_stream(uint64_t offset, uint64_t size, uint8_t *out) {
    uint64_t chunk_start = 0;
    for (uint32_t i = 0; i < reader.idat_count && size > 0; i++) {
        uint64_t length = reader.idat[i].length;
        if (offset < chunk_start + length) {
            uint64_t inside = offset - chunk_start;
            uint64_t take = length - inside < size ? length - inside : size;
            if (!read_exactly(reader.fd, reader.idat[i].offset + inside, out, take)) {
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

// Where a stream's next input comes from; false when there is none left.
typedef bool (*Feed)(z_stream *z);

// The next piece of the IDAT data, for the stream read as one.
bool feed_whole_stream(z_stream *z) {
    while (reader.next_idat < reader.idat_count &&
           reader.idat_taken == reader.idat[reader.next_idat].length) {
        reader.next_idat++;
        reader.idat_taken = 0;
    }
    if (reader.next_idat == reader.idat_count) {
        return false;
    }
    const Span &span = reader.idat[reader.next_idat];
    uint64_t left = span.length - reader.idat_taken;
    size_t take = left < read_piece ? static_cast<size_t>(left) : read_piece;
    if (!read_exactly(reader.fd, span.offset + reader.idat_taken, reader.input, take)) {
        return false;
    }
    reader.idat_taken += take;
    z->next_in = reader.input;
    z->avail_in = static_cast<uInt>(take);
    return true;
}

// The next piece of the block begun as a stream of its own.
bool feed_part(z_stream *z) {
    uint64_t start = reader.block_start[reader.part_block];
    uint64_t left = reader.block_start[reader.part_block + 1] - start - reader.part_in;
    uint64_t take = left < read_piece ? left : read_piece;
    if (take == 0 || !read_stream(start + reader.part_in, take, reader.input)) {
        return false;
    }
    reader.part_in += take;
    z->next_in = reader.input;
    z->avail_in = static_cast<uInt>(take);
    return true;
}

// Inflates the next filtered row into reader.filtered; false when the stream ends, fails
// or runs dry before the row is whole.
bool next_filtered_row(z_stream *z, Feed feed, bool *ended) {
    uint64_t stride = reader.row_bytes + 1;
    while (reader.filtered_used < stride) {
        if (*ended) {
            return false;
        }
        if (z->avail_in == 0 && !feed(z)) {
            return false;
        }
        uint64_t want = stride - reader.filtered_used;
        z->next_out = reader.filtered + reader.filtered_used;
        z->avail_out = static_cast<uInt>(want < (1u << 30) ? want : (1u << 30));
        uInt before = z->avail_out;
        int result = inflate(z, Z_NO_FLUSH);
        reader.filtered_used += before - z->avail_out;
        if (result == Z_STREAM_END) {
            *ended = true;
        } else if (result != Z_OK && !(result == Z_BUF_ERROR && z->avail_in == 0)) {
            return false;
        }
    }
    reader.filtered_used = 0;
    return true;
}

// Makes row y of the image from its filtered bytes (filter byte first).
bool make_row(uint8_t *image, uint32_t y, const uint8_t *filtered) {
    uint64_t n = reader.row_bytes;
    uint8_t *out = image + uint64_t{y} * n;
    return unfilter(filtered[0], filtered + 1, y > 0 ? out - n : reader.zero_row, out, n);
}

const uint64_t block_target_bytes = uint64_t{2} << 20; // the writer's filtered bytes a block
const unsigned max_threads = 8;

// Recognises the writer's layout: a zlib header without dictionary, one marker at the end
// of every block but the last, blocks of the writer's row count.
void recognise_blocks(const MarkerScan *scan, const uint8_t *header) {
    uint64_t stride = reader.row_bytes + 1;
    uint64_t rows = block_target_bytes / stride;
    reader.rows_per_block = static_cast<uint32_t>(rows == 0 ? 1 : rows);
    reader.block_count = static_cast<uint32_t>(
        (uint64_t{reader.height} + reader.rows_per_block - 1) / reader.rows_per_block);
    if (!reader.full_window || scan->overflow || scan->count + 1 != reader.block_count ||
        reader.stream_size < 6 || (header[0] & 0x0F) != 8 || (header[1] & 0x20) != 0 ||
        (header[0] << 8 | header[1]) % 31 != 0) {
        return;
    }
    reader.block_start =
        static_cast<uint64_t *>(malloc((uint64_t{reader.block_count} + 1) * sizeof(uint64_t)));
    if (reader.block_start == nullptr) {
        return;
    }
    reader.block_start[0] = 2;
    for (uint32_t k = 0; k + 1 < reader.block_count; k++) {
        reader.block_start[k + 1] = scan->ends[k];
    }
    reader.block_start[reader.block_count] = reader.stream_size - 4;
    for (uint32_t k = 0; k < reader.block_count; k++) {
        if (reader.block_start[k + 1] <= reader.block_start[k]) {
            return;
        }
    }
    reader.blocks_known = true;
}

// One block inflated on a thread of its own: its compressed bytes in, its rows out.
struct BlockJob {
    uint32_t block;
    uint8_t *compressed;
    uint64_t compressed_capacity;
    uint8_t *raw;
    uint64_t raw_size;
    uint32_t adler;
    bool ok;
};

uint64_t block_rows(uint32_t block) {
    uint64_t first = uint64_t{block} * reader.rows_per_block;
    uint64_t left = reader.height - first;
    return left < reader.rows_per_block ? left : reader.rows_per_block;
}

void *inflate_block(void *context) {
    BlockJob *job = static_cast<BlockJob *>(context);
    job->ok = false;
    uint32_t k = job->block;
    bool last = k + 1 == reader.block_count;
    uint64_t size = reader.block_start[k + 1] - reader.block_start[k];
    // A block but the last ends on a sync flush: a final empty stored block closes it.
    static const uint8_t closing[5] = {0x01, 0x00, 0x00, 0xFF, 0xFF};
    uint64_t needed = size + (last ? 0 : sizeof closing);
    if (needed > job->compressed_capacity) {
        free(job->compressed);
        job->compressed = static_cast<uint8_t *>(malloc(needed));
        job->compressed_capacity = job->compressed != nullptr ? needed : 0;
    }
    job->raw_size = block_rows(k) * (reader.row_bytes + 1);
    if (job->compressed == nullptr || !read_stream(reader.block_start[k], size, job->compressed)) {
        return nullptr;
    }
    if (!last) {
        memcpy(job->compressed + size, closing, sizeof closing);
    }
    struct libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    size_t used_in = 0, made = 0;
    bool ok = d != nullptr &&
              libdeflate_deflate_decompress_ex(d, job->compressed, needed, job->raw, job->raw_size,
                                               &used_in, &made) == LIBDEFLATE_SUCCESS &&
              used_in == needed && made == job->raw_size;
    if (d != nullptr) {
        libdeflate_free_decompressor(d);
    }
    if (ok) {
        job->adler = libdeflate_adler32(1, job->raw, job->raw_size);
    }
    job->ok = ok;
    return nullptr;
}

unsigned machine_threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return 1;
}

// What the block jobs may hold at once, their rows and compressed bytes: rows wider than
// a block cost threads, down to one.
const uint64_t job_memory_budget = uint64_t{64} << 20;

// The threads that inflate blocks at once, within the budget; counted once a picture.
unsigned job_threads() {
    if (reader.job_threads == 0) {
        unsigned threads = machine_threads();
        threads = threads > max_threads ? max_threads : threads;
        uint64_t job_bytes = 2 * uint64_t{reader.rows_per_block} * (reader.row_bytes + 1);
        uint64_t fit = job_memory_budget / job_bytes;
        reader.job_threads = fit == 0 ? 1 : fit < threads ? static_cast<unsigned>(fit) : threads;
    }
    return reader.job_threads;
}

// Makes whole blocks up to (not including) block need, a batch of blocks inflated at a
// time on several threads and each unfiltered in order as soon as it is inflated.
bool whole_blocks(uint8_t *image, uint32_t need) {
    unsigned threads = job_threads();
    if (reader.jobs == nullptr) {
        reader.jobs = static_cast<BlockJob *>(calloc(max_threads, sizeof(BlockJob)));
        if (reader.jobs == nullptr) {
            return false;
        }
    }
    BlockJob *jobs = reader.jobs;
    uint64_t raw_capacity = uint64_t{reader.rows_per_block} * (reader.row_bytes + 1);
    bool ok = true;
    while (ok && reader.blocks_done < need) {
        uint32_t batch = need - reader.blocks_done < threads ? need - reader.blocks_done : threads;
        pthread_t workers[max_threads];
        bool started[max_threads] = {};
        for (uint32_t j = 0; j < batch; j++) {
            jobs[j].block = reader.blocks_done + j;
            if (jobs[j].raw == nullptr) {
                jobs[j].raw = static_cast<uint8_t *>(malloc(raw_capacity));
            }
        }
        for (uint32_t j = 1; j < batch; j++) {
            started[j] = jobs[j].raw != nullptr &&
                         pthread_create(&workers[j], nullptr, inflate_block, &jobs[j]) == 0;
        }
        // Each block is unfiltered as soon as it is inflated, while the later ones still are.
        for (uint32_t j = 0; j < batch; j++) {
            if (j > 0 && started[j]) {
                pthread_join(workers[j], nullptr);
            } else if (jobs[j].raw != nullptr) {
                inflate_block(&jobs[j]); // no thread to be had: this one does it
            } else {
                jobs[j].ok = false;
            }
            ok = ok && jobs[j].ok;
            uint64_t stride = reader.row_bytes + 1;
            uint32_t first = jobs[j].block * reader.rows_per_block;
            for (uint64_t r = 0; ok && r < block_rows(jobs[j].block); r++) {
                ok = make_row(image, first + static_cast<uint32_t>(r), jobs[j].raw + r * stride);
            }
            if (ok) {
                reader.adler = static_cast<uint32_t>(adler32_combine(
                    reader.adler, jobs[j].adler, static_cast<z_off_t>(jobs[j].raw_size)));
                reader.blocks_done++;
                uint64_t done = uint64_t{reader.blocks_done} * reader.rows_per_block;
                reader.rows_done =
                    static_cast<uint32_t>(done < reader.height ? done : reader.height);
            }
        }
    }
    return ok;
}

void drop_part() {
    if (reader.part_active) {
        inflateEnd(&reader.part);
        reader.part_active = false;
    }
}

// Makes the first rows_wanted rows of a block by inflating it as a stream of its own,
// where only its first rows are asked for: a whole block would be inflated for nothing.
bool part_of_block(uint8_t *image, uint32_t block, uint64_t rows_wanted) {
    if (!reader.part_active) {
        memset(&reader.part, 0, sizeof reader.part);
        if (inflateInit2(&reader.part, -15) != Z_OK) {
            return false;
        }
        reader.part_active = true;
        reader.part_ended = false;
        reader.part_block = block;
        reader.part_in = 0;
        reader.part_rows = 0;
        reader.part_adler = 1;
        reader.filtered_used = 0;
    }
    uint64_t stride = reader.row_bytes + 1;
    uint32_t first = block * reader.rows_per_block;
    while (reader.part_rows < rows_wanted) {
        if (!next_filtered_row(&reader.part, feed_part, &reader.part_ended) ||
            !make_row(image, first + reader.part_rows, reader.filtered)) {
            return false;
        }
        reader.part_adler = libdeflate_adler32(reader.part_adler, reader.filtered, stride);
        reader.part_rows++;
        reader.rows_done = first + reader.part_rows;
    }
    if (reader.part_rows == block_rows(block)) {
        reader.adler = static_cast<uint32_t>(adler32_combine(
            reader.adler, reader.part_adler, static_cast<z_off_t>(block_rows(block) * stride)));
        reader.blocks_done++;
        drop_part();
    }
    return true;
}

// Makes the rows up to row_end block by block: the blocks wanted whole on several
// threads, the first rows of a block where only those are wanted as a stream of their
// own. False on any mismatch: the caller then reads the stream as one.
bool rows_by_blocks(uint8_t *image, uint32_t row_end) {
    uint32_t last = (row_end - 1) / reader.rows_per_block; // the block of the last row
    uint64_t last_end = uint64_t{last} * reader.rows_per_block + block_rows(last);
    uint32_t whole_until = row_end == last_end ? last + 1 : last;
    bool ok = true;
    if (reader.blocks_done < whole_until) {
        drop_part(); // a block begun as a stream is made whole with the others
        reader.rows_done = reader.blocks_done * reader.rows_per_block;
        ok = whole_blocks(image, whole_until);
    }
    if (ok && reader.rows_done < row_end) {
        ok = part_of_block(image, last, row_end - uint64_t{last} * reader.rows_per_block);
    }
    if (ok && reader.blocks_done == reader.block_count) {
        uint8_t trailer[4];
        ok = read_stream(reader.stream_size - 4, 4, trailer) && be32(trailer) == reader.adler;
    }
    return ok;
}

// Inflates what is left of the stream after the last row; true when it ends cleanly.
bool stream_ends() {
    uint8_t spare[64];
    while (!reader.z_ended) {
        if (reader.z.avail_in == 0 && !feed_whole_stream(&reader.z)) {
            return false;
        }
        reader.z.next_out = spare;
        reader.z.avail_out = sizeof spare;
        int result = inflate(&reader.z, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            reader.z_ended = true;
        } else if (result != Z_OK && !(result == Z_BUF_ERROR && reader.z.avail_in == 0)) {
            return false;
        }
    }
    return true;
}

// Pictures up to this many bytes of stream and rows together are inflated in one piece
// when all their rows are asked for; larger ones a row at a time.
const uint64_t whole_stream_limit = uint64_t{512} << 20;

// Every row from the whole stream inflated at once by libdeflate, which inflates faster
// than zlib; its Adler-32 checked. False leaves the image as it was for the row-by-row
// road (a stream that is too long, too short or damaged, or no memory).
bool all_rows_at_once(uint8_t *image) {
    uint64_t stride = reader.row_bytes + 1;
    uint64_t raw_size = stride * reader.height;
    uint64_t stream_size = reader.stream_size;
    if (!reader.full_window || stream_size + raw_size > whole_stream_limit) {
        return false;
    }
    uint8_t *stream = static_cast<uint8_t *>(malloc(stream_size));
    uint8_t *raw = static_cast<uint8_t *>(malloc(raw_size));
    struct libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    size_t used_in = 0, made = 0;
    bool ok = stream != nullptr && raw != nullptr && d != nullptr &&
              read_stream(0, stream_size, stream) &&
              libdeflate_zlib_decompress_ex(d, stream, stream_size, raw, raw_size, &used_in,
                                            &made) == LIBDEFLATE_SUCCESS &&
              made == raw_size;
    for (uint32_t y = 0; ok && y < reader.height; y++) {
        ok = make_row(image, y, raw + uint64_t{y} * stride);
    }
    if (d != nullptr) {
        libdeflate_free_decompressor(d);
    }
    free(stream);
    free(raw);
    if (ok) {
        reader.rows_done = reader.height;
    }
    return ok;
}

} // namespace

bool png_reader_open(int fd, uint32_t *width, uint32_t *height) {
    png_reader_close();
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size < 0) {
        return false;
    }
    reader.input = static_cast<uint8_t *>(malloc(read_piece));
    MarkerScan scan;
    bool structure_ok =
        reader.input != nullptr &&
        check_structure(fd, static_cast<uint64_t>(info.st_size), reader.input, &scan);
    reader.fd = fd;
    if (structure_ok) {
        reader.row_bytes = uint64_t{reader.width} * 3;
        reader.stream_size = scan.stream_at; // the IDAT data, all of it scanned
        // A window below 32 KiB, which small pictures often declare: the library refuses
        // a match that reaches further back. zlib, given the header's window, checks
        // that; libdeflate does not, so such streams take zlib's road alone.
        uint8_t zlib_header[2];
        reader.full_window = read_stream(0, 2, zlib_header) && zlib_header[0] >> 4 == 7;
        recognise_blocks(&scan, zlib_header);
    }
    free(scan.ends);
    if (!structure_ok) {
        png_reader_close();
        return false;
    }
    reader.filtered = static_cast<uint8_t *>(malloc(reader.row_bytes + 1));
    reader.zero_row = static_cast<uint8_t *>(calloc(reader.row_bytes, 1));
    memset(&reader.z, 0, sizeof reader.z);
    if (reader.filtered == nullptr || reader.zero_row == nullptr ||
        inflateInit2(&reader.z, 0) != Z_OK) {
        png_reader_close();
        return false;
    }
    reader.z_ready = true;
    *width = reader.width;
    *height = reader.height;
    return true;
}

bool png_reader_rows(uint8_t *image, uint32_t row_end) {
    if (!reader.z_ready || row_end > reader.height) {
        return false;
    }
    if (reader.blocks_known && reader.rows_done < row_end) {
        if (rows_by_blocks(image, row_end)) {
            return true;
        }
        // Not the layout it looked like: the same rows from the stream read as one.
        reader.blocks_known = false;
        reader.rows_done = 0;
        reader.filtered_used = 0;
        drop_part();
    }
    if (reader.rows_done == 0 && row_end == reader.height && all_rows_at_once(image)) {
        return true;
    }
    while (reader.rows_done < row_end) {
        if (!next_filtered_row(&reader.z, feed_whole_stream, &reader.z_ended) ||
            !make_row(image, reader.rows_done, reader.filtered)) {
            return false;
        }
        reader.rows_done++;
    }
    // With the last row made, the stream must end there whole (its Adler-32 checked), as
    // the library insists.
    return reader.rows_done < reader.height || stream_ends();
}

uint32_t png_reader_batch_end(uint32_t row_end) {
    if (!reader.blocks_known || row_end == 0) {
        return row_end;
    }
    uint64_t batch = uint64_t{reader.rows_per_block} * job_threads();
    uint64_t end = (row_end + batch - 1) / batch * batch;
    return static_cast<uint32_t>(end < reader.height ? end : reader.height);
}

bool png_reader_by_blocks() {
    return reader.blocks_known;
}

void png_reader_close() {
    if (reader.z_ready) {
        inflateEnd(&reader.z);
    }
    drop_part();
    free(reader.idat);
    free(reader.input);
    free(reader.filtered);
    free(reader.zero_row);
    free(reader.block_start);
    if (reader.jobs != nullptr) {
        for (unsigned j = 0; j < max_threads; j++) {
            free(reader.jobs[j].compressed);
            free(reader.jobs[j].raw);
        }
        free(reader.jobs);
    }
    reader = Reader();
}
