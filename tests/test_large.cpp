// A large payload: a 64 MiB file into a 1 x 1 carrier and back, with peak memory.
#include "png_writer.h"
#include "support.h"

#include <IL/il.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

namespace {

class Large : public TempDirTest {};

// The decoder runs in its own folder `out`, so the `big.bin` it writes cannot fall on the original
// beside the carrier. Without that folder the last comparison could read the input file itself and
// prove nothing.
TEST_F(Large, LargeFileIntoADotAndBack) {
    write_fixture(path("dot.png"), Fixture::png_rgb, asymmetric_rgb(1, 1));
    Bytes hidden = random_bytes(64 << 20, 10);
    write_file(path("big.bin"), hidden);
    RunResult e = run_vesker({"big.bin", "dot.png"}, "\n", dir);
    ASSERT_EQ(e.status, 0) << e.out;
    Rgb grown;
    ASSERT_TRUE(read_png_with_libpng(path("dot.vesker.png"), &grown));
    mkdir(path("out").c_str(), 0755);
    RunResult d = run_vesker({"../dot.vesker.png"}, "\n", path("out"));
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_TRUE(read_file(path("out/big.bin")) == hidden);
    // The sizes and peaks are only reported, in the test's XML properties and on stdout; no limit
    // is checked here. Dividing KiB by 1024 rounds down to whole MiB.
    RecordProperty("grown_size", std::to_string(grown.width) + "x" + std::to_string(grown.height));
    RecordProperty("encode_peak_mib", std::to_string(e.peak_kib / 1024));
    RecordProperty("decode_peak_mib", std::to_string(d.peak_kib / 1024));
    printf("grown to %u x %u; peak memory: encode %ld MiB, decode %ld MiB\n", grown.width,
           grown.height, e.peak_kib / 1024, d.peak_kib / 1024);
}

// The benchmark's finished pictures: the own writer's file reads back to the same pixels
// as the library's and is at most 5 % larger.
TEST_F(Large, OwnWriterBesideTheLibrarysSave) {
    Rgb photo = photo_rgb(4000, 3000);
    Rgb smooth = smooth_rgb(4000, 3000);
    Rgb grown;
    // A flat carrier with every colour byte in use: 6700 x 6700 x 3 = 134,670,000 bytes, each 0x78
    // to 0x7B with two random low bits. It is the largest of the three pictures, so its noise is
    // long enough for the other two as well.
    grown.width = grown.height = 6700;
    grown.pixels.assign(uint64_t{6700} * 6700 * 3, 0);
    Bytes noise = random_bytes(grown.pixels.size(), 11);
    for (size_t i = 0; i < grown.pixels.size(); i++) {
        grown.pixels[i] = static_cast<uint8_t>(0x78 | (noise[i] & 3));
    }
    // Two low bits per colour byte make four colour bytes carry one hidden byte, so 4 << 20 of
    // them hold 1 MiB. The mask 0xFC keeps the upper six bits; the remaining 36,000,000 -
    // 4,194,304 bytes of each picture stay as they were.
    for (size_t i = 0; i < (4u << 20); i++) { // 1 MiB hidden in the first colour bytes
        photo.pixels[i] = static_cast<uint8_t>((photo.pixels[i] & 0xFC) | (noise[i] & 3));
        smooth.pixels[i] = static_cast<uint8_t>((smooth.pixels[i] & 0xFC) | (noise[i] & 3));
    }
    // DevIL has to be initialised before any other call to it.
    ilInit();
    struct Case {
        const char *name;
        Rgb *picture;
    };
    for (Case c : {Case{"photo", &photo}, Case{"smooth", &smooth}, Case{"grown", &grown}}) {
        std::string own = path(std::string(c.name) + "-own.png");
        FILE *stream = fopen(own.c_str(), "wb");
        ASSERT_TRUE(
            write_png_rgb8(stream, c.picture->pixels.data(), c.picture->width, c.picture->height));
        // Closing flushes what stdio still buffers; the read-back and the `stat` below need the
        // whole file on disk.
        fclose(stream);
        std::string library = path(std::string(c.name) + "-library.png");
        ILuint image;
        ilGenImages(1, &image);
        ilBindImage(image);
        ilTexImage(c.picture->width, c.picture->height, 1, 3, IL_RGB, IL_UNSIGNED_BYTE,
                   c.picture->pixels.data());
        // The buffer has its top row first, while `ilTexImage` labels a new image as bottom row
        // first. This call changes the label without moving rows; without it the library would
        // save the picture upside down and its pixel comparison below would fail.
        ilRegisterOrigin(IL_ORIGIN_UPPER_LEFT);
        ASSERT_TRUE(ilSave(IL_PNG, library.c_str()));
        ilDeleteImages(1, &image);
        Rgb from_own, from_library;
        ASSERT_TRUE(read_png_with_libpng(own, &from_own));
        ASSERT_TRUE(read_png_with_libpng(library, &from_library));
        EXPECT_TRUE(from_own.pixels == c.picture->pixels) << c.name;
        EXPECT_TRUE(from_library.pixels == c.picture->pixels) << c.name;
        struct stat own_info, library_info;
        stat(own.c_str(), &own_info);
        stat(library.c_str(), &library_info);
        // Own size over library size, so 1.05 lets the own file have 1,050,000 bytes where the
        // library's has 1,000,000.
        double ratio =
            static_cast<double>(own_info.st_size) / static_cast<double>(library_info.st_size);
        printf("%s: own %lld bytes, library %lld bytes, ratio %.3f\n", c.name,
               static_cast<long long>(own_info.st_size),
               static_cast<long long>(library_info.st_size), ratio);
        EXPECT_LE(ratio, 1.05) << c.name;
        remove(own.c_str());
        remove(library.c_str());
    }
}

// A small file declaring a huge picture whose payload fills every row: the memory of its
// decode does not grow with the picture (the rows would be 432 MB). The run's peak counts
// the pages of this process at the fork, so the test holds little before it starts.
TEST_F(Large, DecodeMemoryDoesNotGrowWithThePicture) {
    const uint32_t side = 12000;
    const std::string name = "z.bin";
    // Four colour bytes carry one payload byte: 12000 x 12000 x 3 / 4 = 108,000,000. Eight bytes
    // and the five of the name come off, leaving a file of 107,999,987 bytes that ends with the
    // last row.
    uint32_t file_length = static_cast<uint32_t>(uint64_t{side} * side * 3 / 4 - 8 - name.size());
    // The layout declares the full length but is given no contents; only the first row, of 36,000
    // colour bytes, is really packed. The rows after it need no payload in memory.
    Bytes first = pack_payload(payload_layout(name, Bytes(), file_length), side * 3);
    Bytes file = png_start(side, side, 2, 8);
    z_stream z = {};
    deflateInit(&z, 9);
    // One filter byte, then the colour bytes: 36,001 in all. The zero in front selects filter
    // None.
    Bytes row(side * 3 + 1, 0), packed(1 << 20);
    // The pass after the last row, `y == side`, brings no input and only finishes the stream.
    for (uint32_t y = 0; y <= side; y++) {
        if (y == 0) {
            std::copy(first.begin(), first.end(), row.begin() + 1);
        } else if (y == 1) {
            std::fill(row.begin(), row.end(), 0x90); // the high bits of pack_payload's bytes
            // The fill also overwrote the filter byte, and 0x90 is no PNG filter. From here on the
            // same row is fed unchanged, which is why the file stays small.
            row[0] = 0;
        }
        z.next_in = row.data();
        z.avail_in = y < side ? static_cast<uInt>(row.size()) : 0;
        int result;
        // A full output buffer means deflate may hold more, so the row is offered until room is
        // left over; by then its input is used up and `row` may change. The last pass also waits
        // for `Z_STREAM_END`. A call that yields nothing still adds an empty IDAT chunk, which PNG
        // allows.
        do {
            z.next_out = packed.data();
            z.avail_out = static_cast<uInt>(packed.size());
            result = deflate(&z, y < side ? Z_NO_FLUSH : Z_FINISH);
            png_chunk(file, "IDAT", Bytes(packed.begin(), packed.end() - z.avail_out));
        } while (z.avail_out == 0 || (y == side && result != Z_STREAM_END));
    }
    deflateEnd(&z);
    png_chunk(file, "IEND", Bytes());
    write_file(path("huge.png"), file);
    mkdir(path("out").c_str(), 0755);
    RunResult d = run_vesker({"../huge.png"}, "\n", path("out"));
    ASSERT_EQ(d.status, 0) << d.out;
    struct stat info;
    ASSERT_EQ(stat(path("out/z.bin").c_str(), &info), 0);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), file_length);
#if !defined(VESKER_SANITIZED)
    // 64 MiB against about 412 MiB of rows: a decoder that held the picture would fail. Sanitizer
    // builds skip the limit because their own bookkeeping adds to the peak.
    EXPECT_LT(d.peak_kib, 64 * 1024);
#endif
    printf("%u x %u from %zu bytes: decode peak %ld MiB\n", side, side, file.size(),
           d.peak_kib / 1024);
}

} // namespace
