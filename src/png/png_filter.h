// The format's five row filters, both ways, for rows of 3-byte pixels: the writer's
// residuals and its choice among them, and the reader's reconstruction. Each road has a
// plain form beside the SSE2 one; both give the same bytes.
#pragma once

#include <cstdint>

// Filter bytes: 0 none, 1 Sub, 2 Up, 3 Average, 4 Paeth.
constexpr unsigned png_filter_count = 5;

// Residuals of the four predicting filters (Sub, Up, Average, Paeth, in that order) of
// the n bytes of row x under the row up (zeros above the first row).
void png_row_residuals(const uint8_t *x, const uint8_t *up, uint64_t n, uint8_t *const residual[4]);
void png_row_residuals_plain(const uint8_t *x, const uint8_t *up, uint64_t n,
                             uint8_t *const residual[4]);

// Sum of the residuals' magnitudes, bytes of 128 and more counted as negative.
uint64_t png_residual_sum(const uint8_t *r, uint64_t n);

// Filters row x into out (filter byte, then n residuals), choosing the filter with the
// smallest sum of magnitudes, ties to the lower filter number. scratch holds 4 * n bytes.
// With alone, only the filters that need no row above (none and Sub) are candidates: the
// row can then be reconstructed before the row above it is.
void png_filter_row(const uint8_t *x, const uint8_t *up, uint64_t n, uint8_t *out, uint8_t *scratch,
                    bool alone);

// True for a filter byte whose row is reconstructed without the row above.
inline bool png_filter_stands_alone(uint8_t filter) {
    return filter <= 1;
}

// Reconstructs the n bytes of a row from its filtered bytes in and the row up; false for
// a filter byte the format does not have.
bool png_unfilter_row(uint8_t filter, const uint8_t *in, const uint8_t *up, uint8_t *out,
                      uint64_t n);
// Reconstructs rows rows (2 or 4) that follow each other, all filtered with Average (3) or
// all with Paeth (4): row k's n filtered bytes at in + k * in_stride, made into
// out + k * n under the row before it (the first under up). Each row's pixels depend on
// the pixel before, so one row alone runs at the speed of that chain; rows side by side
// run their chains at once.
void png_unfilter_rows(uint8_t filter, const uint8_t *in, uint64_t in_stride, const uint8_t *up,
                       uint8_t *out, uint64_t n, unsigned rows);

bool png_unfilter_row_plain(uint8_t filter, const uint8_t *in, const uint8_t *up, uint8_t *out,
                            uint64_t n);
