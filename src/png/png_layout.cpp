#include "png_layout.h"

#include "processor.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

const uint8_t sync_marker[4] = {0, 0, 0xFF, 0xFF};

void note_marker(MarkerScan *scan, uint64_t end) {
    if (scan->count == scan->capacity) {
        // Room goes 64, 128 and so on up to png_max_markers; the doubling after that is refused. A
        // failed realloc leaves the old array valid, so ends is replaced only on success and the
        // offsets already kept survive an overflow.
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

uint32_t png_rows_per_block(uint64_t row_bytes) {
    // The added byte is the row's filter byte. Rows of 3000 bytes give 2097152 / 3001 = 698; a row
    // larger than the target gives 0, raised to 1.
    uint64_t rows = png_block_target_bytes / (row_bytes + 1);
    return static_cast<uint32_t>(rows == 0 ? 1 : rows);
}

uint32_t png_block_count(uint32_t height, uint32_t rows_per_block) {
    // Rounds up, so a short last block counts: 1500 rows at 698 make 3. The 64-bit sum cannot wrap
    // for a height near the 32-bit limit.
    return static_cast<uint32_t>((uint64_t{height} + rows_per_block - 1) / rows_per_block);
}

namespace {

const uint8_t *find_marker_plain(const uint8_t *from, const uint8_t *end) {
    const void *found = end - from >= 4 ? memmem(from, static_cast<size_t>(end - from), sync_marker,
                                                 sizeof sync_marker)
                                        : nullptr;
    return static_cast<const uint8_t *>(found);
}

// The vector roads look at two bytes of each place, a 00 and the FF three bytes after
// it, and confirm the two between only where both match: in compressed bytes that is
// about one place in 65536.
inline const uint8_t *confirm_places(const uint8_t *from, uint64_t places) {
    // Clears the lowest set bit each turn, so places are tried in ascending order and the first
    // marker wins: bits 2 and 4 set try from + 2, then from + 4.
    for (; places != 0; places &= places - 1) {
        const uint8_t *at = from + __builtin_ctzll(places);
        if (at[1] == 0 && at[2] == 0xFF) {
            return at;
        }
    }
    return nullptr;
}

#if defined(__SSE2__)
// Sixteen places at a time.
const uint8_t *find_marker_sse2(const uint8_t *from, const uint8_t *end) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(-1);
    // Sixteen places need 19 bytes, since the second load starts three bytes on and ends at from +
    // 18.
    for (; end - from >= 19; from += 16) {
        __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        __m128i fourth = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 3));
        int places = _mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(first, zero), _mm_cmpeq_epi8(fourth, ones)));
        if (places != 0) {
            if (const uint8_t *at = confirm_places(from, static_cast<unsigned>(places))) {
                return at;
            }
        }
    }
    return find_marker_plain(from, end);
}

// Sixty-four places at a time.
__attribute__((target("avx2"))) const uint8_t *find_marker_avx2(const uint8_t *from,
                                                                const uint8_t *end) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi8(-1);
    for (; end - from >= 67; from += 64) {
        const __m256i *p = reinterpret_cast<const __m256i *>(from);
        const __m256i *q = reinterpret_cast<const __m256i *>(from + 3);
        __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(p), zero),
                                       _mm256_cmpeq_epi8(_mm256_loadu_si256(q), ones));
        __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(p + 1), zero),
                                        _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 1), ones));
        __m256i any = _mm256_or_si256(low, high);
        if (!_mm256_testz_si256(any, any)) {
            // Without the casts to uint32_t, a low mask with its top bit set would be
            // sign-extended and fill the upper 32 places with false candidates.
            uint64_t places = uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(low))} |
                              uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(high))} << 32;
            if (const uint8_t *at = confirm_places(from, places)) {
                return at;
            }
        }
    }
    return find_marker_sse2(from, end);
}
#endif

} // namespace

bool png_marker_road_runs(MarkerRoad road) {
#if defined(__SSE2__)
    return road != MARKER_AVX2 || processor_has_avx2();
#else
    return road == MARKER_PLAIN;
#endif
}

// Does not check the processor: ask png_marker_road_runs before passing MARKER_AVX2.
const uint8_t *png_find_marker_on(MarkerRoad road, const uint8_t *from, const uint8_t *end) {
#if defined(__SSE2__)
    if (road == MARKER_AVX2) {
        return find_marker_avx2(from, end);
    }
    if (road == MARKER_SSE2) {
        return find_marker_sse2(from, end);
    }
#endif
    (void)road;
    return find_marker_plain(from, end);
}

const uint8_t *png_find_marker(const uint8_t *from, const uint8_t *end) {
    // Asked each time: the C library's finding is a load, cheaper than a guarded static.
    const MarkerRoad road = png_marker_road_runs(MARKER_AVX2)   ? MARKER_AVX2
                            : png_marker_road_runs(MARKER_SSE2) ? MARKER_SSE2
                                                                : MARKER_PLAIN;
    return png_find_marker_on(road, from, end);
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
            // joined[i] lies at stream offset stream_at - 3 + i, and the marker ends four bytes
            // later. With stream_at 100 and i = 1, it begins at 98 and ends at 102.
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
    // A piece shorter than three bytes keeps some of the older ones: after one byte, last holds
    // the previous two and the new one.
    memcpy(scan->last, joined + head, 3);
    scan->stream_at += size;
}

void scan_chunk_end(MarkerScan *scan, uint64_t chunk_length, const uint8_t *tail, size_t size) {
    // The three stream bytes before the tail, then the tail: a chunk shorter than four
    // bytes ends a marker begun in the chunks before.
    uint8_t joined[7];
    memcpy(joined, scan->last, 3);
    memcpy(joined + 3, tail, size);
    scan->stream_at += chunk_length;
    // Compares the last four of the 3 + size joined bytes. An empty tail is skipped, as the index
    // would fall before the array; size must not exceed 4, or joined overflows.
    if (size > 0 && memcmp(joined + size - 1, sync_marker, 4) == 0) {
        note_marker(scan, scan->stream_at);
    }
    memcpy(scan->last, joined + size, 3);
}
