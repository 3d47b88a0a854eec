#include "png_writer.h"

#include "files.h"
#include "image_header.h"
#include "png_filter.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

namespace {

const size_t block_target_bytes = size_t{2} << 20; // filtered bytes per compressed block
const size_t idat_limit = size_t{1} << 20;         // bytes of zlib stream per IDAT chunk
const unsigned max_threads = 8;
const size_t worker_stack_bytes = size_t{256} << 10;

// The two compressors: fast (run-length matches only) and dense, by index.
struct Deflate {
    int level;
    int strategy;
};
const Deflate compressors[2] = {{1, Z_RLE}, {6, Z_FILTERED}};

struct Picture {
    const uint8_t *rgb;
    uint64_t row_bytes; // width * 3
    uint32_t height;
    const uint8_t *zero_row; // the row above the first
};

const uint8_t *row_at(const Picture *p, uint32_t y) {
    return p->rgb + y * p->row_bytes;
}

inline uint32_t magnitude(uint8_t v) {
    return v < 128 ? v : 256u - v;
}

// Residuals of the four predicting filters for bytes [from, to) of a row; a, b and c
// are the bytes left, above and above-left (0 outside the row).
void residuals_scalar(const uint8_t *x, const uint8_t *up, uint64_t from, uint64_t to,
                      uint8_t *const residual[4]) {
    for (uint64_t i = from; i < to; i++) {
        uint8_t a = i >= 3 ? x[i - 3] : 0;
        uint8_t c = i >= 3 ? up[i - 3] : 0;
        uint8_t b = up[i];
        residual[0][i] = static_cast<uint8_t>(x[i] - a);
        residual[1][i] = static_cast<uint8_t>(x[i] - b);
        residual[2][i] = static_cast<uint8_t>(x[i] - ((a + b) >> 1));
        residual[3][i] = static_cast<uint8_t>(x[i] - paeth(a, b, c));
    }
}

#if defined(__SSE2__)
inline __m128i loadu(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void storeu(uint8_t *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}
#endif

// Residuals of the four predicting filters over the whole row.
void row_residuals(const uint8_t *x, const uint8_t *up, uint64_t n, uint8_t *const residual[4]) {
    uint64_t i = n < 3 ? n : 3;
    residuals_scalar(x, up, 0, i, residual);
#if defined(__SSE2__)
    __m128i zero = _mm_setzero_si128();
    __m128i one = _mm_set1_epi8(1);
    for (; i + 16 <= n; i += 16) {
        __m128i vx = loadu(x + i);
        __m128i a = loadu(x + i - 3);
        __m128i b = loadu(up + i);
        __m128i c = loadu(up + i - 3);
        storeu(residual[0] + i, _mm_sub_epi8(vx, a));
        storeu(residual[1] + i, _mm_sub_epi8(vx, b));
        __m128i average = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        storeu(residual[2] + i, _mm_sub_epi8(vx, average));
        __m128i low = paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                              _mm_unpacklo_epi8(c, zero));
        __m128i high = paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                               _mm_unpackhi_epi8(c, zero));
        storeu(residual[3] + i, _mm_sub_epi8(vx, _mm_packus_epi16(low, high)));
    }
#endif
    residuals_scalar(x, up, i, n, residual);
}

// Sum of the residuals' magnitudes, bytes of 128 and more counted as negative.
uint64_t residual_sum(const uint8_t *r, uint64_t n) {
    uint64_t sum = 0;
    uint64_t i = 0;
#if defined(__SSE2__)
    __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    for (; i + 16 <= n; i += 16) {
        __m128i v = loadu(r + i);
        __m128i m = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
        total = _mm_add_epi64(total, _mm_sad_epu8(m, zero));
    }
    sum = static_cast<uint64_t>(_mm_cvtsi128_si64(total)) +
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
#endif
    for (; i < n; i++) {
        sum += magnitude(r[i]);
    }
    return sum;
}

// Filters row y into out (filter byte, then row_bytes residuals), choosing the filter
// with the smallest sum of absolute residuals, ties to the lower filter number. scratch
// holds four rows.
void filter_row(const Picture *p, uint32_t y, uint8_t *out, uint8_t *scratch) {
    const uint8_t *x = row_at(p, y);
    const uint8_t *up = y == 0 ? p->zero_row : row_at(p, y - 1);
    uint64_t n = p->row_bytes;
    uint8_t *const residual[4] = {scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
    row_residuals(x, up, n, residual);
    const uint8_t *best_row = x;
    uint64_t best_sum = residual_sum(x, n);
    unsigned best = 0;
    for (unsigned f = 1; f < 5; f++) {
        uint64_t sum = residual_sum(residual[f - 1], n);
        if (sum < best_sum) {
            best = f;
            best_sum = sum;
            best_row = residual[f - 1];
        }
    }
    out[0] = static_cast<uint8_t>(best);
    memcpy(out + 1, best_row, n);
}

// Filters rows [first, first + count) into out, which holds count * (row_bytes + 1).
bool filter_rows(const Picture *p, uint32_t first, uint32_t count, uint8_t *out) {
    uint8_t *scratch = static_cast<uint8_t *>(malloc(4 * p->row_bytes));
    if (scratch == nullptr) {
        return false;
    }
    for (uint32_t k = 0; k < count; k++) {
        filter_row(p, first + k, out + k * (p->row_bytes + 1), scratch);
    }
    free(scratch);
    return true;
}

struct Block {
    uint32_t first_row;
    uint32_t rows;
    uint8_t *compressed;
    size_t compressed_size;
    uint32_t adler;
    uint64_t raw_size;
    bool ok;
};

struct Job {
    const Picture *picture;
    Block *blocks;
    uint32_t block_count;
    int level;
    int strategy;
    std::atomic<uint32_t> next;
};

// Raw deflate of data into a new buffer, ending on a byte
// boundary (or the final block when last).
bool deflate_part(const uint8_t *data, uint64_t size, int level, int strategy, bool last,
                  uint8_t **out, size_t *out_size) {
    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy) != Z_OK) {
        return false;
    }
    bool ok = true;
    size_t capacity = deflateBound(&z, static_cast<uLong>(size)) + 64;
    uint8_t *buffer = ok ? static_cast<uint8_t *>(malloc(capacity)) : nullptr;
    ok = buffer != nullptr;
    if (ok) {
        z.next_in = const_cast<uint8_t *>(data);
        z.avail_in = static_cast<uInt>(size);
        z.next_out = buffer;
        z.avail_out = static_cast<uInt>(capacity);
        int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        ok = z.avail_in == 0 && (last ? result == Z_STREAM_END : result == Z_OK);
    }
    *out_size = capacity - z.avail_out;
    deflateEnd(&z);
    if (!ok) {
        free(buffer);
        return false;
    }
    *out = buffer;
    return true;
}

// Every block stands alone (no dictionary from the block before), so that a reader can
// inflate the blocks apart and at the same time.
void compress_block(const Job *job, Block *block, bool last) {
    const Picture *p = job->picture;
    uint64_t stride = p->row_bytes + 1;
    uint8_t *filtered = static_cast<uint8_t *>(malloc(block->rows * stride));
    if (filtered == nullptr) {
        return;
    }
    if (!filter_rows(p, block->first_row, block->rows, filtered)) {
        free(filtered);
        return;
    }
    block->raw_size = block->rows * stride;
    block->adler = static_cast<uint32_t>(adler32(1, filtered, static_cast<uInt>(block->raw_size)));
    block->ok = deflate_part(filtered, block->raw_size, job->level, job->strategy, last,
                             &block->compressed, &block->compressed_size);
    free(filtered);
}

void *compress_worker(void *context) {
    Job *job = static_cast<Job *>(context);
    for (;;) {
        uint32_t index = job->next.fetch_add(1);
        if (index >= job->block_count) {
            return nullptr;
        }
        compress_block(job, &job->blocks[index], index + 1 == job->block_count);
    }
}

// Compressed sizes of a sample of rows spread over the picture, with the fast and the
// dense compressor; each run of rows is filtered once for both.
void sample_sizes(const Picture *p, uint64_t *fast, uint64_t *dense) {
    const uint32_t runs = 8;
    uint32_t run_rows = p->height / 400 + 1; // about 2 % of the rows in all
    *fast = 0;
    *dense = 0;
    uint8_t *filtered = static_cast<uint8_t *>(malloc(run_rows * (p->row_bytes + 1)));
    if (filtered == nullptr) {
        return;
    }
    for (uint32_t r = 0; r < runs; r++) {
        uint32_t first = static_cast<uint32_t>(uint64_t{p->height} * r / runs);
        uint32_t count = first + run_rows <= p->height ? run_rows : p->height - first;
        if (!filter_rows(p, first, count, filtered)) {
            break;
        }
        for (int c = 0; c < 2; c++) {
            uint8_t *out = nullptr;
            size_t out_size = 0;
            if (deflate_part(filtered, count * (p->row_bytes + 1), compressors[c].level,
                             compressors[c].strategy, true, &out, &out_size)) {
                *(c == 1 ? dense : fast) += out_size;
                free(out);
            }
        }
    }
    free(filtered);
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

bool write_chunk(FILE *stream, const char *type, const uint8_t *data, uint32_t size) {
    uint8_t head[8];
    put_be32(head, size);
    memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0) {
        crc = crc32(crc, data, size);
    }
    uint8_t tail[4];
    put_be32(tail, static_cast<uint32_t>(crc));
    return file_write(stream, head, 8) == 8 && file_write(stream, data, size) == size &&
           file_write(stream, tail, 4) == 4;
}

// Writes the pieces of the zlib stream as IDAT chunks of at most idat_limit bytes.
struct IdatWriter {
    FILE *stream;
    uint8_t *buffer;
    size_t used;
    bool ok;
};

void idat_put(IdatWriter *w, const uint8_t *data, size_t size) {
    while (w->ok && size > 0) {
        size_t take = idat_limit - w->used < size ? idat_limit - w->used : size;
        memcpy(w->buffer + w->used, data, take);
        w->used += take;
        data += take;
        size -= take;
        if (w->used == idat_limit) {
            w->ok = write_chunk(w->stream, "IDAT", w->buffer, static_cast<uint32_t>(w->used));
            w->used = 0;
        }
    }
}

// Processors this process may run on (a CPU set or affinity mask counts).
unsigned machine_threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1u : static_cast<unsigned>(online);
}

} // namespace

bool write_png_rgb8_with(FILE *stream, const uint8_t *rgb, uint32_t width, uint32_t height,
                         const PngWriterOptions *options, PngCompressor *chosen) {
    uint64_t row_bytes = uint64_t{width} * 3;
    if (width == 0 || height == 0 || width > png_side_limit || height > png_side_limit) {
        return false;
    }
    uint8_t *zero_row = static_cast<uint8_t *>(calloc(row_bytes, 1));
    if (zero_row == nullptr) {
        return false;
    }
    Picture picture = {rgb, row_bytes, height, zero_row};

    // The dense compressor only where a sample shows it saves more than 3 %.
    uint64_t fast = 0;
    uint64_t dense = 0;
    sample_sizes(&picture, &fast, &dense);
    bool use_dense = dense * 100 < fast * 97;
    if (chosen != nullptr) {
        *chosen = use_dense ? PNG_DENSE : PNG_FAST_RLE;
    }

    uint64_t rows_per_block = block_target_bytes / (row_bytes + 1);
    if (rows_per_block == 0) {
        rows_per_block = 1;
    }
    uint32_t block_count = static_cast<uint32_t>((height + rows_per_block - 1) / rows_per_block);
    Block *blocks = static_cast<Block *>(calloc(block_count, sizeof(Block)));
    if (blocks == nullptr) {
        free(zero_row);
        return false;
    }
    for (uint32_t b = 0; b < block_count; b++) {
        blocks[b].first_row = static_cast<uint32_t>(b * rows_per_block);
        uint64_t left = height - blocks[b].first_row;
        blocks[b].rows = static_cast<uint32_t>(left < rows_per_block ? left : rows_per_block);
    }
    Job job;
    job.picture = &picture;
    job.blocks = blocks;
    job.block_count = block_count;
    job.level = compressors[use_dense].level;
    job.strategy = compressors[use_dense].strategy;
    job.next = 0;

    unsigned threads =
        options != nullptr && options->threads != 0 ? options->threads : machine_threads();
    if (threads > max_threads) {
        threads = max_threads;
    }
    if (threads > block_count) {
        threads = block_count;
    }
    // Workers need little stack; under an address-space limit fewer of them start.
    pthread_attr_t attributes;
    bool have_attributes = pthread_attr_init(&attributes) == 0;
    if (have_attributes) {
        pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    }
    pthread_t workers[max_threads];
    unsigned started = 0;
    for (unsigned t = 1; t < threads; t++) {
        if (pthread_create(&workers[started], have_attributes ? &attributes : nullptr,
                           compress_worker, &job) == 0) {
            started++;
        }
    }
    compress_worker(&job);
    for (unsigned t = 0; t < started; t++) {
        pthread_join(workers[t], nullptr);
    }
    if (have_attributes) {
        pthread_attr_destroy(&attributes);
    }
    // A block that found no memory while others were in flight gets another try alone:
    // its bytes do not depend on which thread makes them.
    for (uint32_t b = 0; b < block_count; b++) {
        if (!blocks[b].ok) {
            free(blocks[b].compressed);
            blocks[b].compressed = nullptr;
            compress_block(&job, &blocks[b], b + 1 == block_count);
        }
    }

    bool ok = true;
    uLong adler = adler32(0, nullptr, 0);
    for (uint32_t b = 0; b < block_count; b++) {
        ok = ok && blocks[b].ok;
        adler = adler32_combine(adler, blocks[b].adler, static_cast<z_off_t>(blocks[b].raw_size));
    }

    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t header[13];
    put_be32(header, width);
    put_be32(header + 4, height);
    header[8] = 8;  // bit depth
    header[9] = 2;  // RGB
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filtering
    header[12] = 0; // no interlace
    ok = ok && file_write(stream, signature, 8) == 8 && write_chunk(stream, "IHDR", header, 13);

    IdatWriter idat = {stream, static_cast<uint8_t *>(malloc(idat_limit)), 0, ok};
    idat.ok = idat.ok && idat.buffer != nullptr;
    static const uint8_t zlib_header[2] = {0x78, 0x01};
    idat_put(&idat, zlib_header, 2);
    for (uint32_t b = 0; b < block_count; b++) {
        if (blocks[b].ok) {
            idat_put(&idat, blocks[b].compressed, blocks[b].compressed_size);
        }
        free(blocks[b].compressed);
    }
    uint8_t trailer[4];
    put_be32(trailer, static_cast<uint32_t>(adler));
    idat_put(&idat, trailer, 4);
    if (idat.ok && idat.used > 0) {
        idat.ok = write_chunk(stream, "IDAT", idat.buffer, static_cast<uint32_t>(idat.used));
    }
    ok = idat.ok && write_chunk(stream, "IEND", nullptr, 0);
    free(idat.buffer);
    free(blocks);
    free(zero_row);
    return ok;
}

bool write_png_rgb8(FILE *stream, const uint8_t *rgb, uint32_t width, uint32_t height) {
    return write_png_rgb8_with(stream, rgb, width, height, nullptr, nullptr);
}
