// The rows of a stream in this tool's block layout, block by block: the blocks asked for
// whole are inflated on several threads at once and unfiltered in order; where only the
// first rows of a block are asked for, that block is inflated as a stream of its own.
#pragma once

#include "png_layout.h"
#include "png_stream.h"

#include <cstdint>

struct BlockJob;

struct PngBlocks {
    uint32_t rows_per_block;
    uint32_t block_count;
    uint64_t *start; // block_count + 1 stream offsets, the last the end of the deflate data
    uint32_t adler;  // of the blocks made so far, in order
    uint32_t done;   // blocks made whole
    uint32_t rows_done;
    BlockJob *jobs;    // one a thread, kept for the next rows asked for
    unsigned threads;  // how many jobs run at once; 0 until counted
    uint32_t expected; // blocks that will be asked for whole: the next batch is begun ahead
    uint32_t ahead;    // blocks of the batch begun ahead, still running; 0 when none
    // The block begun as a stream of its own, when only its first rows were asked for.
    RowInflater part;
    uint32_t part_block;
    uint64_t part_in; // its compressed bytes fed so far
    uint32_t part_rows;
    uint32_t part_adler;
    uint8_t *part_input;
};

// True when the stream shows the layout: a plain zlib header (stream->plain_header), one
// marker in scan at the end of every block but the last, blocks of the writer's row count. blocks
// then holds it; release it with png_blocks_release.
bool png_blocks_recognise(PngBlocks *blocks, const PngStream *stream, const MarkerScan *scan);

// Makes the rows from blocks->rows_done up to (not including) row_end into image, and
// checks the stream's Adler-32 once the last block is made. False on any mismatch: the
// caller then reads the stream as one.
bool png_blocks_rows(PngBlocks *blocks, const PngStream *stream, uint8_t *image, uint32_t row_end);

// Says that the rows up to row_end will be asked for: once the rows asked for are made,
// the next batch of whole blocks within them is inflated while the caller works.
void png_blocks_expect(PngBlocks *blocks, const PngStream *stream, uint32_t row_end);

// Where a request for the rows up to row_end is best ended: at the end of the batch of
// blocks inflated at once.
uint32_t png_blocks_batch_end(PngBlocks *blocks, const PngStream *stream, uint32_t row_end);

void png_blocks_release(PngBlocks *blocks);
