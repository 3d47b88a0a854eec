// The PNG file's frame: the signature, the chunks with their CRCs, the image header.
// Shared by the reader, the writer and the check of declared sizes.
#pragma once

#include "byte_order.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Reads count bytes at offset of fd; false when the file ends first or a read fails.
bool read_exactly(int fd, uint64_t offset, uint8_t *buffer, size_t count);

// The IHDR chunk's fields.
struct PngHeader {
    uint32_t width, height;
    uint8_t bit_depth, colour_type, compression, filter, interlace;
};

// True for the one layout this tool writes and reads itself: 8-bit RGB, deflate,
// adaptive filtering, no interlace, sides of 1 to png_side_limit and RGB data below
// image_data_limit.
bool png_header_is_rgb8(const PngHeader *header);

// A chunk as a walk finds it.
struct PngChunk {
    uint64_t data_offset; // of its data in the file
    uint32_t length;
    char type[4];
};

bool png_chunk_is(const PngChunk *chunk, const char *type);

// A critical chunk (upper-case first letter) must be understood by a reader.
bool png_chunk_is_critical(const PngChunk *chunk);

// A walk over a file's chunks in order, from the first after the signature.
struct PngChunkWalk {
    int fd;
    uint64_t file_size;
    uint64_t next; // where the next chunk's length field begins
    // Checked: each chunk must lie whole in the file, its type be four ASCII letters and
    // its length below 2^31 (its CRC is png_chunk_crc_ok's). Unchecked: only the chunk's
    // length and type must be readable.
    bool checked;
};

constexpr size_t png_crc_piece = size_t{256} << 10;

// The chunks' CRC-32 of size more bytes after those that gave crc (0 before the first):
// ISA-L's, which folds 64 bytes a step with VPCLMULQDQ where the processor has it (23.5
// MB: 0.8 ms against libdeflate's 3.3 ms here).
uint32_t png_crc(uint32_t crc, const uint8_t *data, size_t size);

// Starts a walk; false when the file does not begin with the signature.
bool png_walk_begin(PngChunkWalk *walk, int fd, uint64_t file_size);

// Reads the next chunk and moves past it; false at the file's end or where the chunk
// fails the walk's checks.
bool png_walk_next(PngChunkWalk *walk, PngChunk *chunk);

// True when the CRC stored after the chunk matches its type and data, read in pieces
// through buffer (png_crc_piece bytes) and handed to data when it is set.
bool png_chunk_crc_ok(int fd, const PngChunk *chunk, uint8_t *buffer,
                      void (*data)(void *context, const uint8_t *piece, size_t size),
                      void *context);

// The header held by an IHDR chunk; false for another chunk or one cut short.
bool png_read_header(int fd, const PngChunk *chunk, PngHeader *header);

// Writes the signature and the IHDR chunk; false when a write failed.
bool png_write_start(FILE *stream, const PngHeader *header);

// Writes one chunk with its length and CRC; false when a write failed.
bool png_write_chunk(FILE *stream, const char *type, const uint8_t *data, uint32_t size);
