#include "png_writer.h"

#include "image_limits.h"
#include "png_chunk.h"
#include "png_filter.h"
#include "png_layout.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <zlib.h>

namespace {

const size_t idat_limit = size_t{1} << 20; // bytes of zlib stream per IDAT chunk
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

// Filters rows [first, first + count) into out, which holds count * (row_bytes + 1). With
// block_start the first row takes a filter that needs no row above: a reader then
// unfilters each block on the thread that inflated it.
bool filter_rows(const Picture *p, uint32_t first, uint32_t count, uint8_t *out, bool block_start) {
    uint8_t *scratch = static_cast<uint8_t *>(malloc(4 * p->row_bytes));
    if (scratch == nullptr) {
        return false;
    }
    for (uint32_t k = 0; k < count; k++) {
        uint32_t y = first + k;
        png_filter_row(row_at(p, y), y == 0 ? p->zero_row : row_at(p, y - 1), p->row_bytes,
                       out + k * (p->row_bytes + 1), scratch, block_start && k == 0);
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

// The blocks of one picture and how they are compressed; workers take the next block.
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
    size_t capacity = deflateBound(&z, static_cast<uLong>(size)) + 64;
    uint8_t *buffer = static_cast<uint8_t *>(malloc(capacity));
    bool ok = buffer != nullptr;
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
    if (!filter_rows(p, block->first_row, block->rows, filtered, true)) {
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
        if (!filter_rows(p, first, count, filtered, false)) {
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

// Planning: the compressor a sample of the picture chooses (the dense one only where it
// saves more than 3 %) and the blocks of the writer's layout. False without memory.
bool plan_blocks(const Picture *picture, Job *job, PngCompressor *chosen) {
    uint64_t fast = 0;
    uint64_t dense = 0;
    sample_sizes(picture, &fast, &dense);
    bool use_dense = dense * 100 < fast * 97;
    if (chosen != nullptr) {
        *chosen = use_dense ? PNG_DENSE : PNG_FAST_RLE;
    }
    uint32_t rows_per_block = png_rows_per_block(picture->row_bytes);
    uint32_t block_count = png_block_count(picture->height, rows_per_block);
    Block *blocks = static_cast<Block *>(calloc(block_count, sizeof(Block)));
    if (blocks == nullptr) {
        return false;
    }
    for (uint32_t b = 0; b < block_count; b++) {
        blocks[b].first_row = b * rows_per_block;
        uint32_t left = picture->height - blocks[b].first_row;
        blocks[b].rows = left < rows_per_block ? left : rows_per_block;
    }
    job->picture = picture;
    job->blocks = blocks;
    job->block_count = block_count;
    job->level = compressors[use_dense].level;
    job->strategy = compressors[use_dense].strategy;
    job->next = 0;
    return true;
}

// Compressing: every block, on up to threads threads; true when every block is made.
bool compress_blocks(Job *job, unsigned threads) {
    threads = threads > png_max_threads ? png_max_threads : threads;
    threads = threads > job->block_count ? job->block_count : threads;
    // Workers need little stack; under an address-space limit fewer of them start.
    pthread_attr_t attributes;
    bool have_attributes = pthread_attr_init(&attributes) == 0;
    if (have_attributes) {
        pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    }
    pthread_t workers[png_max_threads];
    unsigned started = 0;
    for (unsigned t = 1; t < threads; t++) {
        if (pthread_create(&workers[started], have_attributes ? &attributes : nullptr,
                           compress_worker, job) == 0) {
            started++;
        }
    }
    compress_worker(job);
    for (unsigned t = 0; t < started; t++) {
        pthread_join(workers[t], nullptr);
    }
    if (have_attributes) {
        pthread_attr_destroy(&attributes);
    }
    // A block that found no memory while others were in flight gets another try alone:
    // its bytes do not depend on which thread makes them.
    bool ok = true;
    for (uint32_t b = 0; b < job->block_count; b++) {
        Block *block = &job->blocks[b];
        if (!block->ok) {
            free(block->compressed);
            block->compressed = nullptr;
            compress_block(job, block, b + 1 == job->block_count);
        }
        ok = ok && block->ok;
    }
    return ok;
}

// Writes the pieces of the zlib stream as IDAT chunks of at most idat_limit bytes, a
// chunk ended early where a block ends.
struct IdatWriter {
    FILE *stream;
    uint8_t *buffer;
    size_t used;
    bool ok;
};

// Ends the chunk being filled, if it holds anything.
void idat_end_chunk(IdatWriter *w) {
    if (w->ok && w->used > 0) {
        w->ok = png_write_chunk(w->stream, "IDAT", w->buffer, static_cast<uint32_t>(w->used));
    }
    w->used = 0;
}

void idat_put(IdatWriter *w, const uint8_t *data, size_t size) {
    while (w->ok && size > 0) {
        size_t take = idat_limit - w->used < size ? idat_limit - w->used : size;
        memcpy(w->buffer + w->used, data, take);
        w->used += take;
        data += take;
        size -= take;
        if (w->used == idat_limit) {
            idat_end_chunk(w);
        }
    }
}

// Writing: the header, the blocks in one zlib stream (its header, the blocks, the
// Adler-32 of all filtered bytes) cut into IDAT chunks, and the end.
bool write_file(FILE *stream, const Job *job, uint32_t width, uint32_t height) {
    uLong adler = adler32(0, nullptr, 0);
    for (uint32_t b = 0; b < job->block_count; b++) {
        adler = adler32_combine(adler, job->blocks[b].adler,
                                static_cast<z_off_t>(job->blocks[b].raw_size));
    }
    // 8-bit RGB, deflate, adaptive filtering, no interlace.
    PngHeader header = {width, height, 8, 2, 0, 0, 0};
    IdatWriter idat = {stream, static_cast<uint8_t *>(malloc(idat_limit)), 0, false};
    idat.ok = idat.buffer != nullptr && png_write_start(stream, &header);
    static const uint8_t zlib_header[2] = {0x78, 0x01};
    idat_put(&idat, zlib_header, 2);
    for (uint32_t b = 0; b < job->block_count; b++) {
        idat_put(&idat, job->blocks[b].compressed, job->blocks[b].compressed_size);
        if (b + 1 < job->block_count) {
            idat_end_chunk(&idat); // the block's marker ends the chunk: see png_layout.h
        }
    }
    uint8_t trailer[4];
    put_be32(trailer, static_cast<uint32_t>(adler));
    idat_put(&idat, trailer, 4);
    idat_end_chunk(&idat);
    bool ok = idat.ok && png_write_chunk(stream, "IEND", nullptr, 0);
    free(idat.buffer);
    return ok;
}

} // namespace

bool write_png_rgb8_with(FILE *stream, const uint8_t *rgb, uint32_t width, uint32_t height,
                         const PngWriterOptions *options, PngCompressor *chosen) {
    uint64_t row_bytes = uint64_t{width} * 3;
    if (width == 0 || height == 0 || width > png_side_limit || height > png_side_limit) {
        return false;
    }
    uint8_t *zero_row = static_cast<uint8_t *>(calloc(row_bytes, 1));
    Picture picture = {rgb, row_bytes, height, zero_row};
    Job job;
    job.blocks = nullptr;
    bool ok = zero_row != nullptr && plan_blocks(&picture, &job, chosen);
    unsigned threads =
        options != nullptr && options->threads != 0 ? options->threads : machine_threads();
    ok = ok && compress_blocks(&job, threads) && write_file(stream, &job, width, height);
    for (uint32_t b = 0; job.blocks != nullptr && b < job.block_count; b++) {
        free(job.blocks[b].compressed);
    }
    free(job.blocks);
    free(zero_row);
    return ok;
}

bool write_png_rgb8(FILE *stream, const uint8_t *rgb, uint32_t width, uint32_t height) {
    return write_png_rgb8_with(stream, rgb, width, height, nullptr, nullptr);
}
