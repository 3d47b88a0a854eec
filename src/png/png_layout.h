// The block layout this tool's PNG writer makes and its reader recognises: the filtered
// rows cut into blocks of about png_block_target_bytes that each stand alone in the zlib
// stream (no match reaches into the block before) and end with a sync flush, whose
// marker 00 00 FF FF shows the reader where each begins. The IDAT chunk that holds a
// block's marker ends with it, so that the reader finds the blocks at the chunks' ends
// without searching the stream (files written before that are searched). Change it
// here, for both.
#pragma once

#include "crew.h"

#include <cstddef>
#include <cstdint>

constexpr uint64_t png_block_target_bytes = uint64_t{2} << 20; // filtered bytes a block
constexpr unsigned png_max_threads = crew_max_threads; // that compress or inflate blocks at once

// Rows a block holds for rows of row_bytes (the filter byte not counted): at least one.
uint32_t png_rows_per_block(uint64_t row_bytes);

uint32_t png_block_count(uint32_t height, uint32_t rows_per_block);

// The first sync-flush marker that begins at or after from and ends by end; null when
// there is none. On the fastest road this processor runs.
const uint8_t *png_find_marker(const uint8_t *from, const uint8_t *end);

// The search's roads, each to give what the plain one gives: AVX2 (chosen at run time),
// SSE2, and a plain search that the others end with.
enum MarkerRoad { MARKER_PLAIN, MARKER_SSE2, MARKER_AVX2 };
bool png_marker_road_runs(MarkerRoad road);
const uint8_t *png_find_marker_on(MarkerRoad road, const uint8_t *from, const uint8_t *end);

// Where a zlib stream, handed over piece by piece, holds the marker: the stream offsets
// just after each, up to png_max_markers of them.
struct MarkerScan {
    uint64_t stream_at = 0; // stream bytes seen
    uint8_t last[3] = {1, 1, 1};
    uint64_t *ends = nullptr; // malloc'd; the caller frees it
    uint32_t count = 0, capacity = 0;
    bool overflow = false; // more markers than kept, or no memory for them
};

constexpr uint32_t png_max_markers = 1u << 20;

// Scans the next piece of the stream (a callback for a chunk walk's IDAT data).
void scan_markers(void *scan, const uint8_t *data, size_t size);

// The same at the IDAT chunks' ends only: handed each chunk's length and its last bytes
// (up to four), in stream order, keeps the offsets of the chunk ends that a marker ends.
void scan_chunk_end(MarkerScan *scan, uint64_t chunk_length, const uint8_t *tail, size_t size);
