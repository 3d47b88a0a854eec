// A PNG file's structure as the in-process reader takes it, found by walking every chunk
// to IEND with its CRC.
#pragma once

#include "png_chunk.h"
#include "png_layout.h"
#include "png_stream.h"

#include <cstdint>

// What the walk found, for the caller's reader.
struct PngStructure {
    PngHeader header;
    IdatSpan *idat; // the IDAT chunks in file order
    uint32_t idat_count;
    // The sync markers: those that end chunks where the chunks show the writer's blocks,
    // every one in the IDAT data otherwise; stream_at is the IDAT data's size.
    MarkerScan scan;
};

// Walks every chunk of fd (file_size bytes) to IEND, checking lengths and CRCs through
// buffer (png_crc_piece bytes), and fills found. True for a structure the reader takes:
// an 8-bit RGB, non-interlaced header within the library's limits, the IDAT chunks in
// one run, no tRNS and no critical chunk it does not know. Either way found is the
// caller's to free.
bool png_check_structure(int fd, uint64_t file_size, uint8_t *buffer, PngStructure *found);

void png_structure_free(PngStructure *found);
