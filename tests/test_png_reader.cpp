// The in-process PNG reader against the image library: the same pixels for every file
// it takes, the library's road for every file it does not, and a clean end for damage.
#include "image.h"
#include "png_chunk.h"
#include "png_layout.h"
#include "png_reader.h"
#include "png_writer.h"
#include "support.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

namespace {

class PngReader : public TempDirTest {};

// An RGB8 PNG from filtered rows (filter byte and width * 3 bytes each), its zlib
// stream cut into IDAT chunks of idat_size bytes, extra chunks before the data.
Bytes png_from_filtered(uint32_t width, uint32_t height, const Bytes &filtered,
                        size_t idat_size = 1 << 20,
                        const std::vector<std::pair<std::string, Bytes>> &extra = {}) {
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    Bytes packed(size);
    compress(packed.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()));
    packed.resize(size);
    Bytes f = png_start(width, height, 2, 8);
    for (const auto &e : extra) {
        png_chunk(f, e.first.c_str(), e.second);
    }
    for (size_t at = 0; at < packed.size(); at += idat_size) {
        size_t take = std::min(idat_size, packed.size() - at);
        png_chunk(f, "IDAT",
                  Bytes(packed.begin() + static_cast<long>(at),
                        packed.begin() + static_cast<long>(at + take)));
    }
    png_chunk(f, "IEND", Bytes());
    return f;
}

// Rows of the picture behind filter 0.
Bytes unfiltered_rows(const Rgb &p) {
    Bytes raw;
    for (uint32_t y = 0; y < p.height; y++) {
        raw.push_back(0);
        auto row = p.pixels.begin() + static_cast<long>(uint64_t{y} * p.width * 3);
        raw.insert(raw.end(), row, row + static_cast<long>(p.width * 3));
    }
    return raw;
}

struct PngOptions {
    int filters = PNG_ALL_FILTERS;
    bool interlace = false;
    bool transparency = false;
    bool text_gamma_phys = false;
};

void append_to_bytes(png_structp png, png_bytep data, png_size_t size) {
    Bytes *out = static_cast<Bytes *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// The picture as libpng writes it.
Bytes libpng_file(const Rgb &p, const PngOptions &o) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return Bytes();
    }
    png_set_write_fn(png, &out, append_to_bytes, nullptr);
    png_set_IHDR(png, info, p.width, p.height, 8, PNG_COLOR_TYPE_RGB,
                 o.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, 0, o.filters);
    if (o.transparency) {
        png_color_16 colour = {0, 1, 2, 3, 0};
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    if (o.text_gamma_phys) {
        png_text text = {};
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<char *>("Comment");
        text.text = const_cast<char *>("written by libpng");
        png_set_text(png, info, &text, 1);
        png_set_gAMA(png, info, 0.45455);
        png_set_pHYs(png, info, 2835, 2835, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    std::vector<png_bytep> rows(p.height);
    for (uint32_t y = 0; y < p.height; y++) {
        rows[y] = const_cast<png_bytep>(p.pixels.data() + uint64_t{y} * p.width * 3);
    }
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The picture as the tool's own writer makes it.
Bytes own_file(const Rgb &p, unsigned threads, PngCompressor *chosen) {
    char *data = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    PngWriterOptions options = {threads};
    bool ok = write_png_rgb8_with(stream, p.pixels.data(), p.width, p.height, &options, chosen);
    fclose(stream);
    Bytes out(data, data + (ok ? size : 0));
    free(data);
    return out;
}

// All rows as the reader makes them; false when it does not take the file.
bool reader_pixels(const std::string &path, Rgb *out, bool *rows_ok = nullptr,
                   bool *by_blocks = nullptr) {
    int fd = open(path.c_str(), O_RDONLY);
    bool taken = png_reader_open(fd, &out->width, &out->height);
    if (taken) {
        out->pixels.assign(uint64_t{out->width} * out->height * 3, 0);
        uint32_t made = 0;
        bool ok = png_reader_rows(out->pixels.data(), out->height, &made);
        if (rows_ok != nullptr) {
            *rows_ok = ok;
        }
        if (by_blocks != nullptr) {
            *by_blocks = png_reader_by_blocks();
        }
        png_reader_close();
    }
    close(fd);
    return taken;
}

// Bytes 8 to the end with their first length cut into IDAT chunks of the given size,
// plus an empty IDAT first; and data after IEND.
Bytes rechunk_idat(const Bytes &png, size_t idat_size) {
    Bytes stream;
    Bytes head(png.begin(), png.begin() + 33); // signature and IHDR
    Bytes tail;
    for (size_t at = 33; at + 12 <= png.size();) {
        uint32_t length = static_cast<uint32_t>(png[at] << 24 | png[at + 1] << 16 |
                                                png[at + 2] << 8 | png[at + 3]);
        std::string type(png.begin() + static_cast<long>(at + 4),
                         png.begin() + static_cast<long>(at + 8));
        Bytes data(png.begin() + static_cast<long>(at + 8),
                   png.begin() + static_cast<long>(at + 8 + length));
        if (type == "IDAT") {
            stream.insert(stream.end(), data.begin(), data.end());
        } else if (type != "IEND") {
            png_chunk(head, type.c_str(), data);
        }
        at += 12 + length;
    }
    png_chunk(head, "IDAT", Bytes());
    for (size_t at = 0; at < stream.size(); at += idat_size) {
        png_chunk(
            head, "IDAT",
            Bytes(stream.begin() + static_cast<long>(at),
                  stream.begin() + static_cast<long>(std::min(at + idat_size, stream.size()))));
    }
    png_chunk(head, "IEND", Bytes());
    return head;
}

TEST_F(PngReader, AcceptedFilesGiveTheLibrarysPixels) {
    struct Case {
        std::string what;
        Bytes file;
        bool by_blocks = false; // the tool's own files of several blocks: read block by block
    };
    std::vector<Case> cases;
    PngCompressor chosen = PNG_FAST;
    for (unsigned threads : {1u, 2u, 8u}) {
        Rgb photo = photo_rgb(1000, 2400);
        cases.push_back({"own fast, threads " + std::to_string(threads),
                         own_file(photo, threads, &chosen), true});
        EXPECT_EQ(chosen, PNG_FAST);
        // Noise tiled every 64 pixels: the dense compressor pays there.
        Rgb tiled = noisy_rgb(64, 64, 4);
        Rgb big;
        big.width = 640;
        big.height = 2400;
        for (uint32_t y = 0; y < big.height; y++) {
            for (uint32_t x = 0; x < big.width; x++) {
                auto at = tiled.pixels.begin() + ((y % 64) * 64 + x % 64) * 3;
                big.pixels.insert(big.pixels.end(), at, at + 3);
            }
        }
        cases.push_back({"own dense, threads " + std::to_string(threads),
                         own_file(big, threads, &chosen), true});
        EXPECT_EQ(chosen, PNG_DENSE);
    }
    const std::pair<const char *, int> filters[] = {
        {"none", PNG_FILTER_NONE}, {"sub", PNG_FILTER_SUB},     {"up", PNG_FILTER_UP},
        {"avg", PNG_FILTER_AVG},   {"paeth", PNG_FILTER_PAETH}, {"all", PNG_ALL_FILTERS}};
    for (uint32_t width : {1u, 2u, 3u, 37u}) {
        for (const auto &f : filters) {
            PngOptions o;
            o.filters = f.second;
            cases.push_back({std::string("libpng ") + f.first + " width " + std::to_string(width),
                             libpng_file(noisy_rgb(width, 7, width), o)});
        }
    }
    PngOptions extras;
    extras.text_gamma_phys = true;
    Bytes with_extras = libpng_file(photo_rgb(120, 80), extras);
    cases.push_back({"tEXt gAMA pHYs", with_extras});
    cases.push_back({"1-byte IDATs and an empty one", rechunk_idat(with_extras, 1)});
    Bytes trailing = with_extras;
    trailing.insert(trailing.end(), {'t', 'r', 'a', 'i', 'l', 'i', 'n', 'g'});
    cases.push_back({"data after IEND", trailing});

    for (const Case &c : cases) {
        ASSERT_FALSE(c.file.empty()) << c.what;
        write_file(path("p.png"), c.file);
        Rgb library, ours;
        ASSERT_TRUE(read_with_library(path("p.png"), &library)) << c.what;
        bool rows_ok = false, by_blocks = false;
        ASSERT_TRUE(reader_pixels(path("p.png"), &ours, &rows_ok, &by_blocks)) << c.what;
        EXPECT_TRUE(rows_ok) << c.what;
        if (c.by_blocks) {
            EXPECT_TRUE(by_blocks) << c.what;
        }
        EXPECT_EQ(ours.width, library.width) << c.what;
        EXPECT_EQ(ours.height, library.height) << c.what;
        EXPECT_TRUE(ours.pixels == library.pixels) << c.what;
    }
}

TEST_F(PngReader, OtherFormsGoToTheLibrary) {
    Rgb picture = few_colours(30, 20);
    struct Case {
        std::string what;
        Bytes file;
    };
    std::vector<Case> cases;
    PngOptions interlaced;
    interlaced.interlace = true;
    cases.push_back({"interlaced", libpng_file(picture, interlaced)});
    PngOptions transparent;
    transparent.transparency = true;
    cases.push_back({"tRNS", libpng_file(picture, transparent)});
    for (Fixture form : {Fixture::png_rgb16, Fixture::png_palette, Fixture::png_gray,
                         Fixture::png_gray_alpha, Fixture::png_rgba}) {
        write_fixture(path("f.png"), form, picture);
        cases.push_back({fixture_name(form), read_file(path("f.png"))});
    }
    Bytes plain =
        png_from_filtered(30, 20, unfiltered_rows(picture), 1 << 20, {{"tEXt", {'k', 0, 'v'}}});
    Bytes bad_ancillary_crc = plain;
    bad_ancillary_crc[33 + 8 + 3] ^= 0xFF; // the CRC of the tEXt chunk
    cases.push_back({"bad CRC in tEXt", bad_ancillary_crc});
    Bytes unknown_critical =
        png_from_filtered(30, 20, unfiltered_rows(picture), 1 << 20, {{"ABCD", {1, 2}}});
    cases.push_back({"unknown critical chunk", unknown_critical});
    Bytes split = png_from_filtered(30, 20, unfiltered_rows(picture), 100, {});
    // tEXt between two IDAT chunks: IDATs must follow each other.
    Bytes broken_run(split.begin(), split.begin() + 33 + 12 + 100);
    png_chunk(broken_run, "tEXt", {'k', 0, 'v'});
    broken_run.insert(broken_run.end(), split.begin() + 33 + 12 + 100, split.end());
    cases.push_back({"IDATs apart", broken_run});

    for (const Case &c : cases) {
        write_file(path("p.png"), c.file);
        Rgb ours;
        EXPECT_FALSE(reader_pixels(path("p.png"), &ours)) << c.what;
    }
    // An interlaced RGB picture with a payload still decodes through the library.
    Rgb carrier;
    carrier.width = 40;
    carrier.height = 40;
    carrier.pixels = pack_payload(payload_layout("got.txt", {'h', 'i'}, 2), 40 * 40 * 3);
    write_file(path("i.png"), libpng_file(carrier, interlaced));
    RunResult d = run_vesker({"i.png"}, "\n", dir);
    EXPECT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(read_file(path("got.txt")), (Bytes{'h', 'i'}));
}

TEST_F(PngReader, DamageWithinThePayloadsRowsEndsTheRun) {
    // 40 x 40 with a 400-byte file: the payload spans about 14 of the 40 rows.
    const uint32_t side = 40;
    Bytes file = random_bytes(400, 5);
    Rgb carrier;
    carrier.width = side;
    carrier.height = side;
    carrier.pixels = pack_payload(payload_layout("got.bin", file, 400), side * side * 3);
    Bytes rows = unfiltered_rows(carrier);
    const uint64_t stride = side * 3 + 1;
    struct Case {
        std::string what;
        Bytes png;
        bool decodes;
    };
    std::vector<Case> cases;
    cases.push_back({"whole", png_from_filtered(side, side, rows), true});
    Bytes bad_filter = rows;
    bad_filter[5 * stride] = 7;
    cases.push_back({"bad filter byte in the payload's rows",
                     png_from_filtered(side, side, bad_filter), false});
    Bytes late_bad_filter = rows;
    late_bad_filter[30 * stride] = 7;
    cases.push_back({"bad filter byte after them: not inflated",
                     png_from_filtered(side, side, late_bad_filter), true});
    cases.push_back({"stream ends inside them",
                     png_from_filtered(side, side, Bytes(rows.begin(), rows.begin() + 6 * stride)),
                     false});
    Bytes bad_idat_crc = png_from_filtered(side, side, rows);
    bad_idat_crc[33 + 8 + 20] ^= 0x01; // a byte of the IDAT data, its CRC left as it was
    cases.push_back({"bad IDAT CRC", bad_idat_crc, false});
    Bytes cut = png_from_filtered(side, side, rows);
    cut.resize(33 + 8 + 40);
    cases.push_back({"file cut inside IDAT", cut, false});
    for (const Case &c : cases) {
        write_file(path("d.png"), c.png);
        remove(path("got.bin").c_str());
        RunResult d = run_vesker({"d.png"}, "\n", dir);
        if (c.decodes) {
            EXPECT_EQ(d.status, 0) << c.what << d.out;
            EXPECT_EQ(read_file(path("got.bin")), file) << c.what;
        } else {
            EXPECT_EQ(d.status, 1) << c.what;
            EXPECT_TRUE(ends_with(d.out, "\nerror: could not load image \"d.png\"\n"))
                << c.what << d.out;
            EXPECT_FALSE(file_exists(path("got.bin"))) << c.what;
        }
    }
}

// An RGB8 PNG around the given zlib stream, extra chunks before it: in one IDAT chunk,
// or its last own_last bytes in an IDAT chunk of their own.
Bytes png_from_stream(uint32_t width, uint32_t height, const Bytes &stream,
                      const std::vector<std::pair<std::string, Bytes>> &extra = {},
                      size_t own_last = 0) {
    Bytes f = png_start(width, height, 2, 8);
    for (const auto &e : extra) {
        png_chunk(f, e.first.c_str(), e.second);
    }
    auto split = stream.end() - static_cast<long>(own_last);
    png_chunk(f, "IDAT", Bytes(stream.begin(), split));
    if (own_last > 0) {
        png_chunk(f, "IDAT", Bytes(split, stream.end()));
    }
    png_chunk(f, "IEND", Bytes());
    return f;
}

Bytes zlib_stream(const Bytes &raw, int window_bits) {
    return zlib_deflate(raw, 9, window_bits, 9, Z_DEFAULT_STRATEGY);
}

// The stream with its header declaring a window of 2^(8 + cinfo) bytes.
Bytes declare_window(Bytes stream, uint8_t cinfo) {
    stream[0] = static_cast<uint8_t>(cinfo << 4 | 8);
    uint8_t level = stream[1] & 0xC0;
    stream[1] = static_cast<uint8_t>(level | (31 - (stream[0] * 256 + level) % 31) % 31);
    return stream;
}

// A zlib stream of one fixed block: literals, then symbol 286 with distance 1 (which
// zlib refuses and a lenient decoder reads as a match of 258), then the block's end; its
// Adler-32 that of the bytes such a decoder makes.
Bytes stream_with_symbol_286(const Bytes &literals) {
    BitWriter w;
    w.put(0x78, 8);
    w.put(0x01, 8);
    w.put(1, 1);
    w.put(1, 2);
    for (uint8_t v : literals) {
        if (v < 144) {
            w.code(0x30u + v, 8);
        } else {
            w.code(0x190u + v - 144, 9);
        }
    }
    w.code(0xC6, 8);
    w.code(0, 5);
    w.code(0, 7);
    Bytes made = literals;
    made.insert(made.end(), 258, literals.back());
    uLong adler = adler32(1, made.data(), static_cast<uInt>(made.size()));
    Bytes stream = w.bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        stream.push_back(static_cast<uint8_t>(adler >> shift));
    }
    return stream;
}

// Rows of a picture that repeat every row: matches reach one row back.
Bytes repeating_rows(uint32_t width, uint32_t height) {
    Bytes row = random_bytes(width * 3, width);
    Bytes raw;
    for (uint32_t y = 0; y < height; y++) {
        raw.push_back(0);
        raw.insert(raw.end(), row.begin(), row.end());
    }
    return raw;
}

void load_carrier(void *context) {
    open_image(static_cast<std::string *>(context)->c_str());
}

// The carrier as encoding reads it, a band of rows at a time (the rows one by one from
// the stream), into s.png beside it with nothing embedded.
void stream_carrier(void *context) {
    // No string on the heap: the fatal road jumps past its end.
    static char out[4096];
    const char *file = static_cast<std::string *>(context)->c_str();
    snprintf(out, sizeof out, "%.*s/s.png", static_cast<int>(strrchr(file, '/') - file), file);
    open_picture(file, PICTURE_CARRIER, nullptr);
    stream_carrier_png(
        out, 1, "hidden", [](void *, uint8_t *, uint64_t, uint64_t) {}, nullptr);
}

TEST_F(PngReader, TakesWhatTheLibraryTakes) {
    struct Case {
        std::string what;
        Bytes file;
        bool library_loads;
    };
    std::vector<Case> cases;
    // 200 pixels: a match reaches 601 bytes back, past a 256-byte window.
    Bytes far = repeating_rows(200, 4);
    cases.push_back({"256-byte window, matches 601 bytes back",
                     png_from_stream(200, 4, declare_window(zlib_stream(far, 15), 0)), false});
    Bytes near = repeating_rows(40, 8);
    cases.push_back({"256-byte window, matches 121 bytes back",
                     png_from_stream(40, 8, declare_window(zlib_stream(near, 15), 0)), true});
    cases.push_back({"ancillary chunk type with a digit",
                     png_from_stream(40, 8, zlib_stream(near, 15), {{"a1bc", {1, 2, 3}}}), false});
    Bytes wide = repeating_rows(1000001, 1);
    cases.push_back(
        {"a side of 1,000,001 pixels", png_from_stream(1000001, 1, zlib_stream(wide, 15)), false});
    // Met in the rows' data, a wrong Adler-32 fails the load; in a chunk of its own, after
    // the last row, the library only warns.
    Bytes wrong_adler = zlib_stream(near, 15);
    wrong_adler.back() ^= 0x5A;
    cases.push_back({"wrong Adler-32", png_from_stream(40, 8, wrong_adler), false});
    // The header names a preset dictionary: its level kept, its check made again.
    Bytes dictionary = zlib_stream(near, 15);
    uint8_t flags = static_cast<uint8_t>((dictionary[1] & 0xC0) | 0x20);
    dictionary[1] = static_cast<uint8_t>(flags + (31 - (dictionary[0] * 256 + flags) % 31) % 31);
    cases.push_back({"a preset dictionary", png_from_stream(40, 8, dictionary), false});
    cases.push_back({"a window of 64 KiB declared",
                     png_from_stream(40, 8, declare_window(zlib_stream(near, 15), 8)), false});
    cases.push_back({"wrong Adler-32 in an IDAT chunk of its own",
                     png_from_stream(40, 8, wrong_adler, {}, 4), true});
    Bytes longer = near;
    longer.push_back(0x33);
    Bytes extra_byte = zlib_stream(longer, 15);
    extra_byte.back() ^= 0x5A;
    cases.push_back({"a byte of data past the rows, then a wrong Adler-32 of its own",
                     png_from_stream(40, 8, extra_byte, {}, 4), true});

    // 40 x 8 pixels: 968 bytes of rows, the last 258 made by the refused symbol from the
    // zero before them (a filter byte the rows then take).
    Bytes literals = random_bytes(968 - 258, 286);
    for (size_t y = 0; y < literals.size(); y += 121) {
        literals[y] = 0;
    }
    literals.back() = 0;
    cases.push_back({"literal/length symbol 286 in a fixed block",
                     png_from_stream(40, 8, stream_with_symbol_286(literals)), false});

    for (const Case &c : cases) {
        std::string file = path("p.png");
        write_file(file, c.file);
        Rgb library;
        ASSERT_EQ(read_with_library(file, &library), c.library_loads) << c.what;
        std::string message;
        bool refused = catches_fatal(load_carrier, &file, &message, nullptr);
        EXPECT_EQ(!refused, c.library_loads) << c.what << ": " << message;
        if (!refused && c.library_loads) {
            ASSERT_EQ(static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH)), library.width);
            const uint8_t *data = ilGetData();
            EXPECT_TRUE(Bytes(data, data + library.pixels.size()) == library.pixels) << c.what;
        }
        // The same verdict where the rows come one by one.
        refused = catches_fatal(stream_carrier, &file, &message, nullptr);
        EXPECT_EQ(!refused, c.library_loads) << c.what << ", streamed: " << message;
        Rgb streamed;
        if (!refused && c.library_loads) {
            ASSERT_TRUE(read_png_with_libpng(path("s.png"), &streamed)) << c.what;
            EXPECT_TRUE(streamed.pixels == library.pixels) << c.what << ", streamed";
        }
        remove(path("s.png").c_str());
    }
}

// The first marker by a plain search.
const uint8_t *plain_marker(const uint8_t *from, const uint8_t *end) {
    for (const uint8_t *p = from; end - p >= 4; p++) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 0xFF && p[3] == 0xFF) {
            return p;
        }
    }
    return nullptr;
}

TEST(PngMarkers, FoundAtEveryAlignmentAsAPlainSearchFindsThem) {
    // On every road this processor runs: near misses around the marker, then the marker
    // at every place of buffers of every length up to 140 (past two of the widest road's
    // steps), the search started at every place before it in the short ones and at the
    // places around the roads' steps in the long ones.
    const Bytes near_misses[] = {{0, 0, 0xFF, 0xFE},
                                 {0, 1, 0xFF, 0xFF},
                                 {0, 0, 0, 0xFF},
                                 {0xFF, 0, 0xFF, 0xFF},
                                 {0, 0, 0xFF}};
    const size_t long_starts[] = {0, 1, 2, 3, 15, 17, 31, 33, 61, 63, 65};
    for (MarkerRoad road : {MARKER_PLAIN, MARKER_SSE2, MARKER_AVX2}) {
        if (!png_marker_road_runs(road)) {
            continue;
        }
        for (size_t length = 0; length <= 140; length++) {
            for (size_t at = 0; at <= length; at++) {
                for (const Bytes &miss : near_misses) {
                    Bytes b = random_bytes(length, static_cast<uint32_t>(length * 256 + at));
                    for (size_t i = 0; i < miss.size() && at + i < length; i++) {
                        b[at + i] = miss[i];
                    }
                    if (at + 7 < length) {
                        const uint8_t marker[4] = {0, 0, 0xFF, 0xFF};
                        std::copy(marker, marker + 4, b.begin() + static_cast<long>(at + 4));
                    }
                    std::vector<size_t> starts;
                    for (size_t from = 0; from <= length; from++) {
                        if (length <= 48 ||
                            std::find(std::begin(long_starts), std::end(long_starts), from) !=
                                std::end(long_starts)) {
                            starts.push_back(from);
                        }
                    }
                    for (size_t from : starts) {
                        const uint8_t *begin = b.data() + from;
                        const uint8_t *end = b.data() + length;
                        ASSERT_EQ(png_find_marker_on(road, begin, end), plain_marker(begin, end))
                            << "road " << road << ", length " << length << ", at " << at
                            << ", from " << from;
                    }
                }
            }
        }
    }
}

TEST(PngChunks, CrcIsTheFormatsForEveryLengthAlignmentAndCut) {
    // The CRC the chunks carry (zlib's), for every length up to 300 at every alignment
    // within a 64-byte line, each also taken in two pieces cut at every third place, and
    // for a stream of a few mebibytes in uneven pieces.
    Bytes b = random_bytes(300 + 64, 7);
    for (size_t offset = 0; offset < 64; offset++) {
        for (size_t length = 0; length <= 300; length++) {
            const uint8_t *data = b.data() + offset;
            uint32_t expected = static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length)));
            ASSERT_EQ(png_crc(0, data, length), expected) << offset << " " << length;
            for (size_t cut = 1; cut < length; cut += 3) {
                ASSERT_EQ(png_crc(png_crc(0, data, cut), data + cut, length - cut), expected)
                    << offset << " " << length << " " << cut;
            }
        }
    }
    Bytes large = random_bytes(size_t{5} << 20, 11);
    uint32_t ours = 0;
    for (size_t at = 0, piece = 1; at < large.size(); at += piece, piece = piece * 3 + 1) {
        size_t take = std::min(piece, large.size() - at);
        ours = png_crc(ours, large.data() + at, take);
    }
    EXPECT_EQ(ours, static_cast<uint32_t>(crc32(0, large.data(), static_cast<uInt>(large.size()))));
}

TEST_F(PngReader, MarkersAcrossChunksAndReadPiecesAreFound) {
    // The writer's blocks, their markers cut by IDAT chunks of every small size and around
    // the reader's 256 KiB pieces: still read block by block, to the same pixels.
    PngCompressor chosen = PNG_FAST;
    Rgb photo = photo_rgb(400, 4000); // three blocks
    Bytes own = own_file(photo, 2, &chosen);
    for (size_t idat : {5, 7, 4096, 262143, 262144, 262145}) {
        write_file(path("p.png"), rechunk_idat(own, idat));
        Rgb ours;
        bool rows_ok = false, by_blocks = false;
        ASSERT_TRUE(reader_pixels(path("p.png"), &ours, &rows_ok, &by_blocks)) << idat;
        EXPECT_TRUE(rows_ok) << idat;
        EXPECT_TRUE(by_blocks) << idat;
        EXPECT_TRUE(ours.pixels == photo.pixels) << idat;
    }
}

} // namespace

namespace {

// The zlib stream that a PNG's IDAT chunks hold.
Bytes idat_stream(const Bytes &png) {
    Bytes stream;
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = static_cast<uint32_t>(png[at] << 24 | png[at + 1] << 16 |
                                                png[at + 2] << 8 | png[at + 3]);
        if (memcmp(&png[at + 4], "IDAT", 4) == 0) {
            stream.insert(stream.end(), png.begin() + static_cast<long>(at + 8),
                          png.begin() + static_cast<long>(at + 8 + length));
        }
        at += 12 + length;
    }
    return stream;
}

// Rows of a kind the writer meets, width by height.
Rgb rows_of(const std::string &kind, uint32_t width, uint32_t height, const std::string &dir) {
    if (kind == "noise") {
        return noisy_rgb(width, height, width + height);
    }
    if (kind == "gradient") {
        return smooth_rgb(width, height);
    }
    Rgb picture;
    picture.width = width;
    picture.height = height;
    if (kind == "flat") {
        picture.pixels.assign(uint64_t{width} * height * 3, 0x6D);
    } else if (kind == "tiled noise") { // repeats 192 bytes apart: the dense coder's rows
        Rgb tile = noisy_rgb(64, 64, 4);
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                auto at = tile.pixels.begin() + ((y % 64) * 64 + x % 64) * 3;
                picture.pixels.insert(picture.pixels.end(), at, at + 3);
            }
        }
    } else { // a JPEG's rows, as the library gives them
        write_fixture(dir + "/rows.jpg", Fixture::jpeg, photo_rgb(width, height));
        EXPECT_TRUE(read_with_library(dir + "/rows.jpg", &picture));
    }
    return picture;
}

TEST_F(PngReader, EveryCoderReadsBackWithZlibLibpngAndTheFastRoad) {
    const uint32_t rows_per_block = png_rows_per_block(600 * 3);
    struct Shape {
        const char *what;
        uint32_t width, height;
    } shapes[] = {
        {"blocks ending at a marker", 600, rows_per_block * 3},
        {"a last block of one row", 600, rows_per_block * 2 + 1},
        {"a row above past the window", 12000, 200},
        {"1 x 1", 1, 1},
    };
    std::vector<std::pair<std::string, Rgb>> pictures;
    for (const char *kind : {"noise", "flat", "gradient", "tiled noise", "JPEG"}) {
        for (const Shape &shape : shapes) {
            pictures.push_back({std::string(kind) + ", " + shape.what,
                                rows_of(kind, shape.width, shape.height, dir)});
        }
    }
    pictures.push_back({"noise, a row wider than a block", rows_of("noise", 700000, 2, dir)});
    pictures.push_back({"flat, a row wider than a block", rows_of("flat", 700000, 2, dir)});
    bool dense_seen = false;
    for (const auto &[what, picture] : pictures) {
        PngCompressor chosen = PNG_FAST;
        Bytes own = own_file(picture, 2, &chosen);
        ASSERT_FALSE(own.empty()) << what;
        dense_seen = dense_seen || chosen == PNG_DENSE;
        // zlib: the one stream, whole, its check included.
        Bytes stream = idat_stream(own);
        uint64_t stride = uint64_t{picture.width} * 3 + 1;
        Bytes raw(stride * picture.height + 1);
        uLongf size = static_cast<uLongf>(raw.size());
        ASSERT_EQ(uncompress(raw.data(), &size, stream.data(), static_cast<uLong>(stream.size())),
                  Z_OK)
            << what;
        EXPECT_EQ(size, stride * picture.height) << what;
        // libpng, and the tool's own reader block by block.
        write_file(path("own.png"), own);
        Rgb with_libpng, ours;
        ASSERT_TRUE(read_png_with_libpng(path("own.png"), &with_libpng)) << what;
        EXPECT_TRUE(with_libpng.pixels == picture.pixels) << what;
        bool rows_ok = false, by_blocks = false;
        ASSERT_TRUE(reader_pixels(path("own.png"), &ours, &rows_ok, &by_blocks)) << what;
        EXPECT_TRUE(rows_ok && by_blocks) << what;
        EXPECT_TRUE(ours.pixels == picture.pixels) << what;
    }
    EXPECT_TRUE(dense_seen);
}

// The writer's block layout built here, with the filter of every block's first row
// chosen by the caller (the other rows take Up): what older writers made, whose first
// rows may need the block before.
Bytes block_layout_file(const Rgb &p, bool (*first_row_alone)(uint32_t block)) {
    uint64_t row_bytes = uint64_t{p.width} * 3;
    uint32_t rows_per_block = png_rows_per_block(row_bytes);
    Bytes stream = {0x78, 0x01};
    uLong adler = adler32(0, nullptr, 0);
    for (uint32_t first = 0, block = 0; first < p.height; first += rows_per_block, block++) {
        uint32_t rows = std::min(rows_per_block, p.height - first);
        Bytes filtered;
        for (uint32_t y = first; y < first + rows; y++) {
            bool alone = y == 0 || (y == first && first_row_alone(block));
            filtered.push_back(alone ? 0 : 2);
            for (uint64_t i = 0; i < row_bytes; i++) {
                uint8_t x = p.pixels[y * row_bytes + i];
                filtered.push_back(
                    alone ? x : static_cast<uint8_t>(x - p.pixels[(y - 1) * row_bytes + i]));
            }
        }
        adler = adler32(adler, filtered.data(), static_cast<uInt>(filtered.size()));
        z_stream z = {};
        deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        Bytes packed(deflateBound(&z, filtered.size()) + 64);
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(filtered.size());
        z.next_out = packed.data();
        z.avail_out = static_cast<uInt>(packed.size());
        bool last = first + rows == p.height;
        deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        packed.resize(packed.size() - z.avail_out);
        deflateEnd(&z);
        stream.insert(stream.end(), packed.begin(), packed.end());
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        stream.push_back(static_cast<uint8_t>(adler >> shift));
    }
    Bytes f = png_start(p.width, p.height, 2, 8);
    png_chunk(f, "IDAT", stream);
    png_chunk(f, "IEND", Bytes());
    return f;
}

TEST_F(PngReader, BlocksWhoseFirstRowNeedsTheBlockBeforeAreMadeInOrder) {
    // Five blocks: every first row on the one above, none of them, and every other one.
    Rgb photo = photo_rgb(400, 8000);
    bool (*const choices[])(uint32_t) = {[](uint32_t) { return false; },
                                         [](uint32_t) { return true; },
                                         [](uint32_t block) { return block % 2 == 1; }};
    for (auto choice : choices) {
        write_file(path("b.png"), block_layout_file(photo, choice));
        Rgb ours;
        bool rows_ok = false, by_blocks = false;
        ASSERT_TRUE(reader_pixels(path("b.png"), &ours, &rows_ok, &by_blocks));
        EXPECT_TRUE(rows_ok);
        EXPECT_TRUE(by_blocks);
        EXPECT_TRUE(ours.pixels == photo.pixels);
        Rgb library;
        ASSERT_TRUE(read_png_with_libpng(path("b.png"), &library));
        EXPECT_TRUE(library.pixels == photo.pixels);
    }
}

// Raw DEFLATE of data, ended with flush (Z_SYNC_FLUSH or Z_FINISH).
Bytes raw_deflate(const Bytes &data, int flush) {
    return zlib_deflate(data, 6, -15, 9, Z_DEFAULT_STRATEGY, flush);
}

// Two blocks in the writer's layout, each in an IDAT chunk, whose first piece ends inside
// a final stored block: read block by block (the piece closed by a final empty block of
// its own) it gives every row; read whole, that block swallows the start of the second
// piece and the stream ends there, its Adler-32 wrong. Row 0 holds a payload that
// reaches the last row.
Bytes piece_ending_in_a_final_block() {
    const uint32_t width = 1000;
    const uint64_t row_bytes = uint64_t{width} * 3;
    const uint32_t rows_per_block = png_rows_per_block(row_bytes);
    const uint32_t height = rows_per_block + 1;
    Bytes raw(uint64_t{height} * (row_bytes + 1), 0); // filter 0, black
    uint32_t file_length = static_cast<uint32_t>(row_bytes * height / 4 - 9 - 10);
    Bytes payload = payload_layout("x", Bytes(), file_length);
    for (size_t n = 0; n < payload.size(); n++) {
        for (size_t k = 0; k < 4; k++) {
            raw[1 + 4 * n + k] = static_cast<uint8_t>((payload[n] >> (2 * k)) & 3);
        }
    }
    const size_t first_raw = uint64_t{rows_per_block} * (row_bytes + 1);
    // The first block's last 9 bytes: the marker, then the closing the block road adds.
    const uint8_t tail[9] = {0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0xFF, 0xFF};
    std::copy(tail, tail + 9, raw.begin() + static_cast<long>(first_raw - 9));
    Bytes first = {0x78, 0x01};
    Bytes before(raw.begin(), raw.begin() + static_cast<long>(first_raw - 9));
    Bytes packed = raw_deflate(before, Z_SYNC_FLUSH);
    first.insert(first.end(), packed.begin(), packed.end());
    // A final stored block of 9 bytes, 4 of them in this piece: the marker.
    const uint8_t stored[9] = {0x01, 0x09, 0x00, 0xF6, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    first.insert(first.end(), stored, stored + 9);
    Bytes second =
        raw_deflate(Bytes(raw.begin() + static_cast<long>(first_raw), raw.end()), Z_FINISH);
    uLong adler = adler32(adler32(0, nullptr, 0), raw.data(), static_cast<uInt>(raw.size()));
    put_be32(second, static_cast<uint32_t>(adler));
    Bytes f = png_start(width, height, 2, 8);
    png_chunk(f, "IDAT", first);
    png_chunk(f, "IDAT", second);
    png_chunk(f, "IEND", Bytes());
    return f;
}

TEST_F(PngReader, BlocksReadAsTheWholeStreamReads) {
    write_file(path("c.png"), piece_ending_in_a_final_block());
    Rgb library;
    ASSERT_FALSE(read_png_with_libpng(path("c.png"), &library)); // the whole stream's verdict
    int fd = open(path("c.png").c_str(), O_RDONLY);
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(png_reader_open(fd, &width, &height));
    EXPECT_TRUE(png_reader_by_blocks()); // the layout is recognised: the blocks refuse it
    Bytes rows(uint64_t{width} * height * 3);
    uint32_t made = 0;
    EXPECT_FALSE(png_reader_rows(rows.data(), height, &made));
    png_reader_close();
    close(fd);
    // As a carrier and as a picture to decode, the run ends with the library's verdict.
    write_file(path("s.bin"), Bytes(100, 7));
    RunResult e = run_vesker({"s.bin", "c.png"}, "\n", dir);
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(ends_with(e.out, "\nerror: could not load image \"c.png\"\n")) << e.out;
    RunResult d = run_vesker({"c.png"}, "\n", dir);
    EXPECT_EQ(d.status, 1);
    EXPECT_TRUE(ends_with(d.out, "\nerror: could not load image \"c.png\"\n")) << d.out;
    EXPECT_FALSE(file_exists(path("x")));
}

TEST_F(PngReader, OwnWriterStartsEveryBlockWithoutTheRowAbove) {
    // What lets each block be unfiltered on the thread that inflated it.
    Rgb photo = photo_rgb(400, 8000);
    PngCompressor chosen = PNG_FAST;
    Bytes stream = idat_stream(own_file(photo, 2, &chosen));
    Bytes raw;
    uLongf size = uLongf{photo.width} * 3 * photo.height + photo.height;
    raw.resize(size);
    ASSERT_EQ(uncompress(raw.data(), &size, stream.data(), static_cast<uLong>(stream.size())),
              Z_OK);
    uint64_t stride = uint64_t{photo.width} * 3 + 1;
    uint32_t rows_per_block = png_rows_per_block(stride - 1);
    for (uint32_t y = 0; y < photo.height; y += rows_per_block) {
        EXPECT_LE(raw[y * stride], 1) << "row " << y;
    }
}

TEST_F(PngReader, BlocksExpectedAheadAreMadeWhileTheCallerWorksAndNoneBeyond) {
    // Enough blocks for several batches on any machine (a batch is at most eight blocks),
    // asked for a batch at a time as a decode asks for them.
    const uint32_t width = 600;
    const uint32_t rows_per_block = png_rows_per_block(uint64_t{width} * 3);
    const uint32_t height = rows_per_block * 24 + 100;
    Rgb picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.resize(uint64_t{width} * height * 3);
    for (uint64_t i = 0; i < picture.pixels.size(); i++) {
        picture.pixels[i] = static_cast<uint8_t>(i * 7 + i / 1800 + (i >> 13));
    }
    PngCompressor chosen = PNG_FAST;
    Bytes own = own_file(picture, 4, &chosen);
    Bytes damaged_stream = idat_stream(own);
    damaged_stream[damaged_stream.size() * 5 / 6] ^= 0x55; // in a late block
    Bytes damaged = png_start(width, height, 2, 8);
    png_chunk(damaged, "IDAT", damaged_stream);
    png_chunk(damaged, "IEND", Bytes());
    const uint64_t row_bytes = uint64_t{width} * 3;
    struct Case {
        std::string what;
        const Bytes *file;
        uint32_t expected; // rows said to be wanted; asked for up to there
        bool close_early;  // closed after the first batch, one running ahead
    };
    const Case cases[] = {
        {"every row", &own, height, false},
        {"the rows of ten and a half blocks", &own, rows_per_block * 21 / 2, false},
        {"closed while a batch runs ahead", &own, height, true},
        {"a late block damaged", &damaged, height, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("a.png"), *c.file);
        int fd = open(path("a.png").c_str(), O_RDONLY);
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(png_reader_open(fd, &w, &h));
        ASSERT_TRUE(png_reader_by_blocks());
        Bytes image(row_bytes * height, 0xEE);
        png_reader_reach(c.expected);
        bool all_ok = true;
        for (uint32_t made = 0; made < c.expected && all_ok;) {
            uint32_t next = 0;
            all_ok = png_reader_rows(image.data(), made + 1, &next);
            if (all_ok && c.file == &own) {
                ASSERT_TRUE(std::equal(image.begin(), image.begin() + long(next * row_bytes),
                                       picture.pixels.begin()))
                    << "rows up to " << next;
            }
            made = next;
            if (c.close_early) {
                break;
            }
        }
        png_reader_close();
        close(fd);
        if (c.file == &damaged) {
            EXPECT_FALSE(all_ok);
            continue;
        }
        EXPECT_TRUE(all_ok);
        if (!c.close_early) {
            // Nothing past the rows said to be wanted was made.
            EXPECT_TRUE(std::all_of(image.begin() + long(c.expected * row_bytes), image.end(),
                                    [](uint8_t b) { return b == 0xEE; }));
        }
    }
}

} // namespace

namespace {

// The PNG (signature and IHDR first, no other chunk) with its stream in two IDAT chunks,
// the first ending at cut.
Bytes split_stream(const Bytes &png, size_t cut) {
    Bytes stream = idat_stream(png);
    Bytes f(png.begin(), png.begin() + 33);
    png_chunk(f, "IDAT", Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
    png_chunk(f, "IDAT", Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
    png_chunk(f, "IEND", Bytes());
    return f;
}

TEST_F(PngReader, LargeStreamsAreCheckedInPartsThatMeetInsideAMarker) {
    // A stream long enough to be checked on several threads, cut into two chunks where a
    // marker is: the parts meet before, inside and after it. Then a CRC broken in the
    // second part.
    PngCompressor chosen = PNG_FAST;
    Rgb photo = photo_rgb(1200, 4000);
    Bytes own = own_file(photo, 2, &chosen);
    Bytes stream = idat_stream(own);
    ASSERT_GE(stream.size(), size_t{8} << 20);
    const uint8_t marker[4] = {0, 0, 0xFF, 0xFF};
    auto found = std::search(stream.begin() + static_cast<long>(stream.size() / 2), stream.end(),
                             marker, marker + 4);
    ASSERT_TRUE(found != stream.end());
    size_t at = static_cast<size_t>(found - stream.begin());
    for (size_t into = 0; into <= 4; into++) {
        write_file(path("p.png"), split_stream(own, at + into));
        Rgb ours;
        bool rows_ok = false, by_blocks = false;
        ASSERT_TRUE(reader_pixels(path("p.png"), &ours, &rows_ok, &by_blocks)) << into;
        EXPECT_TRUE(rows_ok) << into;
        EXPECT_TRUE(by_blocks) << into;
        EXPECT_TRUE(ours.pixels == photo.pixels) << into;
    }
    Bytes broken = split_stream(own, at + 2);
    broken[broken.size() - 12 - 4 - 100] ^= 0x10; // inside the second chunk's data
    write_file(path("b.png"), broken);
    Rgb ours;
    EXPECT_FALSE(reader_pixels(path("b.png"), &ours));
}

} // namespace
