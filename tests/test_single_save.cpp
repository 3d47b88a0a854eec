// Encoding writes its picture once. The result holds the same pixels as the longer
// sequence it replaces: load and convert the carrier whole with the library, grow it,
// save it, load it back, embed, save again. That reference sequence lives here only.
#include "image.h"
#include "ops.h"
#include "payload.h"
#include "png_layout.h"
#include "support.h"

#include <IL/il.h>
#include <IL/ilu.h>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The encoded picture by the reference sequence, as 8-bit RGB pixels.
Rgb reference_encode(const std::string &dir, const std::string &carrier, const std::string &name,
                     const Bytes &file) {
    uint64_t payload = 8 + name.size() + file.size();
    // The carrier as the library loads and converts it whole, in this process.
    ilInit();
    iluInit();
    ILuint handle = 0;
    ilGenImages(1, &handle);
    ilBindImage(handle);
    EXPECT_TRUE(ilLoadImage(carrier.c_str()));
    EXPECT_TRUE(ilConvertImage(IL_RGB, IL_UNSIGNED_BYTE));
    if (ilGetInteger(IL_IMAGE_ORIGIN) == IL_ORIGIN_LOWER_LEFT) {
        EXPECT_TRUE(iluFlipImage());
        ilRegisterOrigin(IL_ORIGIN_UPPER_LEFT);
    }
    fit_carrier(payload, name.c_str());
    ilEnable(IL_FILE_OVERWRITE);
    std::string first = dir + "/reference-first.png";
    EXPECT_TRUE(ilSave(IL_PNG, first.c_str()));
    ilDeleteImages(1, &handle);
    handle = open_image(first.c_str());
    uint32_t file_length = static_cast<uint32_t>(file.size());
    uint32_t name_length = static_cast<uint32_t>(name.size());
    PixelCursor cursor = picture_cursor();
    embed_stream(source_from_memory, &file_length, 4, &cursor, nullptr, 0);
    embed_stream(source_from_memory, &name_length, 4, &cursor, nullptr, 0);
    embed_stream(source_from_memory, const_cast<char *>(name.data()), name_length, &cursor, nullptr,
                 0);
    embed_stream(source_from_memory, const_cast<uint8_t *>(file.data()), file_length, &cursor,
                 nullptr, 0);
    std::string second = dir + "/reference.png";
    EXPECT_TRUE(ilSave(IL_PNG, second.c_str()));
    ilDeleteImages(1, &handle);
    Rgb pixels;
    EXPECT_TRUE(read_png_with_libpng(second, &pixels));
    return pixels;
}

class SingleSave : public ::testing::TestWithParam<Fixture> {};

TEST_P(SingleSave, SamePixelsAsSaveLoadEmbedSave) {
    bool palette = GetParam() == Fixture::gif || GetParam() == Fixture::png_palette ||
                   GetParam() == Fixture::bmp8_palette;
    // 7 x 5 grows to 8 x 6, 9 x 7 ... by non-integer factors, where the order of
    // flipping and resampling shows; 60 x 50 holds the payload as it is.
    for (uint32_t width : {7u, 60u}) {
        std::string dir = make_temp_dir();
        uint32_t height = width * 5 / 7;
        Rgb picture = palette ? few_colours(width, height) : noisy_rgb(width, height, width);
        std::string carrier = dir + "/c" + fixture_extension(GetParam());
        write_fixture(carrier, GetParam(), picture);
        Bytes file(300);
        for (size_t i = 0; i < file.size(); i++) {
            file[i] = static_cast<uint8_t>(i * 13 + 7);
        }
        write_file(dir + "/s.bin", file);
        Rgb reference = reference_encode(dir, carrier, "s.bin", file);
        RunResult r = run_vesker({"s.bin", carrier.substr(dir.size() + 1)}, "\n", dir);
        ASSERT_EQ(r.status, 0) << r.out;
        std::string encoded = carrier.substr(0, carrier.rfind('.')) + ".vesker.png";
        Rgb tool;
        ASSERT_TRUE(read_png_with_libpng(encoded, &tool));
        EXPECT_EQ(tool.width, reference.width);
        EXPECT_EQ(tool.height, reference.height);
        EXPECT_TRUE(tool.pixels == reference.pixels) << fixture_name(GetParam()) << " " << width;
        EXPECT_EQ(width == 60, tool.width == 60) << "grown only when too small";
        remove_tree(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Carriers, SingleSave,
                         ::testing::Values(Fixture::png_rgb, Fixture::png_palette,
                                           Fixture::png_gray, Fixture::png_rgb16, Fixture::png_rgba,
                                           Fixture::bmp24_bottom_up, Fixture::bmp24_top_down,
                                           Fixture::tga_bottom_left, Fixture::jpeg, Fixture::gif),
                         [](const auto &param_info) {
                             return std::string(fixture_name(param_info.param));
                         });

// The encoded picture goes out a band of the writer's blocks at a time, the band's part
// of the payload embedded as it passes: wherever a band ends, the pixels are the
// reference sequence's and the file comes back.
struct BandCase {
    const char *what;
    uint32_t width, height; // the carrier, noisy (a few colours for a palette)
    uint64_t file_bytes;    // 0: the payload ends exactly at the first band's end
    unsigned threads;       // the writer's, which set the blocks a band holds
    Fixture form = Fixture::png_rgb;
};

uint64_t first_band_bytes(const BandCase &c) {
    uint64_t row_bytes = uint64_t{c.width} * 3;
    uint64_t blocks = c.threads > 4 ? c.threads : 4;
    return blocks * png_rows_per_block(row_bytes) * row_bytes;
}

const BandCase *band_case;

void encode_in_bands(void *, int) {
    stream_writer_threads = band_case->threads;
    std::string carrier = std::string("c") + fixture_extension(band_case->form);
    encode_file("s.bin", carrier.c_str(), nullptr, "c.vesker.png");
}

TEST(Bands, EveryBandEndKeepsThePixelsAndTheFile) {
    const BandCase cases[] = {
        // 5 blocks of 699 rows of 2997 bytes: the first band ends in a payload byte's pairs.
        {"a band's end inside a payload byte", 999, 4000, 3000000, 5},
        {"the payload ending at a band's end", 100, 30000, 0, 4},
        // A row holds more than a block's target: one row a block, the last band one row.
        {"bands of rows wider than a block, the last of one row", 700000, 5, 2500000, 4},
        {"a carrier of one row wider than a band's target", 700000, 1, 400000, 4},
        {"a grown carrier resampled band by band", 7, 5, 3000000, 5},
        // Only the library reads these: each band converted in an image of its own.
        {"a bottom-up BMP in bands of 2792 rows", 1000, 3000, 1000000, 4, Fixture::bmp24_bottom_up},
        {"a palette PNG in bands", 1000, 3000, 1000000, 4, Fixture::png_palette},
        {"a 16-bit PNG in bands", 1000, 3000, 1000000, 4, Fixture::png_rgb16},
    };
    for (const BandCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = make_temp_dir();
        std::string carrier = dir + "/c" + fixture_extension(c.form);
        write_fixture(carrier, c.form,
                      c.form == Fixture::png_palette ? few_colours(c.width, c.height)
                                                     : noisy_rgb(c.width, c.height, c.width));
        uint64_t file_bytes = c.file_bytes != 0 ? c.file_bytes : first_band_bytes(c) / 4 - 8 - 5;
        const Bytes file = random_bytes(file_bytes, c.height);
        write_file(dir + "/s.bin", file);
        if (c.file_bytes == 3000000 && c.width == 999) {
            ASSERT_NE(first_band_bytes(c) % 4, 0u);
            ASSERT_LT(first_band_bytes(c), (8 + 5 + file_bytes) * 4);
        }
        band_case = &c;
        run_in_child(dir, encode_in_bands, nullptr);
        Rgb tool;
        ASSERT_TRUE(read_png_with_libpng(dir + "/c.vesker.png", &tool));
        Rgb reference = reference_encode(dir, carrier, "s.bin", file);
        EXPECT_EQ(tool.width, reference.width);
        EXPECT_EQ(tool.height, reference.height);
        EXPECT_TRUE(tool.pixels == reference.pixels);
        remove((dir + "/s.bin").c_str());
        ASSERT_EQ(run_vesker({"c.vesker.png"}, "\n", dir).status, 0);
        EXPECT_TRUE(read_file(dir + "/s.bin") == file);
        remove_tree(dir);
    }
}

} // namespace
