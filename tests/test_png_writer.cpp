// The PNG writer: any picture reads back exactly, with libpng and with the image library,
// and the file does not depend on the number of threads.
#include "files.h"
#include "png_chunk.h"
#include "png_deflate.h"
#include "png_layout.h"
#include "png_writer.h"
#include "support.h"

#include <IL/il.h>
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <tuple>
#include <zlib.h>

namespace {

// Tests the PNG writer by encoding generated pictures and checking the resulting bytes. The
// picture tests pass through a pair of helpers: one writes a picture to a temporary file and
// returns its bytes, the other decodes those bytes with two independent readers and compares the
// pixels. Further helpers walk the chunk list and inflate single deflate pieces, so the container
// layout and the block coder are checked apart from whole pictures. The remaining tests cover
// write errors and the side limit.
struct Chunk {
    std::string type;
    uint32_t length;
};

// Walks the chunks after the 8-byte signature. A chunk takes 12 bytes besides its data: 4 for the
// big-endian length, 4 for the type and 4 for the CRC. An IHDR with 13 data bytes at offset 8
// therefore puts the next chunk at 8 + 12 + 13 = 33. CRCs are skipped, not checked.
std::vector<Chunk> chunks_of(const Bytes &png) {
    std::vector<Chunk> chunks;
    for (size_t p = 8; p + 12 <= png.size();) {
        uint32_t length =
            static_cast<uint32_t>(png[p] << 24 | png[p + 1] << 16 | png[p + 2] << 8 | png[p + 3]);
        chunks.push_back({std::string(png.begin() + static_cast<long>(p + 4),
                                      png.begin() + static_cast<long>(p + 8)),
                          length});
        p += 12 + length;
    }
    return chunks;
}

// Returns the finished file as bytes, so callers can compare two runs directly. A non-null chosen
// receives the compressor the writer picked.
Bytes written(const Rgb &picture, unsigned threads, PngCompressor *chosen = nullptr) {
    std::string dir = make_temp_dir();
    std::string file = dir + "/w.png";
    FILE *stream = fopen(file.c_str(), "wb");
    PngWriterOptions options = {threads};
    EXPECT_TRUE(write_png_rgb8_with(stream, picture.pixels.data(), picture.width, picture.height,
                                    &options, chosen));
    // Closing flushes the stdio buffer; reading the file before this could miss its tail.
    fclose(stream);
    Bytes bytes = read_file(file);
    remove_tree(dir);
    return bytes;
}

// Decodes the bytes with libpng and with the image library; both must give picture.
void expect_reads_back(const Bytes &png, const Rgb &picture, const std::string &what) {
    std::string dir = make_temp_dir();
    write_file(dir + "/r.png", png);
    Rgb with_libpng, with_library;
    // A failed ASSERT returns from this helper alone, and the calling test goes on, so what names
    // the picture in the message.
    ASSERT_TRUE(read_png_with_libpng(dir + "/r.png", &with_libpng)) << what;
    ASSERT_TRUE(read_with_library(dir + "/r.png", &with_library)) << what;
    EXPECT_EQ(with_libpng.width, picture.width) << what;
    EXPECT_EQ(with_libpng.height, picture.height) << what;
    EXPECT_TRUE(with_libpng.pixels == picture.pixels) << what;
    EXPECT_TRUE(with_library.pixels == picture.pixels) << what;
    remove_tree(dir);
}

struct Shape {
    uint32_t width, height;
    bool noisy;
};

TEST(PngWriter, SmallAndOddPicturesReadBackForAnyThreadCount) {
    const Shape shapes[] = {
        {1, 1, true},    {1, 7, true},    {7, 1, false},     {13, 5, true},      {333, 3, false},
        {5000, 3, true}, {2, 1500, true}, {701, 1001, true}, {1201, 900, false},
    };
    for (const Shape &s : shapes) {
        Rgb picture =
            s.noisy ? noisy_rgb(s.width, s.height, s.width) : smooth_rgb(s.width, s.height);
        std::string what = std::to_string(s.width) + "x" + std::to_string(s.height);
        // The one-thread file is the reference. It is decoded once; the other thread counts need
        // just a byte comparison, since equal bytes decode to the same picture.
        Bytes one = written(picture, 1);
        expect_reads_back(one, picture, what);
        EXPECT_TRUE(written(picture, 2) == one) << what;
        EXPECT_TRUE(written(picture, 8) == one) << what;
    }
}

TEST(PngWriter, FileHoldsOnlyHeaderDataAndEndInChunksOfAtMostOneMebibyte) {
    Rgb picture = noisy_rgb(1500, 1000, 3); // 4.5 MB of rows: several blocks and chunks
    Bytes png = written(picture, 0);
    std::vector<Chunk> chunks = chunks_of(png);
    // Four is IHDR, IEND and at least two IDAT chunks, so the picture is known to be split.
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    for (size_t i = 1; i + 1 < chunks.size(); i++) {
        EXPECT_EQ(chunks[i].type, "IDAT");
        EXPECT_LE(chunks[i].length, 1u << 20);
    }
    // 8-bit, colour type 2, deflate, adaptive filtering, no interlace.
    EXPECT_EQ(Bytes(png.begin() + 24, png.begin() + 29), (Bytes{8, 2, 0, 0, 0}));
    expect_reads_back(png, picture, "1500x1000");
    // Each block's marker ends an IDAT chunk, where the reader looks for it first.
    Bytes stream;
    // Offsets in the joined IDAT data at which a chunk ended, to be matched against the marker
    // positions.
    std::vector<size_t> chunk_ends;
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = be32(png.data() + at);
        if (memcmp(png.data() + at + 4, "IDAT", 4) == 0) {
            stream.insert(stream.end(), png.begin() + static_cast<long>(at + 8),
                          png.begin() + static_cast<long>(at + 8 + length));
            chunk_ends.push_back(stream.size());
        }
        // Widened to 64 bits so that a length near the 32-bit limit cannot wrap the sum and move
        // the walk backwards.
        at += 12 + uint64_t{length};
    }
    // The length 0 and its complement 0xFFFF of an empty stored block, which a deflate sync flush
    // leaves at a byte boundary.
    const uint8_t marker[4] = {0, 0, 0xFF, 0xFF};
    size_t markers = 0;
    // Searches the joined data, so a marker split between two chunks is still found, and then
    // fails the check because its end is not a chunk end.
    for (auto at = stream.begin();
         (at = std::search(at, stream.end(), marker, marker + 4)) != stream.end(); at++) {
        size_t end = static_cast<size_t>(at - stream.begin()) + 4;
        EXPECT_TRUE(std::find(chunk_ends.begin(), chunk_ends.end(), end) != chunk_ends.end())
            << "a marker ending at " << end;
        markers++;
    }
    // The last block closes the stream instead of ending on a marker, hence one marker fewer than
    // blocks. A row has 1500 * 3 = 4500 pixel bytes.
    EXPECT_EQ(markers + 1, png_block_count(1000, png_rows_per_block(1500 * 3)));
}

TEST(PngWriter, CompressorFollowsThePicture) {
    // Noise tiles repeat 192 bytes apart: only a full search finds them. A noisy photo
    // gains little from it and keeps the fast compressor.
    Rgb tile = noisy_rgb(64, 64, 4);
    Rgb tiled;
    tiled.width = 640;
    tiled.height = 640;
    for (uint32_t y = 0; y < 640; y++) {
        for (uint32_t x = 0; x < 640; x++) {
            const uint8_t *p = &tile.pixels[((y % 64) * 64 + x % 64) * 3];
            tiled.pixels.insert(tiled.pixels.end(), p, p + 3);
        }
    }
    Rgb photo = photo_rgb(640, 640);
    // A clean gradient's rows repeat for long: the fast coder shrinks its blocks 50 times,
    // a coder that searches further twice as much again.
    Rgb gradient = gradient_rgb(4000, 3000);
    gradient.height = 400; // its top, where each row of green lasts a dozen rows
    gradient.pixels.resize(uint64_t{4000} * 400 * 3);
    PngCompressor chosen = PNG_FAST;
    for (auto [picture, expected, what] : {std::tuple{&tiled, PNG_DENSE, "tiled"},
                                           {&photo, PNG_FAST, "photo"},
                                           {&gradient, PNG_DENSE, "gradient"}}) {
        Bytes one = written(*picture, 1, &chosen);
        EXPECT_EQ(chosen, expected) << what;
        expect_reads_back(one, *picture, what);
        EXPECT_TRUE(written(*picture, 3) == one) << what;
    }
}

// Raw inflate of a piece the fast coder made, alone: its bytes, and whether it ended with
// the final block (else it must end on the sync flush's marker).
bool inflate_piece(const Bytes &piece, uint64_t size, Bytes *out, bool *final) {
    z_stream z;
    memset(&z, 0, sizeof z);
    // Negative window bits select raw deflate, without zlib header or checksum, with a 32 KiB
    // window.
    if (inflateInit2(&z, -15) != Z_OK) {
        return false;
    }
    // The spare byte exposes a piece that yields too much: the output then has size + 1 bytes and
    // differs from the input.
    out->assign(size + 1, 0);
    z.next_in = const_cast<uint8_t *>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    z.next_out = out->data();
    z.avail_out = static_cast<uInt>(out->size());
    int result = inflate(&z, Z_SYNC_FLUSH);
    out->resize(z.total_out);
    // Input left over, such as bytes after a final block, makes the piece fail.
    bool whole = z.avail_in == 0;
    inflateEnd(&z);
    *final = result == Z_STREAM_END;
    return whole && (result == Z_OK || result == Z_STREAM_END);
}

TEST(PngWriter, FastCoderGivesZlibItsBytesBack) {
    struct Case {
        const char *what;
        Bytes data;
        uint64_t stride;
    };
    std::vector<Case> cases;
    Bytes random = random_bytes(840000, 9); // its pieces are stored
    cases.push_back({"random bytes", random, 2101});
    cases.push_back({"one byte", Bytes{7}, 4});
    // A deflate match covers at most 258 bytes, so this run needs many in a row.
    cases.push_back({"runs longer than a match, across pieces", Bytes(300000, 0), 3001});
    Bytes pixels;
    for (uint32_t i = 0; i < 200000; i++) {
        const uint8_t pixel[3] = {static_cast<uint8_t>(i % 5), 40, static_cast<uint8_t>(i / 997)};
        pixels.insert(pixels.end(), pixel, pixel + 3);
    }
    cases.push_back({"pixels that repeat", pixels, 601});
    Bytes rows;
    Bytes row = noisy_rgb(100, 1, 3).pixels;
    for (int k = 0; k < 300; k++) {
        rows.insert(rows.end(), row.begin(), row.end());
        // Flips the lowest bit of one byte among the row's last 100: k = 0 changes byte 299 of the
        // 300, k = 99 byte 200. Rows stay nearly equal to the one above without being identical.
        rows[rows.size() - 1 - static_cast<size_t>(k % 100)] ^= 1;
    }
    cases.push_back({"rows like the row above", rows, 300});
    // A stride of 40000 exceeds deflate's 32768-byte window, so the row above cannot be a match
    // source.
    cases.push_back({"a row above past the window", Bytes(100000, 3), 40000});
    for (const Case &c : cases) {
        for (bool last : {false, true}) {
            std::string what = std::string(c.what) + (last ? ", last" : "");
            Bytes piece(png_deflate_bound(c.data.size()));
            uint64_t made = 0;
            ASSERT_TRUE(png_deflate_block(c.data.data(), c.data.size(), c.stride, last,
                                          piece.data(), &made))
                << what;
            ASSERT_LE(made, piece.size()) << what;
            // Drops the unused part of the bound; its zeros would otherwise count as unread input
            // or hide the marker.
            piece.resize(made);
            Bytes back;
            bool final = false;
            ASSERT_TRUE(inflate_piece(piece, c.data.size(), &back, &final)) << what;
            EXPECT_TRUE(back == c.data) << what;
            EXPECT_EQ(final, last) << what;
            if (!last) {
                EXPECT_TRUE(Bytes(piece.end() - 4, piece.end()) == (Bytes{0, 0, 0xFF, 0xFF}))
                    << what;
            }
        }
    }
    // Empty input is refused, so callers must pass at least one byte.
    uint64_t made = 0;
    EXPECT_FALSE(png_deflate_block(random.data(), 0, 4, true, random.data(), &made));
}

TEST(PngWriter, WriteFailureIsReported) {
    FILE *full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // Without buffering, the device's "no space" error reaches the writer during the call, not
    // first at fclose.
    setvbuf(full, nullptr, _IONBF, 0);
    Rgb picture = noisy_rgb(64, 64, 1);
    EXPECT_FALSE(write_png_rgb8(full, picture.pixels.data(), 64, 64));
    fclose(full);
}

TEST(PngWriter, SidesStayWithinWhatTheLibraryReads) {
    // The longest side the library reads back is written; one pixel more is refused.
    Rgb line = noisy_rgb(1000000, 1, 2);
    expect_reads_back(written(line, 2), line, "1,000,000 x 1");
    // This sink accepts any data, so a false result comes from the size check and not from a
    // failed write.
    FILE *sink = fopen("/dev/null", "wb");
    // One buffer serves both shapes, as 1000001 x 1 and 1 x 1000001 need the same 3,000,003 bytes.
    Bytes longer(1000001 * 3, 0);
    EXPECT_FALSE(write_png_rgb8(sink, longer.data(), 1000001, 1));
    EXPECT_FALSE(write_png_rgb8(sink, longer.data(), 1, 1000001));
    fclose(sink);
}

} // namespace
