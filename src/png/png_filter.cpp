#include "png_filter.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The Paeth predictor: of left (a), above (b) and above-left (c), the one nearest to
// a + b - c, ties to a, then b.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    int p = a + b - c;
    int pa = abs(p - a);
    int pb = abs(p - b);
    int pc = abs(p - c);
    if (pa <= pb && pa <= pc) {
        return a;
    }
    return pb <= pc ? b : c;
}

inline uint32_t magnitude(uint8_t v) {
    return v < 128 ? v : 256u - v;
}

// Residuals for bytes [from, to) of a row; a, b and c are the bytes left, above and
// above-left (0 outside the row).
void residuals_between(const uint8_t *x, const uint8_t *up, uint64_t from, uint64_t to,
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

// Reconstruction of bytes [from, n) of a row, the bytes before from already made.
bool unfilter_between(uint8_t filter, const uint8_t *in, const uint8_t *up, uint8_t *out,
                      uint64_t from, uint64_t n) {
    for (uint64_t i = from; i < n; i++) {
        uint8_t a = i >= 3 ? out[i - 3] : 0;
        uint8_t c = i >= 3 ? up[i - 3] : 0;
        uint8_t b = up[i];
        uint8_t prediction;
        switch (filter) {
        case 0:
            prediction = 0;
            break;
        case 1:
            prediction = a;
            break;
        case 2:
            prediction = b;
            break;
        case 3:
            prediction = static_cast<uint8_t>((a + b) >> 1);
            break;
        case 4:
            prediction = paeth(a, b, c);
            break;
        default:
            return false;
        }
        out[i] = static_cast<uint8_t>(in[i] + prediction);
    }
    return filter < png_filter_count;
}

#if defined(__SSE2__)
inline __m128i loadu(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void storeu(uint8_t *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Three bytes (one pixel) through four-byte loads and stores of the low three bytes; the
// loads stay inside the row as long as four bytes are left.
inline __m128i load4(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
}

// The pixel in the low three bytes, and one more byte that the next pixel, or the plain
// road after the last one, writes over: four bytes must be left in the row.
inline void store4(uint8_t *p, __m128i v) {
    uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    memcpy(p, &w, 4);
}

// floor((a + b) / 2) of each byte: the rounding average less the odd bit.
inline __m128i floor_average(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// The Paeth predictor on eight 16-bit lanes.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
    __m128i zero = _mm_setzero_si128();
    __m128i pa = _mm_sub_epi16(b, c); // p - a
    __m128i pb = _mm_sub_epi16(a, c); // p - b
    __m128i pc = _mm_add_epi16(pa, pb);
    pa = _mm_max_epi16(pa, _mm_sub_epi16(zero, pa));
    pb = _mm_max_epi16(pb, _mm_sub_epi16(zero, pb));
    pc = _mm_max_epi16(pc, _mm_sub_epi16(zero, pc));
    __m128i take_a = _mm_andnot_si128(
        _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)), _mm_set1_epi16(-1));
    __m128i take_b = _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), _mm_set1_epi16(-1));
    __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_b, b), _mm_andnot_si128(take_b, c));
    return _mm_or_si128(_mm_and_si128(take_a, a), _mm_andnot_si128(take_a, b_or_c));
}

// Up, sixteen bytes at a time; the bytes made.
uint64_t unfilter_up_sse2(const uint8_t *in, const uint8_t *up, uint8_t *out, uint64_t n) {
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        storeu(out + i, _mm_add_epi8(loadu(in + i), loadu(up + i)));
    }
    return i;
}

// Sub, a pixel at a time, four to a loop step where they fit (the step's own work is then
// shared by four); the bytes made.
uint64_t unfilter_sub_sse2(const uint8_t *in, uint8_t *out, uint64_t n) {
    uint64_t i = 0;
    __m128i a = _mm_setzero_si128();
    for (; i + 13 <= n; i += 12) {
#pragma GCC unroll 4
        for (uint64_t p = i; p < i + 12; p += 3) {
            a = _mm_add_epi8(load4(in + p), a);
            store4(out + p, a);
        }
    }
    for (; i + 4 <= n; i += 3) {
        a = _mm_add_epi8(load4(in + i), a);
        store4(out + i, a);
    }
    return i;
}

// Average, a pixel at a time; the bytes made. floor((a + b) / 2) is the complement of
// the rounding average of the complements, so the complement of each pixel made is
// carried: from one pixel to the next is then one average and one subtraction.
uint64_t unfilter_average_sse2(const uint8_t *in, const uint8_t *up, uint8_t *out, uint64_t n) {
    uint64_t i = 0;
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i not_a = ones; // the pixel before the row is zero
    for (; i + 4 <= n; i += 3) {
        __m128i not_b = _mm_xor_si128(load4(up + i), ones);
        not_a = _mm_sub_epi8(_mm_avg_epu8(not_a, not_b), load4(in + i));
        store4(out + i, _mm_xor_si128(not_a, ones));
    }
    return i;
}

// Paeth, a pixel at a time in 16-bit lanes; the bytes made.
uint64_t unfilter_paeth_sse2(const uint8_t *in, const uint8_t *up, uint8_t *out, uint64_t n) {
    uint64_t i = 0;
    __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;
    for (; i + 4 <= n; i += 3) {
        __m128i b = _mm_unpacklo_epi8(load4(up + i), zero);
        __m128i x = _mm_unpacklo_epi8(load4(in + i), zero);
        a = _mm_and_si128(_mm_add_epi16(x, paeth16(a, b, c)), _mm_set1_epi16(0xFF));
        store4(out + i, _mm_packus_epi16(a, a));
        c = b;
    }
    return i;
}
#endif

} // namespace

void png_row_residuals_plain(const uint8_t *x, const uint8_t *up, uint64_t n,
                             uint8_t *const residual[4]) {
    residuals_between(x, up, 0, n, residual);
}

void png_row_residuals(const uint8_t *x, const uint8_t *up, uint64_t n,
                       uint8_t *const residual[4]) {
    uint64_t i = n < 3 ? n : 3;
    residuals_between(x, up, 0, i, residual);
#if defined(__SSE2__)
    __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        __m128i vx = loadu(x + i);
        __m128i a = loadu(x + i - 3);
        __m128i b = loadu(up + i);
        __m128i c = loadu(up + i - 3);
        storeu(residual[0] + i, _mm_sub_epi8(vx, a));
        storeu(residual[1] + i, _mm_sub_epi8(vx, b));
        storeu(residual[2] + i, _mm_sub_epi8(vx, floor_average(a, b)));
        __m128i low = paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                              _mm_unpacklo_epi8(c, zero));
        __m128i high = paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                               _mm_unpackhi_epi8(c, zero));
        storeu(residual[3] + i, _mm_sub_epi8(vx, _mm_packus_epi16(low, high)));
    }
#endif
    residuals_between(x, up, i, n, residual);
}

uint64_t png_residual_sum(const uint8_t *r, uint64_t n) {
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

void png_filter_row(const uint8_t *x, const uint8_t *up, uint64_t n, uint8_t *out, uint8_t *scratch,
                    bool alone) {
    uint8_t *const residual[4] = {scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
    png_row_residuals(x, up, n, residual);
    const uint8_t *best_row = x;
    uint64_t best_sum = png_residual_sum(x, n);
    unsigned best = 0;
    for (unsigned f = 1; f < (alone ? 2 : png_filter_count); f++) {
        uint64_t sum = png_residual_sum(residual[f - 1], n);
        if (sum < best_sum) {
            best = f;
            best_sum = sum;
            best_row = residual[f - 1];
        }
    }
    out[0] = static_cast<uint8_t>(best);
    memcpy(out + 1, best_row, n);
}

namespace {

#if defined(__SSE2__)
// One Average pixel from the complements of the pixels left and above: its complement,
// the pixel stored at out.
inline __m128i average_pixel(__m128i not_a, __m128i not_b, const uint8_t *in, uint8_t *out) {
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i made = _mm_sub_epi8(_mm_avg_epu8(not_a, not_b), load4(in));
    store4(out, _mm_xor_si128(made, ones));
    return made;
}

// How a filter's pixels are carried from one to the next, for rows side by side: the
// pixel before a row, the pixel above as read from the row up, and one pixel made from
// those left, above and above-left.
struct AverageRoad { // the complements of the pixels, in bytes
    static __m128i none() {
        return _mm_set1_epi8(-1);
    }
    static __m128i above(const uint8_t *up) {
        return _mm_xor_si128(load4(up), _mm_set1_epi8(-1));
    }
    static __m128i pixel(__m128i left, __m128i above, __m128i, const uint8_t *in, uint8_t *out) {
        return average_pixel(left, above, in, out);
    }
};

struct PaethRoad { // the pixels, in 16-bit lanes
    static __m128i none() {
        return _mm_setzero_si128();
    }
    static __m128i above(const uint8_t *up) {
        return _mm_unpacklo_epi8(load4(up), _mm_setzero_si128());
    }
    static __m128i pixel(__m128i left, __m128i above, __m128i above_left, const uint8_t *in,
                         uint8_t *out) {
        __m128i x = _mm_unpacklo_epi8(load4(in), _mm_setzero_si128());
        __m128i made =
            _mm_and_si128(_mm_add_epi16(x, paeth16(left, above, above_left)), _mm_set1_epi16(0xFF));
        store4(out, _mm_packus_epi16(made, made));
        return made;
    }
};

// Rows rows of one filter side by side, row k a pixel behind row k - 1: the pixel above
// row k's is then the one row k - 1 made a step before, still held in a register. Each
// row's chain of pixels runs beside the others. The bytes made of each row, into made.
template <typename Road, unsigned rows>
void rows_side_by_side(const uint8_t *in, uint64_t in_stride, const uint8_t *up, uint8_t *out,
                       uint64_t n, uint64_t made[rows]) {
    __m128i left[rows], above_left[rows];
    for (unsigned k = 0; k < rows; k++) {
        left[k] = above_left[k] = Road::none(); // the pixels before each row
    }
    uint64_t p = 0; // the pixel of the first row
    for (; p + 1 < rows && p * 3 + 4 <= n; p++) {
        // The rows still starting: row k's pixel p - k for k up to p.
        __m128i above[rows];
        for (unsigned k = 0; k < rows; k++) {
            above[k] = left[k];
        }
        for (unsigned k = 0; k <= p; k++) {
            uint64_t x = (p - k) * 3;
            __m128i b = k == 0 ? Road::above(up + x) : above[k - 1];
            left[k] =
                Road::pixel(left[k], b, above_left[k], in + k * in_stride + x, out + k * n + x);
            above_left[k] = b;
        }
    }
    for (; p * 3 + 4 <= n; p++) {
        __m128i above[rows];
#pragma GCC unroll 4
        for (unsigned k = 0; k < rows; k++) {
            above[k] = left[k];
        }
#pragma GCC unroll 4
        for (unsigned k = 0; k < rows; k++) {
            uint64_t x = (p - k) * 3;
            __m128i b = k == 0 ? Road::above(up + x) : above[k - 1];
            left[k] =
                Road::pixel(left[k], b, above_left[k], in + k * in_stride + x, out + k * n + x);
            above_left[k] = b;
        }
    }
    for (unsigned k = 0; k < rows; k++) {
        made[k] = p > k ? (p - k) * 3 : 0;
    }
}
#endif

} // namespace

void png_unfilter_rows(uint8_t filter, const uint8_t *in, uint64_t in_stride, const uint8_t *up,
                       uint8_t *out, uint64_t n, unsigned rows) {
    uint64_t made[4] = {0, 0, 0, 0};
#if defined(__SSE2__)
    if (filter == 3 && rows == 4) {
        rows_side_by_side<AverageRoad, 4>(in, in_stride, up, out, n, made);
    } else if (filter == 3) {
        rows_side_by_side<AverageRoad, 2>(in, in_stride, up, out, n, made);
    } else if (rows == 4) {
        rows_side_by_side<PaethRoad, 4>(in, in_stride, up, out, n, made);
    } else {
        rows_side_by_side<PaethRoad, 2>(in, in_stride, up, out, n, made);
    }
#endif
    for (unsigned k = 0; k < rows; k++) {
        unfilter_between(filter, in + k * in_stride, k == 0 ? up : out + (k - 1) * n, out + k * n,
                         made[k], n);
    }
}

bool png_unfilter_row_plain(uint8_t filter, const uint8_t *in, const uint8_t *up, uint8_t *out,
                            uint64_t n) {
    return unfilter_between(filter, in, up, out, 0, n);
}

bool png_unfilter_row(uint8_t filter, const uint8_t *in, const uint8_t *up, uint8_t *out,
                      uint64_t n) {
    uint64_t made = 0;
    switch (filter) {
    case 0:
        memcpy(out, in, n);
        return true;
#if defined(__SSE2__)
    case 1:
        made = unfilter_sub_sse2(in, out, n);
        break;
    case 2:
        made = unfilter_up_sse2(in, up, out, n);
        break;
    case 3:
        made = unfilter_average_sse2(in, up, out, n);
        break;
    case 4:
        made = unfilter_paeth_sse2(in, up, out, n);
        break;
#endif
    default:
        break;
    }
    return unfilter_between(filter, in, up, out, made, n);
}
