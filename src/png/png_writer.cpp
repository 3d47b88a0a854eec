#include "png_writer.h"

#include "image_limits.h"
#include "inflater.h"
#include "png_chunk.h"
#include "png_deflate.h"
#include "png_filter.h"
#include "png_layout.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libdeflate.h>
#include <pthread.h>
#include <zlib.h>

namespace {

const size_t idat_limit = size_t{1} << 20; // bytes of zlib stream per IDAT chunk
const size_t thread_stack_bytes = size_t{256} << 10;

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

// A thread's coders, made once and kept for its blocks: a quick probe of whether matches
// pay, the dense coder, and the inflater that turns the dense coder's final block into
// one a stream goes on after.
struct Coders {
    libdeflate_compressor *probe;
    libdeflate_compressor *dense;
    libdeflate_compressor *tight; // made when a block first needs it
    Inflater *inflater;
    // Buffers for a block, kept from block to block: its filtered rows, and the dense
    // stream inflated again.
    uint8_t *filtered, *check;
};

void coders_free(Coders *c) {
    if (c->probe != nullptr) {
        libdeflate_free_compressor(c->probe);
    }
    if (c->dense != nullptr) {
        libdeflate_free_compressor(c->dense);
    }
    if (c->tight != nullptr) {
        libdeflate_free_compressor(c->tight);
    }
    inflater_free(c->inflater);
    free(c->filtered);
    free(c->check);
}

// The blocks of one picture; each thread takes the next block.
struct Job {
    const Picture *picture;
    Block *blocks;
    uint32_t block_count;
    bool ends_picture; // its last block is the picture's last
    std::atomic<uint32_t> next;
    std::atomic<uint32_t> dense_blocks;
    // Processor time in the filters and the coders, summed over the threads, when timed.
    bool timed;
    std::atomic<uint64_t> filter_ns, code_ns;
};

uint64_t clock_ns() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

const int probe_level = 1;
const int dense_level = 6;
const uint64_t probe_bytes = 32768;

// True when a coder that searches for matches would make the block smaller than the fast
// coder does by enough to pay for its time: the probe, on a piece of the block's middle,
// beats the fast coder on the same piece by 3 %. Measured on photographs, their JPEG
// forms, smooth rows and a grown carrier's: where the probe wins by 3 to 10 % on a piece,
// the dense coder wins by 15 to 35 % on the block; on noisy rows the probe loses.
bool matches_pay(Coders *coders, const uint8_t *filtered, uint64_t size, uint64_t stride,
                 uint8_t *scratch, uint64_t scratch_size) {
    uint64_t piece = size < probe_bytes ? size : probe_bytes;
    const uint8_t *from = filtered + (size - piece) / 2;
    uint64_t fast = 0;
    if (scratch_size < png_deflate_bound(piece) ||
        !png_deflate_block(from, piece, stride, true, scratch, &fast)) {
        return false;
    }
    size_t probed = libdeflate_deflate_compress(coders->probe, from, piece, scratch, scratch_size);
    return probed != 0 && probed * 100 < fast * 97;
}

// The dense coder's stream for the block, made a piece a stream goes on after: its final
// block's header bit cleared and, where it is not the last, an empty stored block after
// it (the sync flush's marker 00 00 FF FF). The inflater finds where the final block
// begins and ends; it also checks the stream gives the rows back. 0 when it does not.
uint64_t dense_block(Coders *coders, libdeflate_compressor *coder, const uint8_t *filtered,
                     uint64_t size, bool last, uint8_t *out, uint64_t capacity, uint8_t *check) {
    size_t made = libdeflate_deflate_compress(coder, filtered, size, out,
                                              capacity - inflater_input_slack - 5);
    if (made == 0) {
        return 0;
    }
    memset(out + made, 0, inflater_input_slack);
    uint64_t used = 0, inflated = 0, final_at = 0, end_at = 0;
    if (!inflater_run(coders->inflater, out, made, check, size, &used, &inflated, &final_at,
                      &end_at) ||
        used != made || inflated != size || memcmp(check, filtered, size) != 0) {
        return 0;
    }
    if (last) {
        return made;
    }
    out[final_at / 8] = static_cast<uint8_t>(out[final_at / 8] & ~(1u << (final_at % 8)));
    unsigned spare = (8 - end_at % 8) % 8; // bits after the last block, all zero
    if (spare > 0) {
        out[made - 1] = static_cast<uint8_t>(out[made - 1] & ((1u << (8 - spare)) - 1));
    }
    // The stored block's three header bits (zero) fit in the spare bits, or begin a byte.
    if (spare < 3) {
        out[made++] = 0;
    }
    static const uint8_t marker[4] = {0x00, 0x00, 0xFF, 0xFF};
    memcpy(out + made, marker, 4);
    return made + 4;
}

const uint64_t tight_ratio = 32;
const int tight_level = 7;

// The check buffer, for the largest block; false without memory.
bool check_buffer(Coders *coders, uint64_t largest) {
    if (coders->check == nullptr) {
        coders->check = static_cast<uint8_t *>(malloc(largest + inflater_output_slack));
    }
    return coders->check != nullptr;
}

// The tight coder's stream for the block in place of coded's *made bytes, where it is
// smaller; returns the buffer the block's stream is in.
uint8_t *tighter(Job *job, Coders *coders, const uint8_t *filtered, uint64_t raw_size, bool last,
                 uint64_t capacity, uint8_t *coded, uint64_t *made) {
    if (coders->tight == nullptr) {
        coders->tight = libdeflate_alloc_compressor(tight_level);
    }
    uint8_t *other = static_cast<uint8_t *>(malloc(capacity));
    uint64_t tight = other != nullptr && coders->tight != nullptr
                         ? dense_block(coders, coders->tight, filtered, raw_size, last, other,
                                       capacity, coders->check)
                         : 0;
    if (tight == 0 || tight >= *made) {
        free(other);
        return coded;
    }
    job->dense_blocks += 1;
    free(coded);
    *made = tight;
    return other;
}

// Every block stands alone (no match reaches the block before), so that a reader can
// inflate the blocks apart and at the same time. The fast coder codes each; where matches
// pay, the dense coder instead.
void compress_block(Job *job, Coders *coders, Block *block, bool last) {
    const Picture *p = job->picture;
    uint64_t stride = p->row_bytes + 1;
    uint64_t raw_size = block->rows * stride;
    // Sized for the largest block, so that the buffers serve every block of the picture.
    uint64_t largest = uint64_t{png_rows_per_block(p->row_bytes)} * stride;
    uint64_t capacity = png_deflate_bound(largest) + inflater_input_slack + 8;
    if (coders->filtered == nullptr) {
        coders->filtered = static_cast<uint8_t *>(malloc(largest));
    }
    uint8_t *filtered = coders->filtered;
    uint8_t *coded = static_cast<uint8_t *>(malloc(capacity));
    uint64_t started = job->timed ? clock_ns() : 0;
    bool ok = filtered != nullptr && coded != nullptr &&
              filter_rows(p, block->first_row, block->rows, filtered, true);
    uint64_t filtered_at = job->timed ? clock_ns() : 0;
    uint64_t made = 0;
    bool coders_ready =
        coders->probe != nullptr && coders->dense != nullptr && coders->inflater != nullptr;
    // The probe works in the block's own buffer before the block's stream is made there.
    if (ok && coders_ready && matches_pay(coders, filtered, raw_size, stride, coded, capacity) &&
        check_buffer(coders, largest)) {
        made = dense_block(coders, coders->dense, filtered, raw_size, last, coded, capacity,
                           coders->check);
        job->dense_blocks += made != 0;
    }
    if (ok && made == 0) {
        ok = png_deflate_block(filtered, raw_size, stride, last, coded, &made);
        // Rows that repeat for long, as in a clean gradient, make a block the fast coder
        // already shrinks 32 times: a coder that searches further halves it, and costs
        // little there, its matches long.
        if (ok && coders_ready && made * tight_ratio < raw_size && check_buffer(coders, largest)) {
            coded = tighter(job, coders, filtered, raw_size, last, capacity, coded, &made);
        }
    }
    if (ok) {
        block->raw_size = raw_size;
        block->adler = libdeflate_adler32(1, filtered, raw_size);
        block->compressed = coded;
        block->compressed_size = made;
        coded = nullptr;
    }
    block->ok = ok;
    free(coded);
    if (job->timed) {
        job->filter_ns += filtered_at - started;
        job->code_ns += clock_ns() - filtered_at;
    }
}

Coders coders_new() {
    Coders c = {libdeflate_alloc_compressor(probe_level),
                libdeflate_alloc_compressor(dense_level),
                nullptr,
                inflater_new(),
                nullptr,
                nullptr};
    return c;
}

bool is_last(const Job *job, uint32_t index) {
    return job->ends_picture && index + 1 == job->block_count;
}

void *compress_on_thread(void *context) {
    Job *job = static_cast<Job *>(context);
    Coders coders = coders_new();
    for (;;) {
        uint32_t index = job->next.fetch_add(1);
        if (index >= job->block_count) {
            break;
        }
        compress_block(job, &coders, &job->blocks[index], is_last(job, index));
    }
    coders_free(&coders);
    return nullptr;
}

// Planning: the blocks of the writer's layout. False without memory.
bool plan_blocks(const Picture *picture, bool ends_picture, Job *job) {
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
    job->ends_picture = ends_picture;
    job->next = 0;
    job->dense_blocks = 0;
    job->timed = false;
    job->filter_ns = 0;
    job->code_ns = 0;
    return true;
}

// Compressing: every block, on up to threads threads; true when every block is made.
bool compress_blocks(Job *job, unsigned threads) {
    threads = threads > png_max_threads ? png_max_threads : threads;
    threads = threads > job->block_count ? job->block_count : threads;
    // The threads need little stack; under an address-space limit fewer of them start.
    pthread_attr_t attributes;
    bool have_attributes = pthread_attr_init(&attributes) == 0;
    if (have_attributes) {
        pthread_attr_setstacksize(&attributes, thread_stack_bytes);
    }
    pthread_t threads_started[png_max_threads];
    unsigned started = 0;
    for (unsigned t = 1; t < threads; t++) {
        if (pthread_create(&threads_started[started], have_attributes ? &attributes : nullptr,
                           compress_on_thread, job) == 0) {
            started++;
        }
    }
    compress_on_thread(job);
    for (unsigned t = 0; t < started; t++) {
        pthread_join(threads_started[t], nullptr);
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
            Coders coders = coders_new();
            compress_block(job, &coders, block, is_last(job, b));
            coders_free(&coders);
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

} // namespace

// A picture being written: its header is out, its rows come a band at a time, and each
// band's blocks are written as IDAT chunks once compressed.
struct PngRowWriter {
    uint32_t width, height;
    uint64_t row_bytes;
    uint32_t rows_per_block;
    uint32_t rows_done;
    unsigned threads;
    uint8_t *zero_row;
    IdatWriter idat;
    uLong adler; // of the filtered bytes written so far
    uint32_t dense_blocks;
    PngWriterTimes *times;
};

PngRowWriter *png_writer_start(FILE *stream, uint32_t width, uint32_t height,
                               const PngWriterOptions *options) {
    if (width == 0 || height == 0 || width > png_side_limit || height > png_side_limit) {
        return nullptr;
    }
    PngRowWriter *w = static_cast<PngRowWriter *>(calloc(1, sizeof(PngRowWriter)));
    if (w == nullptr) {
        return nullptr;
    }
    w->width = width;
    w->height = height;
    w->row_bytes = uint64_t{width} * 3;
    w->rows_per_block = png_rows_per_block(w->row_bytes);
    unsigned threads =
        options != nullptr && options->threads != 0 ? options->threads : machine_threads();
    w->threads = threads > png_max_threads ? png_max_threads : threads;
    w->times = options != nullptr ? options->times : nullptr;
    w->zero_row = static_cast<uint8_t *>(calloc(w->row_bytes, 1));
    w->adler = adler32(0, nullptr, 0);
    w->idat = {stream, static_cast<uint8_t *>(malloc(idat_limit)), 0, false};
    // 8-bit RGB, deflate, adaptive filtering, no interlace.
    PngHeader header = {width, height, 8, 2, 0, 0, 0};
    w->idat.ok =
        w->zero_row != nullptr && w->idat.buffer != nullptr && png_write_start(stream, &header);
    static const uint8_t zlib_header[2] = {0x78, 0x01};
    idat_put(&w->idat, zlib_header, 2);
    if (!w->idat.ok) {
        png_writer_free(w);
        return nullptr;
    }
    return w;
}

uint32_t png_writer_band_rows(const PngRowWriter *w) {
    uint64_t blocks = w->threads > 4 ? w->threads : 4;
    uint64_t rows = blocks * w->rows_per_block;
    return static_cast<uint32_t>(rows < w->height ? rows : w->height);
}

bool png_writer_put(PngRowWriter *w, const uint8_t *rows, uint32_t count) {
    uint32_t left = w->height - w->rows_done;
    bool ends = count == left;
    // Whole blocks, or the picture's end: each block stands alone.
    if (!w->idat.ok || count == 0 || count > left || (!ends && count % w->rows_per_block != 0)) {
        return false;
    }
    Picture picture = {rows, w->row_bytes, count, w->zero_row};
    Job job;
    job.blocks = nullptr;
    bool ok = plan_blocks(&picture, ends, &job);
    job.timed = ok && w->times != nullptr;
    ok = ok && compress_blocks(&job, w->threads);
    if (job.timed) {
        w->times->filter += static_cast<double>(job.filter_ns.load()) / 1e9;
        w->times->code += static_cast<double>(job.code_ns.load()) / 1e9;
    }
    for (uint32_t b = 0; ok && b < job.block_count; b++) {
        const Block *block = &job.blocks[b];
        w->adler = adler32_combine(w->adler, block->adler, static_cast<z_off_t>(block->raw_size));
        idat_put(&w->idat, block->compressed, block->compressed_size);
        if (!is_last(&job, b)) {
            idat_end_chunk(&w->idat); // the block's marker ends the chunk: see png_layout.h
        }
    }
    w->dense_blocks += job.blocks != nullptr ? job.dense_blocks.load() : 0;
    for (uint32_t b = 0; job.blocks != nullptr && b < job.block_count; b++) {
        free(job.blocks[b].compressed);
    }
    free(job.blocks);
    w->rows_done += count;
    w->idat.ok = w->idat.ok && ok;
    return w->idat.ok;
}

bool png_writer_finish(PngRowWriter *w, PngCompressor *chosen) {
    bool ok = w->idat.ok && w->rows_done == w->height;
    if (ok) {
        uint8_t trailer[4];
        put_be32(trailer, static_cast<uint32_t>(w->adler));
        idat_put(&w->idat, trailer, 4);
        idat_end_chunk(&w->idat);
        ok = w->idat.ok && png_write_chunk(w->idat.stream, "IEND", nullptr, 0);
    }
    if (chosen != nullptr) {
        *chosen = w->dense_blocks > 0 ? PNG_DENSE : PNG_FAST;
    }
    png_writer_free(w);
    return ok;
}

void png_writer_free(PngRowWriter *w) {
    if (w != nullptr) {
        free(w->idat.buffer);
        free(w->zero_row);
        free(w);
    }
}

bool write_png_rgb8_with(FILE *stream, const uint8_t *rgb, uint32_t width, uint32_t height,
                         const PngWriterOptions *options, PngCompressor *chosen) {
    PngRowWriter *w = png_writer_start(stream, width, height, options);
    if (w == nullptr) {
        return false;
    }
    uint32_t band = png_writer_band_rows(w);
    for (uint32_t y = 0; y < height; y += band) {
        uint32_t count = height - y < band ? height - y : band;
        if (!png_writer_put(w, rgb + y * w->row_bytes, count)) {
            break;
        }
    }
    return png_writer_finish(w, chosen);
}

bool write_png_rgb8(FILE *stream, const uint8_t *rgb, uint32_t width, uint32_t height) {
    return write_png_rgb8_with(stream, rgb, width, height, nullptr, nullptr);
}
