/*
 * Works out how a picture's rows are cut into blocks and finds the sync markers in its zlib
 * stream. The stream goes through scan_markers piece by piece and in order, as the MarkerScan
 * carries the offset and the last three bytes from one call to the next. The offsets it collects
 * count from the start of the stream, not of a piece.
 */
#include "png_layout.h"

#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

const uint8_t sync_marker[4] = {0, 0, 0xFF, 0xFF};

// When the list cannot grow, the ends noted so far stay valid and owned by the scan, but overflow
// marks the list as incomplete.
void note_marker(MarkerScan *scan, uint64_t end) {
    if (scan->count == scan->capacity) {
        uint32_t grown = scan->capacity == 0 ? 64 : scan->capacity * 2;
        uint64_t *more =
            grown <= png_max_markers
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

// Each row counts one byte more for its filter type. A row wider than the target still gets a
// block, so png_block_count never divides by zero.
uint32_t png_rows_per_block(uint64_t row_bytes) {
    uint64_t rows = png_block_target_bytes / (row_bytes + 1);
    return static_cast<uint32_t>(rows == 0 ? 1 : rows);
}

uint32_t png_block_count(uint32_t height, uint32_t rows_per_block) {
    return static_cast<uint32_t>((uint64_t{height} + rows_per_block - 1) / rows_per_block);
}

unsigned machine_threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    // The affinity call fails where the kernel's mask is larger than cpu_set_t.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1u : static_cast<unsigned>(online);
}

const uint8_t *png_find_marker(const uint8_t *from, const uint8_t *end) {
#if defined(__SSE2__)
    // Sixteen places at a time: the bytes at each place and the three after it.
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(-1);
    // The load at from + 3 reads up to from + 18, hence 19 bytes.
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
    const void *found = end - from >= 4 ? memmem(from, static_cast<size_t>(end - from), sync_marker,
                                                 sizeof sync_marker)
                                        : nullptr;
    return static_cast<const uint8_t *>(found);
}

void scan_markers(void *context, const uint8_t *data, size_t size) {
    MarkerScan *scan = static_cast<MarkerScan *>(context);
    // Markers that begin in the last three bytes before this piece.
    uint8_t joined[6];
    size_t head = size < 3 ? size : 3;
    memcpy(joined, scan->last, 3);
    memcpy(joined + 3, data, head);
    for (size_t i = 0; i < 3 && i + 4 <= 3 + head; i++) {
        if (memcmp(joined + i, sync_marker, 4) == 0) {
            // Byte i of joined lies at stream_at - 3 + i, so a marker there ends four further on:
            // with i = 2, at stream_at + 3.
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
    // A one-byte piece keeps two of the older bytes, so a marker spread over several tiny pieces
    // is still found.
    memcpy(scan->last, joined + head, 3);
    scan->stream_at += size;
}
