#include "image_header.h"

#include "byte_order.h"
#include "png_chunk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Declared {
    uint64_t width;
    uint64_t height;
    uint64_t bytes_per_pixel;
};

bool read_at(FILE *file, long offset, uint8_t *buffer, size_t count) {
    return fseek(file, offset, SEEK_SET) == 0 && fread(buffer, 1, count, file) == count;
}

// Size of the file in bytes; -1 when it cannot be known.
long file_length(FILE *file) {
    return fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
}

// True when the file holds at least bytes bytes. The library's readers "load" a BMP or
// TGA cut short with whatever memory holds (a few bytes then cost gigabytes) and loop on
// a short PNM, so the pixel data that a header declares must be there.
bool file_holds(FILE *file, uint64_t bytes) {
    long size = file_length(file);
    return size >= 0 && static_cast<uint64_t>(size) >= bytes;
}

// What the chunk list says: whether a tRNS chunk comes before the image data (the library
// then adds alpha to a gray or RGB picture; a list that cannot be followed that far
// counts as one with tRNS), and the bytes of image data the IDAT chunks hold, as far as
// the file holds them.
struct PngChunks {
    bool transparency;
    uint64_t data_bytes;
};

PngChunks png_chunks(int fd, uint64_t file_size) {
    PngChunks found = {true, 0};
    bool decided = false; // by a tRNS chunk or the first IDAT, whichever comes first
    PngChunkWalk walk = {};
    walk.checked = false;
    PngChunk chunk;
    if (!png_walk_begin(&walk, fd, file_size)) {
        return found;
    }
    for (uint32_t chunks = 0; chunks < (1u << 24) && png_walk_next(&walk, &chunk); chunks++) {
        if (png_chunk_is(&chunk, "IEND")) {
            break;
        }
        bool data = png_chunk_is(&chunk, "IDAT");
        if (!decided && (data || png_chunk_is(&chunk, "tRNS"))) {
            found.transparency = !data;
            decided = true;
        }
        if (data) {
            found.data_bytes += chunk.length;
        }
    }
    if (found.data_bytes > file_size) {
        found.data_bytes = file_size;
    }
    return found;
}

bool png_size(FILE *file, int fd, Declared *out) {
    long size = file_length(file);
    PngChunkWalk walk = {};
    PngChunk first;
    PngHeader h;
    if (size < 0 || !png_walk_begin(&walk, fd, static_cast<uint64_t>(size)) ||
        !png_walk_next(&walk, &first) || !png_read_header(fd, &first, &h)) {
        return false;
    }
    PngChunks chunks = png_chunks(fd, static_cast<uint64_t>(size));
    uint64_t channels;
    switch (h.colour_type) {
    case 0:
        channels = chunks.transparency ? 2 : 1; // a tRNS chunk adds alpha
        break;
    case 2:
        channels = chunks.transparency ? 4 : 3;
        break;
    case 3:
        channels = 1;
        break;
    case 4:
        channels = 2;
        break;
    case 6:
        channels = 4;
        break;
    default:
        return false;
    }
    *out = {h.width, h.height, channels * (h.bit_depth == 16 ? 2 : 1)};
    if (!fits_image_limit(out->width * out->height)) {
        return true; // refused for its size
    }
    // Deflate packs at most about 1032 bytes into one: the rows the header declares must
    // fit the data the file holds, or the library would set up the picture for nothing.
    static const uint64_t samples[7] = {1, 0, 3, 1, 2, 0, 4};
    uint64_t row = (out->width * samples[h.colour_type] * h.bit_depth + 7) / 8 + 1;
    return chunks.data_bytes * 1032 + 1032 * 64 >= row * out->height;
}

bool is_jpeg_frame_marker(uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// A Huffman-coded scan spends at least one bit on every block of each component it holds,
// so a file smaller than the blocks of its smallest component, in bits, cannot hold its
// first scan. The library's decoder fills what is missing and decodes the whole declared
// picture anyway: a few kilobytes could cost minutes and gigabytes.
bool jpeg_holds_first_scan(FILE *file, uint8_t marker, uint64_t width, uint64_t height,
                           uint32_t components) {
    bool arithmetic = marker >= 0xC9;
    if (arithmetic || components == 0) {
        return true; // arithmetic coding may take less than a bit a block
    }
    uint8_t c[3 * 255];
    if (fread(c, 3, components, file) != components) {
        return false;
    }
    uint32_t h_max = 1, v_max = 1;
    for (uint32_t i = 0; i < components; i++) {
        uint32_t h = c[3 * i + 1] >> 4, v = c[3 * i + 1] & 15u;
        if (h == 0 || v == 0) {
            return false;
        }
        h_max = h > h_max ? h : h_max;
        v_max = v > v_max ? v : v_max;
    }
    uint64_t fewest = UINT64_MAX;
    for (uint32_t i = 0; i < components; i++) {
        uint64_t w = (width * (c[3 * i + 1] >> 4) + h_max - 1) / h_max;
        uint64_t h = (height * (c[3 * i + 1] & 15u) + v_max - 1) / v_max;
        uint64_t blocks = ((w + 7) / 8) * ((h + 7) / 8);
        fewest = blocks < fewest ? blocks : fewest;
    }
    return file_holds(file, (fewest + 7) / 8);
}

bool jpeg_size(FILE *file, int, Declared *out) {
    uint8_t b[8];
    if (!read_at(file, 0, b, 2) || b[0] != 0xFF || b[1] != 0xD8) {
        return false;
    }
    for (;;) {
        int c = fgetc(file);
        if (c != 0xFF) {
            return false;
        }
        while (c == 0xFF) {
            c = fgetc(file);
        }
        if (c == EOF || c == 0xD9 || c == 0xDA) {
            return false; // no frame header before the image data
        }
        uint8_t marker = static_cast<uint8_t>(c);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            continue; // markers without a length
        }
        if (fread(b, 1, 2, file) != 2 || be16(b) < 2) {
            return false;
        }
        uint32_t length = be16(b) - 2;
        if (is_jpeg_frame_marker(marker)) {
            if (length < 6 || fread(b, 1, 6, file) != 6) {
                return false;
            }
            *out = {be16(b + 3), be16(b + 1), b[5]};
            return length >= 6 + 3u * b[5] &&
                   jpeg_holds_first_scan(file, marker, out->width, out->height, b[5]);
        }
        if (fseek(file, static_cast<long>(length), SEEK_CUR) != 0) {
            return false;
        }
    }
}

bool bmp_size(FILE *file, int, Declared *out) {
    uint8_t h[34];
    if (!read_at(file, 0, h, 26) || h[0] != 'B' || h[1] != 'M') {
        return false;
    }
    uint32_t header_size = le32(h + 14);
    uint32_t bit_count;
    uint32_t compression = 0;
    if (header_size == 12) {
        *out = {le16(h + 18), le16(h + 20), 0};
        bit_count = le16(h + 24);
    } else {
        if (!read_at(file, 0, h, 34)) {
            return false;
        }
        int64_t height = static_cast<int32_t>(le32(h + 22)); // negative: rows top-down
        *out = {le32(h + 18), static_cast<uint64_t>(height < 0 ? -height : height), 0};
        bit_count = le16(h + 28);
        compression = le32(h + 30);
    }
    out->bytes_per_pixel = bit_count <= 8 ? 1 : bit_count <= 24 ? 3 : 4;
    if (!fits_image_limit(out->width * out->height) || bit_count > 32) {
        return true; // refused for its size
    }
    uint64_t data_offset = le32(h + 10);
    if (compression == 0 || compression == 3) {
        uint64_t row_bytes = (out->width * bit_count + 31) / 32 * 4;
        return file_holds(file, data_offset + row_bytes * out->height);
    }
    if (compression == 1 || compression == 2) {
        // Run-length rows: at least one two-byte run per 255 pixels.
        return file_holds(file, data_offset + 2 * ((out->width + 254) / 255) * out->height);
    }
    return true;
}

bool gif_size(FILE *file, int, Declared *out) {
    uint8_t h[10];
    if (!read_at(file, 0, h, sizeof h) || memcmp(h, "GIF8", 4) != 0) {
        return false;
    }
    *out = {le16(h + 6), le16(h + 8), 1};
    // The library sets up the whole screen first. A 12-bit code stands for at most 4096
    // pixels, so a real picture takes at least 3 bytes for every 8192 of them.
    return file_holds(file, 13 + out->width * out->height / 8192 * 3);
}

bool tga_size(FILE *file, int, Declared *out) {
    uint8_t h[18];
    if (!read_at(file, 0, h, sizeof h)) {
        return false;
    }
    uint32_t depth = h[16];
    uint32_t image_type = h[2] & 7u; // 1 colour-mapped, 2 true colour, 3 gray
    uint64_t bytes = image_type == 3 ? (depth > 8 ? 2 : 1) : 4;
    *out = {le16(h + 12), le16(h + 14), bytes};
    uint64_t pixel_bytes = (depth + 7) / 8;
    uint64_t colour_map = h[1] != 0 ? uint64_t{le16(h + 5)} * ((h[7] + 7u) / 8) : 0;
    uint64_t data_offset = 18 + h[0] + colour_map;
    uint64_t pixels = out->width * out->height;
    if (h[2] >= 1 && h[2] <= 3) {
        return file_holds(file, data_offset + pixels * pixel_bytes);
    }
    if (h[2] >= 9 && h[2] <= 11) {
        // Run-length packets hold at most 128 pixels each.
        return file_holds(file, data_offset + (pixels + 127) / 128 * (1 + pixel_bytes));
    }
    return true;
}

bool is_pnm_blank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Reads the next decimal number of a PNM header, skipping blanks and comments; the
// number must end with a blank, which is consumed.
bool pnm_number(FILE *file, uint64_t *value) {
    int c = fgetc(file);
    for (;;) {
        if (c == '#') {
            while (c != '\n' && c != EOF) {
                c = fgetc(file);
            }
        } else if (is_pnm_blank(c)) {
            c = fgetc(file);
        } else {
            break;
        }
    }
    if (c < '0' || c > '9') {
        return false;
    }
    *value = 0;
    while (c >= '0' && c <= '9') {
        *value = *value * 10 + static_cast<uint64_t>(c - '0');
        if (*value > 0xFFFFFFFFu) {
            return false;
        }
        c = fgetc(file);
    }
    return is_pnm_blank(c);
}

// A PNM header must be whole, and a binary file must hold all the samples it declares:
// the library's reader loops without end on a header cut short.
bool pnm_size(FILE *file, int, Declared *out) {
    uint8_t h[3];
    if (!read_at(file, 0, h, 3) || h[0] != 'P' || h[1] < '1' || h[1] > '6' || !is_pnm_blank(h[2])) {
        return false;
    }
    fseek(file, 2, SEEK_SET);
    uint64_t maxval = 1;
    if (!pnm_number(file, &out->width) || !pnm_number(file, &out->height)) {
        return false;
    }
    bool bitmap = h[1] == '1' || h[1] == '4';
    if (!bitmap && (!pnm_number(file, &maxval) || maxval == 0 || maxval > 65535)) {
        return false;
    }
    bool colour = h[1] == '3' || h[1] == '6';
    out->bytes_per_pixel = (colour ? 3u : 1u) * (maxval > 255 ? 2u : 1u);
    if (h[1] >= '4' && fits_image_limit(out->width * out->height)) {
        long data_start = ftell(file);
        uint64_t data_bytes = h[1] == '4' ? (out->width + 7) / 8 * out->height
                                          : out->width * out->height * out->bytes_per_pixel;
        return data_start >= 0 && file_holds(file, static_cast<uint64_t>(data_start) + data_bytes);
    }
    return true;
}

// The file as a stream of its own position, read with pread: no descriptor is made and
// the process's own position stays.
struct HeaderCookie {
    int fd;
    off_t position;
};

ssize_t header_read(void *context, char *buffer, size_t size) {
    HeaderCookie *cookie = static_cast<HeaderCookie *>(context);
    ssize_t got;
    do {
        got = pread(cookie->fd, buffer, size, cookie->position);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        cookie->position += got;
    }
    return got;
}

int header_seek(void *context, off64_t *offset, int whence) {
    HeaderCookie *cookie = static_cast<HeaderCookie *>(context);
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? cookie->position : -1;
    if (whence == SEEK_END) {
        struct stat info;
        if (syscall(SYS_fstat, cookie->fd, &info) != 0) { // no path beside it
            return -1;
        }
        base = info.st_size;
    }
    if (base < 0 || base + *offset < 0) {
        return -1;
    }
    cookie->position = base + *offset;
    *offset = cookie->position;
    return 0;
}

const cookie_io_functions_t header_stream = {header_read, nullptr, header_seek, nullptr};

} // namespace

bool declared_size_ok(int fd, ILenum type, uint64_t *declared_bytes) {
    *declared_bytes = 0;
    bool (*reader)(FILE *, int, Declared *) = nullptr;
    switch (type) {
    case IL_PNG:
        reader = png_size;
        break;
    case IL_JPG:
        reader = jpeg_size;
        break;
    case IL_BMP:
        reader = bmp_size;
        break;
    case IL_GIF:
        reader = gif_size;
        break;
    case IL_TGA:
        reader = tga_size;
        break;
    case IL_PNM:
        reader = pnm_size;
        break;
    default:
        return true;
    }
    HeaderCookie cookie = {fd, 0};
    FILE *file = fopencookie(&cookie, "rb", header_stream);
    if (file == nullptr) {
        return false;
    }
    Declared size = {0, 0, 0};
    bool known = reader(file, fd, &size);
    fclose(file);
    if (!known || size.width == 0 || size.height == 0 || size.bytes_per_pixel == 0) {
        return false;
    }
    // Each factor is below 2^32 and bytes_per_pixel is at most 8: no product wraps.
    uint64_t pixels = size.width * size.height;
    if (!fits_image_limit(pixels) || !fits_image_limit(pixels * size.bytes_per_pixel)) {
        return false;
    }
    *declared_bytes = pixels * size.bytes_per_pixel;
    return true;
}
