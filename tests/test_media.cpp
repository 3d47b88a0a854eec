// Loading, preparing and saving carriers; byte file access.
#include "console.h"
#include "files.h"
#include "image.h"
#include "image_header.h"
#include "output_file.h"
#include "support.h"

#include <IL/il.h>
#include <IL/ilu.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

class Media : public TempDirTest {};

// Carries the path through the `void *` argument of `catches_fatal`, whose callbacks are plain
// functions and can capture nothing.
struct PathCall {
    std::string path;
};

// The fatal road taken by open_image on the path, as "message|path", or "" when it loaded.
std::string load_outcome(const std::string &file) {
    PathCall call{file};
    std::string message, shown;
    auto load = [](void *c) { open_image(static_cast<PathCall *>(c)->path.c_str()); };
    // False means that no fatal error was raised. The image then stays bound in the library, and
    // callers go on to query or change it.
    if (!catches_fatal(load, &call, &message, &shown)) {
        return "";
    }
    return message + "|" + shown;
}

// Binds a fresh black image of the given size.
void bind_blank(uint32_t width, uint32_t height) {
    // The file can go once it is loaded, since the library keeps the decoded pixels. The folder is
    // a separate one, so the test's own `dir` gains no entry.
    std::string file = make_temp_dir();
    write_fixture(file + "/b.png", Fixture::png_rgb, asymmetric_rgb(width, height));
    ASSERT_EQ(load_outcome(file + "/b.png"), "");
    remove_tree(file);
}

// A carrier size, the payload length in bytes and the size expected after fitting.
struct Growth {
    uint32_t width, height;
    uint64_t payload;
    uint32_t grown_width, grown_height;
};

TEST_F(Media, CarrierGrowsByTheGrowthRuleAndResamplesOnce) {
    const Growth cases[] = {
        {1, 1, 9, 4, 4},       {4, 3, 9, 4, 3},          {4, 3, 10, 5, 4},
        {15, 15, 300, 20, 20}, {10, 100, 1000, 12, 112}, {100, 50, 10000, 167, 81},
        {6, 5, 1, 6, 5},
    };
    for (const Growth &g : cases) {
        bind_blank(g.width, g.height);
        fit_carrier(g.payload, "hidden");
        EXPECT_EQ(ilGetInteger(IL_IMAGE_WIDTH), static_cast<ILint>(g.grown_width));
        EXPECT_EQ(ilGetInteger(IL_IMAGE_HEIGHT), static_cast<ILint>(g.grown_height));
        EXPECT_EQ(ilGetInteger(IL_IMAGE_FORMAT), IL_RGB);
        EXPECT_EQ(ilGetInteger(IL_IMAGE_SIZE_OF_DATA),
                  static_cast<ILint>(g.grown_width * g.grown_height * 3));
    }
}

// The library's nearest scaling, and the stream's own resampling of a grown carrier, take
// the same source pixel for every pixel: each source pixel holds its own column and row.
bool library_scale_agrees(uint32_t width, uint32_t height, uint32_t to_width, uint32_t to_height) {
    std::vector<uint8_t> coded(uint64_t{width} * height * 3);
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            uint8_t *p = &coded[(uint64_t{y} * width + x) * 3];
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
            p[2] = static_cast<uint8_t>(y);
        }
    }
    ILuint image = 0;
    ilGenImages(1, &image);
    ilBindImage(image);
    bool ok = ilTexImage(width, height, 1, 3, IL_RGB, IL_UNSIGNED_BYTE, coded.data()) &&
              iluScale(to_width, to_height, 1) &&
              ilGetInteger(IL_IMAGE_WIDTH) == static_cast<ILint>(to_width) &&
              ilGetInteger(IL_IMAGE_HEIGHT) == static_cast<ILint>(to_height);
    const uint8_t *out = ilGetData();
    for (uint32_t y = 0; ok && y < to_height; y++) {
        uint32_t source_y = scaled_source(y, height, to_height);
        for (uint32_t x = 0; ok && x < to_width; x++) {
            const uint8_t *p = out + (uint64_t{y} * to_width + x) * 3;
            uint32_t source_x = scaled_source(x, width, to_width);
            ok = p[0] == static_cast<uint8_t>(source_x) &&
                 p[1] == static_cast<uint8_t>((source_x >> 8) | ((source_y >> 8) << 4)) &&
                 p[2] == static_cast<uint8_t>(source_y);
        }
    }
    ilDeleteImages(1, &image);
    return ok;
}

TEST_F(Media, GrownCarrierTakesTheLibrarysSourcePixels) {
    bind_blank(1, 1); // the library ready
    const Growth sizes[] = {
        {1, 1, 0, 4, 4},       {4, 3, 0, 5, 4},       {15, 15, 0, 20, 20},
        {10, 100, 0, 12, 112}, {1, 1, 0, 3800, 3800}, {640, 480, 0, 700, 525},
        {37, 23, 0, 41, 26},   {34, 51, 0, 36, 54},   {42, 42, 0, 44, 44},
    };
    for (const Growth &g : sizes) {
        EXPECT_TRUE(library_scale_agrees(g.width, g.height, g.grown_width, g.grown_height))
            << g.width << "x" << g.height << " to " << g.grown_width << "x" << g.grown_height;
    }
    // Every growth step of a few carriers, up to some megabytes.
    for (const Growth &start : {Growth{1, 1, 0, 0, 0}, Growth{7, 5, 0, 0, 0},
                                Growth{100, 75, 0, 0, 0}, Growth{333, 222, 0, 0, 0}}) {
        uint64_t width = start.width, height = start.height;
        for (;;) {
            uint64_t next_width = 0, next_height = 0;
            ASSERT_TRUE(grown_carrier_size(width, height, width * height * 3 / 4 + 1, &next_width,
                                           &next_height));
            if (next_width * next_height * 3 > (uint64_t{6} << 20)) {
                break;
            }
            EXPECT_TRUE(library_scale_agrees(start.width, start.height,
                                             static_cast<uint32_t>(next_width),
                                             static_cast<uint32_t>(next_height)))
                << start.width << "x" << start.height << " to " << next_width << "x" << next_height;
            width = next_width;
            height = next_height;
        }
    }
}

TEST_F(Media, GrowthThatCannotBeHeldIsRefusedBeforeResampling) {
    bind_blank(2, 2);
    std::string message, shown;
    auto grow = [](void *) { fit_carrier(uint64_t{1} << 30, "hidden.bin"); };
    ASSERT_TRUE(catches_fatal(grow, nullptr, &message, &shown));
    EXPECT_EQ(message, "file is too large to hide");
    EXPECT_EQ(shown, "hidden.bin");
    EXPECT_EQ(ilGetInteger(IL_IMAGE_WIDTH), 2);
}

class EveryFormat : public Media, public ::testing::WithParamInterface<Fixture> {};

// What the picture becomes in 8-bit RGB for each stored form.
Rgb as_stored(Fixture kind, const Rgb &p) {
    Rgb out = p;
    for (size_t i = 0; i < out.pixels.size(); i += 3) {
        // Grey forms keep one value per pixel, here the first channel, which comes back in all
        // three. The other forms are expected to return the picture unchanged.
        if (kind == Fixture::png_gray || kind == Fixture::png_gray_alpha) {
            out.pixels[i + 1] = out.pixels[i + 2] = out.pixels[i];
        }
    }
    return out;
}

TEST_P(EveryFormat, ConvertsToRgbOfTheSameSizeTopRowFirst) {
    Rgb picture = asymmetric_rgb(6, 5);
    std::string carrier = path(std::string("c") + fixture_extension(GetParam()));
    write_fixture(carrier, GetParam(), picture);
    ILuint handle = open_image(carrier.c_str());
    fit_carrier(1, "hidden");
    store_png(handle, path("out.png").c_str());
    Rgb back;
    ASSERT_TRUE(read_png_with_libpng(path("out.png"), &back));
    EXPECT_EQ(back.width, 6u);
    EXPECT_EQ(back.height, 5u);
    if (GetParam() != Fixture::jpeg) {
        EXPECT_EQ(back.pixels, as_stored(GetParam(), picture).pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Carriers, EveryFormat,
    ::testing::Values(Fixture::png_rgb, Fixture::png_gray, Fixture::png_gray_alpha,
                      Fixture::png_palette, Fixture::png_rgba, Fixture::png_rgb16,
                      Fixture::bmp24_bottom_up, Fixture::bmp24_top_down, Fixture::bmp8_palette,
                      Fixture::tga_bottom_left, Fixture::gif, Fixture::jpeg),
    [](const auto &param_info) { return std::string(fixture_name(param_info.param)); });

TEST_F(Media, SavedPictureLoadsBackByteForByte) {
    Rgb noise = noisy_rgb(257, 123, 5);
    write_fixture(path("n.png"), Fixture::png_rgb, noise);
    ILuint handle = open_image(path("n.png").c_str());
    fit_carrier(1, "hidden");
    store_png(handle, path("again.png").c_str());
    Rgb back;
    ASSERT_TRUE(read_with_library(path("again.png"), &back));
    EXPECT_EQ(back.pixels, noise.pixels);
    struct stat info;
    ASSERT_EQ(stat(path("again.png").c_str(), &info), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"again.png", "n.png"}));
}

void report_to_stderr(void *, const char *message, const char *shown) {
    fprintf(stderr, "%s|%s\n", message, shown != nullptr ? shown : "(null)");
    exit(1); // the exit handlers remove what the run left half-written
}

// In a child process: loads source and saves it at out with files limited to limit bytes.
void save_with_file_limit(const std::string &source, const std::string &out, rlim_t limit) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit file_limit = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &file_limit);
    fatal_intercept = report_to_stderr;
    ILuint handle = open_image(source.c_str());
    fit_carrier(1, "hidden");
    store_png(handle, out.c_str());
    _exit(0);
}

TEST_F(Media, SaveOntoAFullDiskFailsAndKeepsTheOlderFile) {
    write_text(path("out.png"), "older picture");
    Rgb noise = noisy_rgb(300, 300, 9);
    write_fixture(path("n.png"), Fixture::png_rgb, noise);
    std::string out = path("out.png");
    // The death test runs the call in a child, so the limit, the ignored signal and the intercept
    // never reach this process. 300 x 300 noisy pixels are 270,000 bytes, far more than 20,000
    // even when compressed. The bar is escaped because it means "or" in a regular expression.
    EXPECT_EXIT(save_with_file_limit(path("n.png"), out, 20000), ::testing::ExitedWithCode(1),
                "could not save image to\\|" + out);
    // The older file is whole and the folder holds nothing new: a failed save neither truncates
    // its target nor leaves a partial file.
    EXPECT_EQ(read_file(out),
              Bytes({'o', 'l', 'd', 'e', 'r', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'}));
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"n.png", "out.png"}));
}

TEST_F(Media, SaveIntoAMissingFolderFails) {
    bind_blank(3, 3);
    std::string message, shown;
    // Static, because a lambda that must become a plain function pointer cannot capture a local
    // but may use a static.
    static std::string target;
    target = path("no/such/out.png");
    auto save = [](void *) {
        store_png(static_cast<ILuint>(ilGetInteger(IL_CUR_IMAGE)), target.c_str());
    };
    ASSERT_TRUE(catches_fatal(save, nullptr, &message, &shown));
    EXPECT_EQ(message + "|" + shown, "could not save image to|" + target);
}

// The PNG with another height in its IHDR, the chunk's CRC made anew.
Bytes with_height(Bytes png, uint32_t height) {
    // Eight signature bytes, the chunk's length and type and the width come first, so the height
    // is at bytes 20 to 23, highest byte first: 100000 is stored as 00 01 86 A0.
    for (int i = 0; i < 4; i++) {
        png[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
    }
    // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset 12.
    // It is stored right behind them, at 29.
    uint32_t crc = static_cast<uint32_t>(crc32(0, png.data() + 12, 17));
    for (int i = 0; i < 4; i++) {
        png[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    return png;
}

TEST_F(Media, HeadersClaimingHugeSizesAreRefusedBeforeLoading) {
    // IHDR of 100000 x 100000 with a single row of data: the library would take 4 GB.
    write_png_raw(path("huge.png"), 100000, 1, 2, 8, Bytes(300000, 0));
    write_file(path("huge.png"), with_height(read_file(path("huge.png")), 100000));
    // An uncompressed 24-bit TGA of 65535 x 65535, which would need about 12.9 GB of pixels, in a
    // file of 3000 bytes.
    Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 24, 0};
    tga.resize(3000, 0x11);
    write_file(path("huge.tga"), tga);
    // The logical screen is 0 wide and 5 high, so this picture is empty instead of huge.
    Bytes empty_gif = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 5, 0, 0, 0, 0};
    write_file(path("zero.gif"), empty_gif);
    // Cut short: the library would fill the missing rows with whatever memory holds.
    write_fixture(path("whole.tga"), Fixture::tga_bottom_left, asymmetric_rgb(6, 5));
    write_fixture(path("whole.bmp"), Fixture::bmp24_bottom_up, asymmetric_rgb(6, 5));
    Bytes cut = read_file(path("whole.tga"));
    write_file(path("cut.tga"), Bytes(cut.begin(), cut.end() - 1));
    cut = read_file(path("whole.bmp"));
    write_file(path("cut.bmp"), Bytes(cut.begin(), cut.end() - 1));
    // The uncut files must load, so that the refusals below can only come from the one missing
    // byte.
    EXPECT_EQ(load_outcome(path("whole.tga")), "");
    EXPECT_EQ(load_outcome(path("whole.bmp")), "");
    for (const char *name : {"huge.png", "huge.tga", "zero.gif", "cut.tga", "cut.bmp"}) {
        EXPECT_EQ(load_outcome(path(name)), "could not load image|" + path(name));
    }
}

// Signature, IHDR of an RGB picture, the given chunks, then the start of an IDAT chunk.
Bytes rgb_png_head(uint32_t side, const std::vector<std::string> &chunks) {
    Bytes png = png_start(side, side, 2, 8);
    for (const std::string &type : chunks) {
        // For an RGB picture tRNS holds three 16-bit samples, hence six bytes. The other chunks
        // just get four bytes of filler.
        png_chunk(png, type.c_str(), type == "tRNS" ? Bytes(6, 0) : Bytes(4, 1));
    }
    png_chunk(png, "IDAT", Bytes(2 << 20, 0)); // as much data as such a picture needs at the least
    return png;
}

TEST_F(Media, PngDeclaringMoreThanItsDataCanHoldIsRefused) {
    // 10000 x 10000 RGB needs 300 MB of rows: at least 290 kB of deflate data.
    for (uint32_t idat : {1000u, 400000u}) {
        write_png_raw(path("big.png"), 10000, 1, 2, 8, Bytes(30000, 0));
        Bytes png = with_height(read_file(path("big.png")), 10000);
        // The signature (8 bytes) and the whole IHDR chunk (25). A new IDAT of the wanted length
        // follows, without CRC or IEND. Its zeros are no valid deflate stream, so the expected
        // pass rests on the declared sizes, not on decoding.
        Bytes head(png.begin(), png.begin() + 33);
        for (int s = 24; s >= 0; s -= 8) {
            head.push_back(static_cast<uint8_t>(idat >> s));
        }
        head.insert(head.end(), {'I', 'D', 'A', 'T'});
        head.resize(head.size() + idat, 0);
        write_file(path("big.png"), head);
        int fd = open(path("big.png").c_str(), O_RDONLY);
        uint64_t declared = 0;
        EXPECT_EQ(declared_size_ok(fd, IL_PNG, &declared), idat > 290000) << idat;
        close(fd);
    }
}

TEST_F(Media, RgbPngCountsAlphaOnlyWithATransparencyChunk) {
    // The largest picture the growth steps make from 1 x 1: 25349 x 25349 RGB holds just
    // under 2 GiB of colour bytes, 2.4 GiB once alpha is added.
    struct Case {
        std::vector<std::string> chunks;
        bool passes;
    };
    // 25349 x 25349 x 3 = 1,927,715,403 is below 2^31, while four bytes per pixel make
    // 2,570,287,204. Only tRNS brings in the fourth byte, also when another chunk precedes it;
    // gAMA and pHYs change nothing.
    const Case cases[] = {
        {{}, true}, {{"gAMA", "pHYs"}, true}, {{"tRNS"}, false}, {{"gAMA", "tRNS"}, false}};
    for (const Case &c : cases) {
        write_file(path("big.png"), rgb_png_head(25349, c.chunks));
        int fd = open(path("big.png").c_str(), O_RDONLY);
        uint64_t declared = 0;
        EXPECT_EQ(declared_size_ok(fd, IL_PNG, &declared), c.passes) << c.chunks.size();
        if (c.passes) {
            EXPECT_EQ(declared, uint64_t{25349} * 25349 * 3);
        }
        close(fd);
    }
}

TEST_F(Media, MisnamedPicturesLoadByContent) {
    Rgb picture = asymmetric_rgb(6, 5);
    write_fixture(path("png.jpg"), Fixture::png_rgb, picture);
    write_fixture(path("bmp.png"), Fixture::bmp24_bottom_up, picture);
    write_fixture(path("noext"), Fixture::png_rgb, picture);
    write_text(path("text.png"), "not a picture at all");
    // In turn a PNG named as JPEG, a BMP named as PNG and a PNG without extension. The width shows
    // that the picture was decoded, not merely accepted.
    for (const char *name : {"png.jpg", "bmp.png", "noext"}) {
        EXPECT_EQ(load_outcome(path(name)), "") << name;
        EXPECT_EQ(ilGetInteger(IL_IMAGE_WIDTH), 6) << name;
    }
    EXPECT_EQ(load_outcome(path("text.png")), "could not load image|" + path("text.png"));
    EXPECT_EQ(load_outcome(path("missing.png")), "could not load image|" + path("missing.png"));
}

TEST_F(Media, FileSizeAndBytesPassUnchanged) {
    write_file(path("empty"), {});
    FILE *f = open_input_file(path("empty").c_str());
    EXPECT_EQ(file_size(f), 0);
    file_close(f);

    // Carriage returns, line feeds and 26 are the bytes that text mode may translate or take for
    // the end of a file; they must pass as they are.
    Bytes bytes = {10, 13, 26, 10, 10, 13, 13, 26, 0, 255, 26};
    write_file(path("b"), bytes);
    f = open_input_file(path("b").c_str());
    uint8_t first[3];
    ASSERT_EQ(file_read(f, first, 3), 3u);
    // Asked for in the middle of reading: the size must be that of the whole file, and the next
    // read must still give the fourth byte.
    EXPECT_EQ(file_size(f), static_cast<int64_t>(bytes.size()));
    uint8_t next = 0;
    ASSERT_EQ(file_read(f, &next, 1), 1u);
    EXPECT_EQ(next, bytes[3]);
    file_close(f);

    write_text(path("old"), "a much longer older content");
    FILE *out = create_output_file_or(path("old").c_str(), "could not create file");
    for (uint8_t b : bytes) {
        ASSERT_EQ(file_write(out, &b, 1), 1u);
    }
    std::string older = "a much longer older content";
    // Until `finish_output_file` succeeds, the path keeps its older content, even with all bytes
    // already written to the stream. A run that stops early therefore leaves the old file in
    // place.
    EXPECT_EQ(read_file(path("old")), Bytes(older.begin(), older.end()));
    ASSERT_TRUE(finish_output_file(out));
    EXPECT_EQ(read_file(path("old")), bytes);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"b", "empty", "old"}));
}

TEST_F(Media, OpeningRefusesWhatIsNoRegularFile) {
    struct Case {
        std::string path;
        bool create;
        std::string expected;
    };
    mkdir(path("folder").c_str(), 0755);
    const Case cases[] = {
        {path("folder"), false, "could not open file|" + path("folder")},
        {path("missing"), false, "could not open file|" + path("missing")},
        {"/dev/null", false, "could not open file|/dev/null"},
        {path("no/dir/x"), true, "could not create file|" + path("no/dir/x")},
        {path("folder"), true, "could not create file|" + path("folder")},
        {"", true, "could not create file|"},
    };
    for (const Case &c : cases) {
        std::string message, shown;
        // `open_input_file` is expected to refuse folders and devices too, though a plain `fopen`
        // for reading can succeed on both.
        auto open_in = [](void *p) { open_input_file(static_cast<Case *>(p)->path.c_str()); };
        auto open_out = [](void *p) {
            create_output_file_or(static_cast<Case *>(p)->path.c_str(), "could not create file");
        };
        // The two lambdas have different types; the unary plus turns each into the same function
        // pointer type, which `?:` needs. Casting away const is only for the `void *` argument, as
        // both lambdas just read the path.
        ASSERT_TRUE(catches_fatal(c.create ? +open_out : +open_in, const_cast<Case *>(&c), &message,
                                  &shown));
        EXPECT_EQ(message + "|" + shown, c.expected);
    }
}

} // namespace
