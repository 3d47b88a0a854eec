// Encoding writes its picture once. The result holds the same pixels as the longer
// sequence it replaces: save the prepared carrier with the library, load it back, embed,
// save again. That reference sequence lives here only.
#include "image.h"
#include "payload.h"
#include "support.h"

#include <IL/il.h>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// The encoded picture by the reference sequence, as 8-bit RGB pixels.
Rgb reference_encode(const std::string &dir, const std::string &carrier, const std::string &name,
                     const Bytes &file) {
    uint64_t payload = 8 + name.size() + file.size();
    ILuint handle = open_image(carrier.c_str());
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

} // namespace
