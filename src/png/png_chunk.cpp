#include "png_chunk.h"

#include "image_limits.h"

#include <cerrno>
#include <cstring>
#include <isa-l/crc.h>
#include <unistd.h>

bool read_exactly(int fd, uint64_t offset, uint8_t *buffer, size_t count) {
    size_t got = 0;
    while (got < count) {
        // pread may return fewer bytes than asked, so the loop goes on from what it has; 0 means
        // the file ended early and counts as failure.
        ssize_t n = pread(fd, buffer + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool png_header_is_rgb8(const PngHeader *h) {
    return h->bit_depth == 8 && h->colour_type == 2 && h->compression == 0 && h->filter == 0 &&
           h->interlace == 0 && h->width != 0 && h->height != 0 && h->width <= png_side_limit &&
           h->height <= png_side_limit && fits_image_limit(uint64_t{h->width} * h->height * 3);
}

bool png_chunk_is(const PngChunk *chunk, const char *type) {
    return memcmp(chunk->type, type, 4) == 0;
}

bool png_chunk_is_critical(const PngChunk *chunk) {
    return (chunk->type[0] & 0x20) == 0;
}

namespace {

// A chunk type the image library reads is four ASCII letters.
bool type_is_letters(const char *type) {
    for (int i = 0; i < 4; i++) {
        // Clearing bit 0x20 folds lower case onto upper: 'a' (0x61) becomes 0x41, while '{' (0x7B)
        // becomes 0x5B, just past 'Z'.
        unsigned letter = static_cast<unsigned char>(type[i]) & ~0x20u;
        if (letter < 'A' || letter > 'Z') {
            return false;
        }
    }
    return true;
}

} // namespace

uint32_t png_crc(uint32_t crc, const uint8_t *data, size_t size) {
    return crc32_gzip_refl(crc, data, size);
}

bool png_chunk_crc_ok(int fd, const PngChunk *chunk, uint8_t *buffer,
                      void (*data)(void *context, const uint8_t *piece, size_t size),
                      void *context) {
    uint32_t crc = png_crc(0, reinterpret_cast<const uint8_t *>(chunk->type), 4);
    uint64_t at = chunk->data_offset;
    uint64_t end = at + chunk->length;
    while (at < end) {
        // A chunk of 600 KiB is read as 256, 256 and 88 KiB; an empty one skips the loop, leaving
        // the CRC of its type alone.
        size_t take = end - at < png_crc_piece ? static_cast<size_t>(end - at) : png_crc_piece;
        if (!read_exactly(fd, at, buffer, take)) {
            return false;
        }
        crc = png_crc(crc, buffer, take);
        if (data != nullptr) {
            // The pieces are handed over before the CRC is known, so what data makes of them
            // counts only once this function returns true.
            data(context, buffer, take);
        }
        at += take;
    }
    uint8_t stored[4];
    return read_exactly(fd, end, stored, 4) && be32(stored) == crc;
}

// Leaves walk->checked alone: the caller must set it before the first png_walk_next.
bool png_walk_begin(PngChunkWalk *walk, int fd, uint64_t file_size) {
    walk->fd = fd;
    walk->file_size = file_size;
    walk->next = sizeof png_signature;
    uint8_t head[sizeof png_signature];
    return read_exactly(fd, 0, head, sizeof head) && memcmp(head, png_signature, sizeof head) == 0;
}

bool png_walk_next(PngChunkWalk *walk, PngChunk *chunk) {
    uint64_t at = walk->next;
    uint8_t head[8];
    if ((walk->checked && at + 12 > walk->file_size) || !read_exactly(walk->fd, at, head, 8)) {
        return false;
    }
    chunk->length = be32(head);
    memcpy(chunk->type, head + 4, 4);
    chunk->data_offset = at + 8;
    // The 12 bytes are length, type and CRC: an IHDR at 8 with 13 data bytes puts next at 33. It
    // moves even when the checks below fail.
    walk->next = at + 12 + uint64_t{chunk->length};
    return !walk->checked || (type_is_letters(chunk->type) && chunk->length <= 0x7FFFFFFFu &&
                              walk->next <= walk->file_size);
}

bool png_read_header(int fd, const PngChunk *chunk, PngHeader *header) {
    uint8_t h[13];
    if (!png_chunk_is(chunk, "IHDR") || !read_exactly(fd, chunk->data_offset, h, sizeof h)) {
        return false;
    }
    *header = {be32(h), be32(h + 4), h[8], h[9], h[10], h[11], h[12]};
    return true;
}

bool png_write_chunk(FILE *stream, const char *type, const uint8_t *data, uint32_t size) {
    uint8_t head[8];
    put_be32(head, size);
    memcpy(head + 4, type, 4);
    // The CRC covers type and data but not the length field, hence the start at head + 4.
    uint32_t crc = png_crc(0, head + 4, 4);
    if (size > 0) {
        crc = png_crc(crc, data, size);
    }
    uint8_t tail[4];
    put_be32(tail, crc);
    return fwrite_unlocked(head, 1, 8, stream) == 8 &&
           fwrite_unlocked(data, 1, size, stream) == size &&
           fwrite_unlocked(tail, 1, 4, stream) == 4;
}

bool png_write_start(FILE *stream, const PngHeader *header) {
    uint8_t h[13];
    put_be32(h, header->width);
    put_be32(h + 4, header->height);
    h[8] = header->bit_depth;
    h[9] = header->colour_type;
    h[10] = header->compression;
    h[11] = header->filter;
    h[12] = header->interlace;
    return fwrite_unlocked(png_signature, 1, sizeof png_signature, stream) ==
               sizeof png_signature &&
           png_write_chunk(stream, "IHDR", h, sizeof h);
}
