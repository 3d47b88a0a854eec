// The row filters both ways: the fast roads against the plain ones, and every filter's
// residuals reconstructed to the row they came from, over rows of every small width.
#include "png_filter.h"
#include "support.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

struct Rows {
    Bytes x, up;
};

// Random rows, and rows of extremes where averages and predictors round and wrap.
Rows rows_for(size_t n, uint32_t seed) {
    Rows r = {random_bytes(n, seed), random_bytes(n, seed + 1)};
    if (seed % 3 == 1) {
        for (size_t i = 0; i < n; i++) {
            r.x[i] = r.x[i] & 1 ? 255 : 0;
            r.up[i] = r.up[i] & 2 ? 255 : 1;
        }
    }
    return r;
}

// Widths 1 to 17 pixels, then wider ones.
std::vector<size_t> row_widths() {
    std::vector<size_t> widths;
    for (size_t w = 1; w <= 17; w++) {
        widths.push_back(w);
    }
    widths.insert(widths.end(), {64, 341, 1001});
    return widths;
}

uint64_t plain_sum(const Bytes &r) {
    uint64_t sum = 0;
    for (uint8_t v : r) {
        sum += v < 128 ? v : 256u - v;
    }
    return sum;
}

TEST(PngFilter, EveryFilterRoadAgreesAndReconstructsItsRow) {
    // Widths 1 to 17 pixels take every tail of the 16-byte and pixel-wide loops; wider
    // rows their middles.
    for (size_t w : row_widths()) {
        size_t n = w * 3;
        for (uint32_t seed = 0; seed < 6; seed++) {
            Rows r = rows_for(n, static_cast<uint32_t>(w * 16 + seed));
            Bytes fast[4], plain[4];
            uint8_t *fast_rows[4], *plain_rows[4];
            for (int f = 0; f < 4; f++) {
                fast[f].assign(n, 0xAA);
                plain[f].assign(n, 0x55);
                fast_rows[f] = fast[f].data();
                plain_rows[f] = plain[f].data();
            }
            png_row_residuals(r.x.data(), r.up.data(), n, fast_rows);
            png_row_residuals_plain(r.x.data(), r.up.data(), n, plain_rows);
            for (unsigned f = 0; f < png_filter_count; f++) {
                SCOPED_TRACE(testing::Message()
                             << "width " << w << ", seed " << seed << ", filter " << f);
                const Bytes &residual = f == 0 ? r.x : fast[f - 1];
                if (f > 0) {
                    ASSERT_EQ(fast[f - 1], plain[f - 1]);
                }
                EXPECT_EQ(png_residual_sum(residual.data(), n), plain_sum(residual));
                Bytes back(n, 0x11), back_plain(n, 0x22);
                ASSERT_TRUE(png_unfilter_row(static_cast<uint8_t>(f), residual.data(), r.up.data(),
                                             back.data(), n));
                ASSERT_TRUE(png_unfilter_row_plain(static_cast<uint8_t>(f), residual.data(),
                                                   r.up.data(), back_plain.data(), n));
                EXPECT_EQ(back, r.x);
                EXPECT_EQ(back_plain, r.x);
                // Any filtered bytes at all: both reconstructions alike.
                Bytes noise = random_bytes(n, seed + 99), a(n), b(n);
                png_unfilter_row(static_cast<uint8_t>(f), noise.data(), r.up.data(), a.data(), n);
                png_unfilter_row_plain(static_cast<uint8_t>(f), noise.data(), r.up.data(), b.data(),
                                       n);
                EXPECT_EQ(a, b);
            }
        }
    }
}

TEST(PngFilter, AverageAndPaethRowsSideBySideMakeWhatRowsInTurnMake) {
    // Two and four rows, of widths 1 to 17 pixels (the side-by-side road's starts, short
    // rows and every tail) and wider; their filtered bytes a filter byte apart, the rows
    // made one after the other in a buffer of exactly their size, as in the image.
    for (uint8_t filter : {uint8_t{3}, uint8_t{4}}) {
        for (unsigned rows : {2u, 4u}) {
            for (size_t w : row_widths()) {
                size_t n = w * 3;
                for (uint32_t seed = 0; seed < 6; seed++) {
                    SCOPED_TRACE(testing::Message() << "filter " << int{filter} << ", " << rows
                                                    << " rows, width " << w << ", seed " << seed);
                    Rows first = rows_for(n, static_cast<uint32_t>(w * 16 + seed));
                    Bytes in =
                        random_bytes(rows * (n + 1), static_cast<uint32_t>(w * 16 + seed + 7));
                    std::copy(first.x.begin(), first.x.end(), in.begin());
                    Bytes side_by_side(rows * n, 0xAA), in_turn(rows * n, 0x55);
                    png_unfilter_rows(filter, in.data(), n + 1, first.up.data(),
                                      side_by_side.data(), n, rows);
                    for (unsigned k = 0; k < rows; k++) {
                        const uint8_t *up = k == 0 ? first.up.data() : in_turn.data() + (k - 1) * n;
                        ASSERT_TRUE(png_unfilter_row_plain(filter, in.data() + k * (n + 1), up,
                                                           in_turn.data() + k * n, n));
                    }
                    EXPECT_EQ(side_by_side, in_turn);
                }
            }
        }
    }
}

TEST(PngFilter, RowTakesTheSmallestSumTiesToTheLowerFilter) {
    for (size_t w : {1, 5, 16, 333}) {
        size_t n = w * 3;
        for (uint32_t seed = 0; seed < 8; seed++) {
            Rows r = rows_for(n, static_cast<uint32_t>(w + seed * 1000));
            if (seed == 7) {
                r.x = r.up; // Up leaves zeros; a tie with nothing else
            }
            Bytes residual[4];
            uint8_t *rows[4];
            for (int f = 0; f < 4; f++) {
                residual[f].resize(n);
                rows[f] = residual[f].data();
            }
            png_row_residuals_plain(r.x.data(), r.up.data(), n, rows);
            unsigned best = 0;
            uint64_t best_sum = plain_sum(r.x);
            for (unsigned f = 1; f < png_filter_count; f++) {
                if (plain_sum(residual[f - 1]) < best_sum) {
                    best = f;
                    best_sum = plain_sum(residual[f - 1]);
                }
            }
            Bytes out(n + 1), scratch(4 * n);
            png_filter_row(r.x.data(), r.up.data(), n, out.data(), scratch.data(), false);
            EXPECT_EQ(out[0], best) << "width " << w << ", seed " << seed;
            Bytes back(n);
            ASSERT_TRUE(png_unfilter_row(out[0], out.data() + 1, r.up.data(), back.data(), n));
            EXPECT_EQ(back, r.x) << "width " << w << ", seed " << seed;
        }
    }
}

TEST(PngFilter, UnknownFilterBytesAreRefusedByBothRoads) {
    Rows r = rows_for(48, 7);
    Bytes out(48);
    for (unsigned f = png_filter_count; f < 256; f++) {
        EXPECT_FALSE(
            png_unfilter_row(static_cast<uint8_t>(f), r.x.data(), r.up.data(), out.data(), 48))
            << f;
        EXPECT_FALSE(png_unfilter_row_plain(static_cast<uint8_t>(f), r.x.data(), r.up.data(),
                                            out.data(), 48))
            << f;
    }
}

} // namespace
