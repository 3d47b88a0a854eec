// Fixture pictures and payloads, made without the code under test.
#include "support.h"

#include "console.h"
#include "ending.h"
#include "output_file.h"

#include <IL/il.h>
#include <IL/ilu.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <png.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

// Green changes by row and blue by column, so a flip, a transposition or swapped channels shows up
// in the values. The pixel at x 2, y 1 is 18, 0x87, 0x4A. Larger pictures wrap at 256.
Rgb asymmetric_rgb(uint32_t width, uint32_t height) {
    Rgb p;
    p.width = width;
    p.height = height;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            p.pixels.push_back(static_cast<uint8_t>(16 * y + x));
            p.pixels.push_back(static_cast<uint8_t>(0x80 + 7 * y));
            p.pixels.push_back(static_cast<uint8_t>(0x40 + 5 * x));
        }
    }
    return p;
}

// The whole pixel follows from i, which has 251 possible values, so the picture fits a palette of
// 256 at any size. At x 10, y 20, i is 330 % 251 = 79 and the pixel is 79, 176, 237.
Rgb few_colours(uint32_t width, uint32_t height) {
    Rgb p;
    p.width = width;
    p.height = height;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            uint32_t i = (x * 7 + y * 13) % 251;
            p.pixels.push_back(static_cast<uint8_t>(i));
            p.pixels.push_back(static_cast<uint8_t>(255 - i));
            p.pixels.push_back(static_cast<uint8_t>(i * 3));
        }
    }
    return p;
}

Rgb noisy_rgb(uint32_t width, uint32_t height, uint32_t seed) {
    Rgb p;
    p.width = width;
    p.height = height;
    p.pixels.resize(uint64_t{width} * height * 3);
    // Unsigned arithmetic wraps, so a seed gives the same picture on every run; the added 1 keeps
    // seed 0 from starting at 0.
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            for (uint32_t c = 0; c < 3; c++) {
                state = state * 1664525u + 1013904223u;
                // The top byte is used because the low bits of such a generator repeat after short
                // periods. The remainder 0 to 24 becomes noise from -12 to 12.
                int noise = static_cast<int>((state >> 24) % 25) - 12;
                // The horizontal ramp is steeper for later channels and can pass 255: with width
                // 99, x 90, y 0 and c 2 it gives 688 / 2 = 344, which the clamp below brings to
                // 255 when the noise is added.
                int base =
                    static_cast<int>((x * (c + 1) * 255) / (width + 1) + (y * 255) / (height + 1)) /
                    2;
                int v = std::min(255, std::max(0, base + noise));
                p.pixels[(uint64_t{y} * width + x) * 3 + c] = static_cast<uint8_t>(v);
            }
        }
    }
    return p;
}

// A black picture of the size.
static Rgb sized(uint32_t width, uint32_t height) {
    Rgb p;
    p.width = width;
    p.height = height;
    p.pixels.resize(uint64_t{width} * height * 3);
    return p;
}

Rgb smooth_rgb(uint32_t width, uint32_t height) {
    Rgb p = sized(width, height);
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            for (uint32_t c = 0; c < 3; c++) {
                double v = 60 + 60.0 * x / width + 50.0 * y / height +
                           30 * std::sin((x + 40.0 * c) / 150.0) * std::cos(y / 170.0);
                p.pixels[(uint64_t{y} * width + x) * 3 + c] = static_cast<uint8_t>(v);
            }
        }
    }
    return p;
}

Rgb gradient_rgb(uint32_t width, uint32_t height) {
    Rgb p = sized(width, height);
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            uint8_t *px = &p.pixels[(uint64_t{y} * width + x) * 3];
            px[0] = static_cast<uint8_t>(uint64_t{x} * 255 / (width - 1));
            px[1] = static_cast<uint8_t>(uint64_t{y} * 255 / (height - 1));
            px[2] = static_cast<uint8_t>((uint64_t{x} + y) * 255 / (width + height - 2));
        }
    }
    return p;
}

// Gradients, soft blobs and noise of +-12, like a photograph.
Rgb photo_rgb(uint32_t width, uint32_t height) {
    Rgb p = smooth_rgb(width, height);
    uint32_t state = 12345;
    for (uint64_t i = 0; i < p.pixels.size(); i++) {
        state = state * 1664525u + 1013904223u;
        // The three channels of a pixel share the blob's position, while the noise is drawn anew
        // for each byte.
        uint64_t pixel = i / 3;
        double bx = static_cast<double>(pixel % width) - width * 0.6;
        double by = static_cast<double>(pixel / width) - height * 0.4;
        // The blob is centred 60% across and 40% down and adds 50 there; 500 pixels away it adds
        // 50 * exp(-0.5), about 30. Its width is in pixels, so in a small picture it is nearly
        // flat.
        double blob = 50 * std::exp(-(bx * bx + by * by) / (2.0 * 500 * 500));
        int v = p.pixels[i] + static_cast<int>(blob) + static_cast<int>((state >> 24) % 25) - 12;
        p.pixels[i] = static_cast<uint8_t>(std::min(255, std::max(0, v)));
    }
    return p;
}

void put_be32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(static_cast<uint8_t>(v >> s));
    }
}

void png_chunk(Bytes &file, const char *type, const Bytes &data) {
    put_be32(file, static_cast<uint32_t>(data.size()));
    // Type and data are joined first because the CRC runs over both, but not over the length.
    // Empty data is fine, as IEND uses it.
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    file.insert(file.end(), body.begin(), body.end());
    put_be32(file, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

Bytes png_start(uint32_t width, uint32_t height, int colour_type, int depth) {
    Bytes f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // The three zeros are the compression method, the filter method and no interlace.
    ihdr.insert(ihdr.end(),
                {static_cast<uint8_t>(depth), static_cast<uint8_t>(colour_type), 0, 0, 0});
    png_chunk(f, "IHDR", ihdr);
    return f;
}

namespace {
void put_le16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, each half low byte first: 0x01020304 is stored as 04 03 02 01.
void put_le32(Bytes &b, uint32_t v) {
    put_le16(b, v & 0xFFFF);
    put_le16(b, v >> 16);
}

// Distinct colours of the picture as a palette, and each pixel's index.
bool palette_of(const Rgb &p, Bytes *palette, Bytes *indices) {
    for (size_t i = 0; i < p.pixels.size(); i += 3) {
        size_t k = 0;
        for (; k < palette->size(); k += 3) {
            if (std::equal(palette->begin() + static_cast<long>(k),
                           palette->begin() + static_cast<long>(k) + 3,
                           p.pixels.begin() + static_cast<long>(i))) {
                break;
            }
        }
        if (k == palette->size()) {
            // 768 bytes are 256 colours, the most a one-byte index can reach; one more colour
            // fails and leaves the outputs partly filled.
            if (palette->size() == 768) {
                return false;
            }
            palette->insert(palette->end(), p.pixels.begin() + static_cast<long>(i),
                            p.pixels.begin() + static_cast<long>(i) + 3);
        }
        indices->push_back(static_cast<uint8_t>(k / 3));
    }
    return true;
}

// With 8 bits the picture must have at most 256 colours, or the process aborts; any other value of
// bits is written as three bytes a pixel, so 24 is the one that fits.
Bytes bmp_file(const Rgb &p, int bits, bool top_down) {
    Bytes palette, indices;
    if (bits == 8 && !palette_of(p, &palette, &indices)) {
        abort();
    }
    // Rows are padded to a multiple of four bytes: 5 pixels at 24 bits take 15 bytes, and (15 + 3)
    // & ~3 gives 16.
    uint32_t row_bytes = (p.width * static_cast<uint32_t>(bits) / 8 + 3) & ~3u;
    uint32_t palette_bytes = bits == 8 ? 1024 : 0;
    // The pixels start after the 14-byte file header, the 40-byte info header and the palette, if
    // there is one.
    uint32_t offset = 54 + palette_bytes;
    Bytes f = {'B', 'M'};
    put_le32(f, offset + row_bytes * p.height);
    put_le32(f, 0);
    put_le32(f, offset);
    put_le32(f, 40);
    put_le32(f, p.width);
    // A negative height tells a BMP reader that the top row comes first; the row order chosen
    // below has to agree with it.
    put_le32(f, top_down ? static_cast<uint32_t>(-static_cast<int32_t>(p.height)) : p.height);
    put_le16(f, 1);
    put_le16(f, static_cast<uint32_t>(bits));
    put_le32(f, 0);
    put_le32(f, row_bytes * p.height);
    put_le32(f, 2835);
    put_le32(f, 2835);
    put_le32(f, bits == 8 ? 256 : 0);
    put_le32(f, 0);
    for (uint32_t i = 0; i < palette_bytes / 4; i++) {
        // The table has 256 entries however few colours are used, so the rest are filled with
        // black. Entries are stored blue, green, red and a zero byte.
        bool used = i * 3 < palette.size();
        f.push_back(used ? palette[i * 3 + 2] : 0);
        f.push_back(used ? palette[i * 3 + 1] : 0);
        f.push_back(used ? palette[i * 3] : 0);
        f.push_back(0);
    }
    for (uint32_t r = 0; r < p.height; r++) {
        uint32_t y = top_down ? r : p.height - 1 - r;
        Bytes row;
        for (uint32_t x = 0; x < p.width; x++) {
            size_t i = (uint64_t{y} * p.width + x) * 3;
            if (bits == 8) {
                row.push_back(indices[i / 3]);
            } else {
                row.push_back(p.pixels[i + 2]);
                row.push_back(p.pixels[i + 1]);
                row.push_back(p.pixels[i]);
            }
        }
        // Fills the row with zeros up to the padded length that the header's sizes were worked out
        // from.
        row.resize(row_bytes, 0);
        f.insert(f.end(), row.begin(), row.end());
    }
    return f;
}

Bytes tga_file(const Rgb &p) {
    // Image type 2 is uncompressed true colour; the other header bytes before the width are zero,
    // so there is no ID field and no colour map.
    Bytes f = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put_le16(f, p.width);
    put_le16(f, p.height);
    f.push_back(24);
    f.push_back(0); // bottom-left origin
    for (uint32_t r = 0; r < p.height; r++) {
        // Rows go out from the last to the first to match the bottom-left origin in the header.
        uint32_t y = p.height - 1 - r;
        for (uint32_t x = 0; x < p.width; x++) {
            size_t i = (uint64_t{y} * p.width + x) * 3;
            f.push_back(p.pixels[i + 2]);
            f.push_back(p.pixels[i + 1]);
            f.push_back(p.pixels[i]);
        }
    }
    return f;
}

// GIF with 9-bit LZW codes only: a clear code before the table would grow.
Bytes gif_file(const Rgb &p) {
    Bytes palette, indices;
    if (!palette_of(p, &palette, &indices)) {
        abort();
    }
    // The flags byte 0xF7 declares a global table of 256 colours, so the palette is padded to that
    // size.
    palette.resize(768, 0);
    Bytes f = {'G', 'I', 'F', '8', '9', 'a'};
    put_le16(f, p.width);
    put_le16(f, p.height);
    f.push_back(0xF7);
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), palette.begin(), palette.end());
    f.push_back(0x2C);
    put_le16(f, 0);
    put_le16(f, 0);
    put_le16(f, p.width);
    put_le16(f, p.height);
    f.push_back(0);
    // A minimum code size of 8 makes the first codes 9 bits wide, with 256 as the clear code and
    // 257 as the end code.
    f.push_back(8);
    Bytes codes;
    uint32_t bits = 0, nbits = 0;
    // Packs codes from the low bit up. For 256 and then 5, the first call writes 0x00 and keeps
    // one set bit; the second has 5 << 1 | 1 = 0x0B, writes that and keeps two zero bits. At most
    // 7 bits stay behind, so bits cannot overflow.
    auto emit = [&](uint32_t code) {
        bits |= code << nbits;
        nbits += 9;
        while (nbits >= 8) {
            codes.push_back(static_cast<uint8_t>(bits));
            bits >>= 8;
            nbits -= 8;
        }
    };
    for (size_t i = 0; i < indices.size(); i++) {
        // A decoder adds an entry for every code after the first one following a clear. 200 codes
        // add 199 entries, 258 to 456, which stays below 512, where codes would grow to 10 bits.
        if (i % 200 == 0) {
            emit(256);
        }
        emit(indices[i]);
    }
    emit(257);
    // The last code rarely ends on a byte boundary; its remaining bits go out in a final byte with
    // zeros above them.
    if (nbits > 0) {
        codes.push_back(static_cast<uint8_t>(bits));
    }
    // A block's length is one byte, so the codes are cut at 255: 600 bytes become blocks of 255,
    // 255 and 90. The zero written after the loop ends the list.
    for (size_t i = 0; i < codes.size(); i += 255) {
        size_t n = std::min<size_t>(255, codes.size() - i);
        f.push_back(static_cast<uint8_t>(n));
        f.insert(f.end(), codes.begin() + static_cast<long>(i),
                 codes.begin() + static_cast<long>(i + n));
    }
    f.push_back(0);
    f.push_back(0x3B);
    return f;
}

} // namespace

void init_library() {
    static bool ready = false;
    if (!ready) {
        ilInit();
        iluInit();
        ready = true;
    }
}

void write_png_raw(const std::string &path, uint32_t width, uint32_t height, int colour_type,
                   int depth, const Bytes &samples, const Bytes &palette) {
    int channels = colour_type == 0   ? 1
                   : colour_type == 2 ? 3
                   : colour_type == 3 ? 1
                   : colour_type == 4 ? 2
                                      : 4;
    // Rounds a row up to whole bytes: 5 grey pixels of depth 1 take (5 + 7) / 8 = 1 byte. samples
    // must hold this many bytes for each row, with 16-bit samples high byte first.
    size_t row_bytes = (size_t{width} * static_cast<size_t>(channels * depth) + 7) / 8;
    Bytes raw;
    for (uint32_t y = 0; y < height; y++) {
        // Filter type 0 goes before each row, so the samples are stored unchanged.
        raw.push_back(0);
        raw.insert(raw.end(), samples.begin() + static_cast<long>(y * row_bytes),
                   samples.begin() + static_cast<long>((y + 1) * row_bytes));
    }
    // compressBound gives room for the worst case; compress then sets size to what it really
    // wrote, and the buffer is cut to that.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    Bytes f = png_start(width, height, colour_type, depth);
    // The palette has to come before the image data that refers to it.
    if (!palette.empty()) {
        png_chunk(f, "PLTE", palette);
    }
    png_chunk(f, "IDAT", packed);
    png_chunk(f, "IEND", Bytes());
    write_file(path, f);
}

const char *fixture_extension(Fixture kind) {
    switch (kind) {
    case Fixture::bmp24_bottom_up:
    case Fixture::bmp24_top_down:
    case Fixture::bmp8_palette:
        return ".bmp";
    case Fixture::tga_bottom_left:
        return ".tga";
    case Fixture::gif:
        return ".gif";
    case Fixture::jpeg:
        return ".jpg";
    case Fixture::ppm:
        return ".ppm";
    // The PNG kinds all end up here, and so would a new kind without a case of its own.
    default:
        return ".png";
    }
}

const char *fixture_name(Fixture kind) {
    // The enumerator's number is the index, so this list must keep the order of Fixture and grow
    // with it.
    static const char *names[] = {"png_rgb",
                                  "png_gray",
                                  "png_gray_alpha",
                                  "png_palette",
                                  "png_rgba",
                                  "png_rgb16",
                                  "bmp24_bottom_up",
                                  "bmp24_top_down",
                                  "bmp8_palette",
                                  "tga_bottom_left",
                                  "gif",
                                  "jpeg",
                                  "ppm"};
    return names[static_cast<int>(kind)];
}

void write_fixture(const std::string &path, Fixture kind, const Rgb &p) {
    Bytes samples;
    size_t n = size_t{p.width} * p.height;
    switch (kind) {
    case Fixture::png_rgb:
        write_png_raw(path, p.width, p.height, 2, 8, p.pixels);
        return;
    case Fixture::png_gray:
    case Fixture::png_gray_alpha:
        for (size_t i = 0; i < n; i++) {
            // Grey is taken from the red channel; green and blue are dropped.
            samples.push_back(p.pixels[i * 3]);
            if (kind == Fixture::png_gray_alpha) {
                // Alpha runs from 200 to 249, so no pixel is fully opaque and a reader that drops
                // or applies alpha can be told apart.
                samples.push_back(static_cast<uint8_t>(200 + i % 50));
            }
        }
        write_png_raw(path, p.width, p.height, kind == Fixture::png_gray ? 0 : 4, 8, samples);
        return;
    case Fixture::png_palette: {
        Bytes palette;
        if (!palette_of(p, &palette, &samples)) {
            abort();
        }
        write_png_raw(path, p.width, p.height, 3, 8, samples, palette);
        return;
    }
    case Fixture::png_rgba:
        for (size_t i = 0; i < n; i++) {
            samples.insert(samples.end(), p.pixels.begin() + static_cast<long>(i * 3),
                           p.pixels.begin() + static_cast<long>(i * 3 + 3));
            samples.push_back(255);
        }
        write_png_raw(path, p.width, p.height, 6, 8, samples);
        return;
    case Fixture::png_rgb16:
        for (uint8_t v : p.pixels) {
            // The high byte is the picture's value and the low byte always differs from it: 0x12
            // becomes 0x12 0x48. Reading the wrong half therefore gives other pixels.
            samples.push_back(v);
            samples.push_back(static_cast<uint8_t>(v ^ 0x5A));
        }
        write_png_raw(path, p.width, p.height, 2, 16, samples);
        return;
    case Fixture::bmp24_bottom_up:
        write_file(path, bmp_file(p, 24, false));
        return;
    case Fixture::bmp24_top_down:
        write_file(path, bmp_file(p, 24, true));
        return;
    case Fixture::bmp8_palette:
        write_file(path, bmp_file(p, 8, false));
        return;
    case Fixture::tga_bottom_left:
        write_file(path, tga_file(p));
        return;
    case Fixture::gif:
        write_file(path, gif_file(p));
        return;
    case Fixture::jpeg: {
        init_library();
        ILuint image;
        ilGenImages(1, &image);
        ilBindImage(image);
        Bytes copy = p.pixels;
        ilTexImage(p.width, p.height, 1, 3, IL_RGB, IL_UNSIGNED_BYTE, copy.data());
        // The rows in p start at the top. The origin belongs to the bound image, so it is set
        // after ilTexImage and before the save; with a lower-left origin the JPEG would come out
        // upside down.
        ilRegisterOrigin(IL_ORIGIN_UPPER_LEFT);
        // Without this the library refuses to save over an existing file.
        ilEnable(IL_FILE_OVERWRITE);
        if (!ilSave(IL_JPG, path.c_str())) {
            abort();
        }
        ilDeleteImages(1, &image);
        return;
    }
    case Fixture::ppm: {
        std::string header =
            "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
        Bytes file(header.begin(), header.end());
        file.insert(file.end(), p.pixels.begin(), p.pixels.end());
        write_file(path, file);
        return;
    }
    }
}

// Rebuilds each byte from the two low bits of four colour bytes, lowest pair first: 0x91, 0x92,
// 0x93, 0x90 give 1 + 8 + 48 + 0 = 57. first_byte counts payload bytes, so colour_bytes must hold
// at least 4 * (first_byte + count).
Bytes payload_bytes(const Bytes &colour_bytes, size_t count, size_t first_byte) {
    Bytes out;
    for (size_t n = first_byte; n < first_byte + count; n++) {
        uint8_t v = 0;
        for (size_t k = 0; k < 4; k++) {
            v = static_cast<uint8_t>(v | (colour_bytes[4 * n + k] & 3u) << (2 * k));
        }
        out.push_back(v);
    }
    return out;
}

// The reverse of payload_bytes. The background 0x90 has its two low bits clear, so colour bytes
// past the payload read back as zeros. colour_bytes must be at least four times the payload's
// size.
Bytes pack_payload(const Bytes &payload, size_t colour_bytes) {
    Bytes pixels(colour_bytes, 0x90);
    for (size_t n = 0; n < payload.size(); n++) {
        for (size_t k = 0; k < 4; k++) {
            pixels[4 * n + k] = static_cast<uint8_t>(0x90 | ((payload[n] >> (2 * k)) & 3));
        }
    }
    return pixels;
}

// Two 32-bit little-endian numbers, the recorded length and the name's size, then the name and the
// file with nothing between them. The recorded length is passed separately from file, so a test
// can make the two disagree. For length 5 and the name "a.txt" the first eight bytes are 05 00 00
// 00 05 00 00 00.
Bytes payload_layout(const std::string &name, const Bytes &file, uint32_t recorded_length) {
    Bytes p;
    for (uint32_t v : {recorded_length, static_cast<uint32_t>(name.size())}) {
        for (int s = 0; s < 32; s += 8) {
            p.push_back(static_cast<uint8_t>(v >> s));
        }
    }
    p.insert(p.end(), name.begin(), name.end());
    p.insert(p.end(), file.begin(), file.end());
    return p;
}
