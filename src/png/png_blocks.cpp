#include "png_blocks.h"

#include "crew.h"
#include "inflater.h"
#include "png_chunk.h"
#include "png_filter.h"

#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <sys/mman.h>

// One block inflated on a thread of its own: its compressed bytes in, its rows out. A
// block whose first row needs no row above is unfiltered into the image there too.
struct BlockJob {
    const PngStream *stream;
    const PngBlocks *blocks;
    uint8_t *image;
    uint32_t block;
    uint8_t *compressed;
    uint64_t compressed_capacity; // without the inflater's slack past it
    Inflater *inflater;
    uint8_t *raw;
    uint64_t raw_size;
    uint32_t adler;
    bool ok;
    bool unfiltered; // its rows are in the image
};

namespace {

// What the block jobs may hold at once, their rows and compressed bytes: rows wider than
// a block cost threads, down to one.
const uint64_t job_memory_budget = uint64_t{64} << 20;

uint64_t block_rows(const PngBlocks *blocks, uint32_t height, uint32_t block) {
    uint64_t first = uint64_t{block} * blocks->rows_per_block;
    uint64_t left = height - first;
    return left < blocks->rows_per_block ? left : blocks->rows_per_block;
}

// A job's buffer, in large pages where the system gives them on request: a block's first
// touch of its 2 MiB of rows in 4 KiB pages cost about 2 ms here, on each thread. The
// part past the last whole large page (a slack of some bytes) stays in small pages: a
// large one would cost 2 MiB a buffer for them.
uint8_t *job_buffer(uint64_t size) {
    const uint64_t large_page = uint64_t{2} << 20;
    uint64_t rounded = (size + large_page - 1) / large_page * large_page;
    void *buffer = nullptr;
    if (rounded < size || posix_memalign(&buffer, large_page, rounded) != 0) {
        return nullptr;
    }
    uint64_t whole = size / large_page * large_page;
    if (whole > 0) {
        madvise(buffer, whole, MADV_HUGEPAGE);
    }
    if (rounded > whole) {
        madvise(static_cast<uint8_t *>(buffer) + whole, rounded - whole, MADV_NOHUGEPAGE);
    }
    return static_cast<uint8_t *>(buffer);
}

// A block but the last ends on a sync flush: a final empty stored block closes it. The
// piece before it must end exactly where its last block ends, and hold no final block,
// for the blocks to read as the whole stream reads: the closing's header must be the
// final one, at the piece's last bit.
const uint8_t block_closing[5] = {0x01, 0x00, 0x00, 0xFF, 0xFF};

// Makes the block's rows in the image from its inflated bytes.
bool unfilter_block(const BlockJob *job) {
    const PngStream *stream = job->stream;
    uint64_t stride = stream->row_bytes + 1;
    uint32_t first = job->block * job->blocks->rows_per_block;
    return make_rows(stream, job->image, first, job->raw, job->raw_size / stride);
}

void inflate_block(BlockJob *job) {
    const PngStream *stream = job->stream;
    const PngBlocks *blocks = job->blocks;
    job->ok = false;
    job->unfiltered = false;
    uint32_t k = job->block;
    bool last = k + 1 == blocks->block_count;
    uint64_t size = blocks->start[k + 1] - blocks->start[k];
    uint64_t needed = size + (last ? 0 : sizeof block_closing);
    job->raw_size = block_rows(blocks, stream->height, k) * (stream->row_bytes + 1);
    if (job->raw == nullptr || job->inflater == nullptr || needed > job->compressed_capacity ||
        !read_stream(stream, blocks->start[k], size, job->compressed)) {
        return;
    }
    if (!last) {
        memcpy(job->compressed + size, block_closing, sizeof block_closing);
    }
    uint64_t used_in = 0, made = 0, final_at = 0;
    bool ok = inflater_run(job->inflater, job->compressed, needed, job->raw, job->raw_size,
                           &used_in, &made, &final_at) &&
              used_in == needed && made == job->raw_size && (last || final_at == size * 8);
    if (ok) {
        job->adler = libdeflate_adler32(1, job->raw, job->raw_size);
    }
    // The rows of a block that starts without the row above do not wait for the blocks
    // before it.
    if (ok && png_filter_stands_alone(job->raw[0])) {
        ok = unfilter_block(job);
        job->unfiltered = true;
    }
    job->ok = ok;
}

void inflate_job(void *jobs, uint32_t item, unsigned) {
    inflate_block(static_cast<BlockJob *>(jobs) + item);
}

// The threads that inflate blocks at once, within the budget; counted once a picture.
unsigned job_threads(PngBlocks *blocks, const PngStream *stream) {
    if (blocks->threads == 0) {
        unsigned threads = crew_size();
        uint64_t job_bytes = 2 * uint64_t{blocks->rows_per_block} * (stream->row_bytes + 1);
        uint64_t fit = job_memory_budget / job_bytes;
        blocks->threads = fit == 0 ? 1 : fit < threads ? static_cast<unsigned>(fit) : threads;
    }
    return blocks->threads;
}

void block_made(PngBlocks *blocks, const PngStream *stream, uint32_t adler, uint64_t raw_size) {
    blocks->adler = static_cast<uint32_t>(
        adler32_combine(blocks->adler, adler, static_cast<z_off_t>(raw_size)));
    blocks->done++;
    uint64_t rows = uint64_t{blocks->done} * blocks->rows_per_block;
    blocks->rows_done = static_cast<uint32_t>(rows < stream->height ? rows : stream->height);
}

// Sets up the jobs for the batch of blocks from blocks->done on; the jobs' memory comes
// from this thread (see crew_run). The batch's size.
uint32_t set_up_batch(PngBlocks *blocks, const PngStream *stream, uint8_t *image, uint32_t end) {
    unsigned threads = job_threads(blocks, stream);
    BlockJob *jobs = blocks->jobs;
    uint64_t raw_capacity = uint64_t{blocks->rows_per_block} * (stream->row_bytes + 1);
    uint32_t batch = end - blocks->done < threads ? end - blocks->done : threads;
    for (uint32_t j = 0; j < batch; j++) {
        BlockJob *job = &jobs[j];
        job->stream = stream;
        job->blocks = blocks;
        job->image = image;
        job->block = blocks->done + j;
        if (job->raw == nullptr) {
            job->raw = job_buffer(raw_capacity + inflater_output_slack);
        }
        if (job->inflater == nullptr) {
            job->inflater = inflater_new();
        }
        uint64_t needed =
            blocks->start[job->block + 1] - blocks->start[job->block] + sizeof block_closing;
        if (needed > job->compressed_capacity) {
            free(job->compressed);
            job->compressed = job_buffer(needed + inflater_input_slack);
            job->compressed_capacity = job->compressed != nullptr ? needed : 0;
        }
    }
    return batch;
}

// Takes the batch's blocks in order once the jobs are done: a block whose first row
// needs the block before is unfiltered here, once that one is made.
bool batch_done(PngBlocks *blocks, const PngStream *stream, uint32_t batch) {
    bool ok = true;
    for (uint32_t j = 0; j < batch; j++) {
        BlockJob *job = &blocks->jobs[j];
        ok = ok && job->ok;
        if (ok && !job->unfiltered) {
            ok = unfilter_block(job);
        }
        if (ok) {
            block_made(blocks, stream, job->adler, job->raw_size);
        }
    }
    return ok;
}

// Ends the batch begun ahead, if there is one.
bool ahead_done(PngBlocks *blocks, const PngStream *stream) {
    if (blocks->ahead == 0) {
        return true;
    }
    crew_end();
    uint32_t batch = blocks->ahead;
    blocks->ahead = 0;
    return batch_done(blocks, stream, batch);
}

// Begins the next batch of the blocks expected, to run while the caller works on the
// rows it has.
void begin_ahead(PngBlocks *blocks, const PngStream *stream, uint8_t *image) {
    if (blocks->ahead > 0 || blocks->part.active || blocks->jobs == nullptr ||
        blocks->done >= blocks->expected) {
        return;
    }
    blocks->ahead = set_up_batch(blocks, stream, image, blocks->expected);
    crew_begin(blocks->ahead, inflate_job, blocks->jobs);
}

// Makes whole blocks up to (not including) block need, a batch of blocks inflated at a
// time on the crew, each unfiltered on its thread where it stands alone.
bool whole_blocks(PngBlocks *blocks, const PngStream *stream, uint8_t *image, uint32_t need) {
    if (blocks->jobs == nullptr) {
        blocks->jobs = static_cast<BlockJob *>(calloc(png_max_threads, sizeof(BlockJob)));
        if (blocks->jobs == nullptr) {
            return false;
        }
    }
    bool ok = true;
    while (ok && blocks->done < need) {
        uint32_t batch = set_up_batch(blocks, stream, image, need);
        crew_run(batch, inflate_job, blocks->jobs);
        ok = batch_done(blocks, stream, batch);
    }
    return ok;
}

// The next piece of the block begun as a stream of its own.
struct PartFeed {
    PngBlocks *blocks;
    const PngStream *stream;
};

bool feed_part(void *context, z_stream *z) {
    PngBlocks *blocks = static_cast<PartFeed *>(context)->blocks;
    uint64_t start = blocks->start[blocks->part_block];
    uint64_t left = blocks->start[blocks->part_block + 1] - start - blocks->part_in;
    uint64_t take = left < stream_read_piece ? left : stream_read_piece;
    if (take == 0 || !read_stream(static_cast<PartFeed *>(context)->stream, start + blocks->part_in,
                                  take, blocks->part_input)) {
        return false;
    }
    blocks->part_in += take;
    z->next_in = blocks->part_input;
    z->avail_in = static_cast<uInt>(take);
    return true;
}

void drop_part(PngBlocks *blocks) {
    row_inflater_end(&blocks->part);
}

// Makes the first rows_wanted rows of a block by inflating it as a stream of its own,
// where only its first rows are asked for: a whole block would be inflated for nothing.
bool part_of_block(PngBlocks *blocks, const PngStream *stream, uint8_t *image, uint32_t block,
                   uint64_t rows_wanted) {
    if (!blocks->part.active) {
        if (blocks->part_input == nullptr) {
            blocks->part_input = static_cast<uint8_t *>(malloc(stream_read_piece));
        }
        if (blocks->part_input == nullptr ||
            !row_inflater_start(&blocks->part, stream->row_bytes, -15)) {
            return false;
        }
        blocks->part_block = block;
        blocks->part_in = 0;
        blocks->part_rows = 0;
        blocks->part_adler = 1;
    }
    uint64_t stride = stream->row_bytes + 1;
    uint32_t first = block * blocks->rows_per_block;
    PartFeed feed = {blocks, stream};
    while (blocks->part_rows < rows_wanted) {
        if (!next_filtered_row(&blocks->part, stream->row_bytes, feed_part, &feed) ||
            !make_row(stream, image, first + blocks->part_rows, blocks->part.filtered)) {
            return false;
        }
        blocks->part_adler = libdeflate_adler32(blocks->part_adler, blocks->part.filtered, stride);
        blocks->part_rows++;
        blocks->rows_done = first + blocks->part_rows;
    }
    uint64_t rows = block_rows(blocks, stream->height, block);
    if (blocks->part_rows == rows) {
        block_made(blocks, stream, blocks->part_adler, rows * stride);
        drop_part(blocks);
    }
    return true;
}

} // namespace

bool png_blocks_recognise(PngBlocks *blocks, const PngStream *stream, const MarkerScan *scan) {
    memset(blocks, 0, sizeof *blocks);
    blocks->adler = 1;
    blocks->rows_per_block = png_rows_per_block(stream->row_bytes);
    blocks->block_count = png_block_count(stream->height, blocks->rows_per_block);
    if (!stream->plain_header || scan->overflow || scan->count + 1 != blocks->block_count) {
        return false;
    }
    blocks->start =
        static_cast<uint64_t *>(malloc((uint64_t{blocks->block_count} + 1) * sizeof(uint64_t)));
    if (blocks->start == nullptr) {
        return false;
    }
    blocks->start[0] = 2;
    for (uint32_t k = 0; k + 1 < blocks->block_count; k++) {
        blocks->start[k + 1] = scan->ends[k];
    }
    blocks->start[blocks->block_count] = stream->size - 4;
    for (uint32_t k = 0; k < blocks->block_count; k++) {
        if (blocks->start[k + 1] <= blocks->start[k]) {
            png_blocks_release(blocks);
            return false;
        }
    }
    return true;
}

bool png_blocks_rows(PngBlocks *blocks, const PngStream *stream, uint8_t *image, uint32_t row_end) {
    uint32_t last = (row_end - 1) / blocks->rows_per_block; // the block of the last row
    uint64_t last_end =
        uint64_t{last} * blocks->rows_per_block + block_rows(blocks, stream->height, last);
    uint32_t whole_until = row_end == last_end ? last + 1 : last;
    bool ok = ahead_done(blocks, stream);
    if (ok && blocks->done < whole_until) {
        drop_part(blocks); // a block begun as a stream is made whole with the others
        blocks->rows_done = blocks->done * blocks->rows_per_block;
        ok = whole_blocks(blocks, stream, image, whole_until);
    }
    if (ok && blocks->rows_done < row_end) {
        ok = part_of_block(blocks, stream, image, last,
                           row_end - uint64_t{last} * blocks->rows_per_block);
    }
    if (ok && blocks->done == blocks->block_count) {
        uint8_t trailer[4];
        ok = read_stream(stream, stream->size - 4, 4, trailer) && be32(trailer) == blocks->adler;
    }
    if (ok) {
        begin_ahead(blocks, stream, image);
    }
    return ok;
}

void png_blocks_expect(PngBlocks *blocks, const PngStream *stream, uint32_t row_end) {
    uint32_t whole = row_end / blocks->rows_per_block;
    blocks->expected = row_end >= stream->height ? blocks->block_count : whole;
}

uint32_t png_blocks_batch_end(PngBlocks *blocks, const PngStream *stream, uint32_t row_end) {
    uint64_t batch = uint64_t{blocks->rows_per_block} * job_threads(blocks, stream);
    uint64_t end = (row_end + batch - 1) / batch * batch;
    return static_cast<uint32_t>(end < stream->height ? end : stream->height);
}

void png_blocks_release(PngBlocks *blocks) {
    if (blocks->ahead > 0) {
        crew_end(); // no helper may still write into the jobs' buffers or the image
    }
    drop_part(blocks);
    free(blocks->part_input);
    free(blocks->start);
    if (blocks->jobs != nullptr) {
        for (unsigned j = 0; j < png_max_threads; j++) {
            free(blocks->jobs[j].compressed);
            inflater_free(blocks->jobs[j].inflater);
            free(blocks->jobs[j].raw);
        }
        free(blocks->jobs);
    }
    memset(blocks, 0, sizeof *blocks);
}
