// In-process reader for 8-bit RGB PNG files, whoever wrote them: rows on demand. Its
// face, in order: open, reach, rows (as often as asked), close.
#pragma once

#include <cstdint>

// Checks the open file's structure and every chunk's CRC up to IEND. True when it is an
// 8-bit RGB, non-interlaced PNG without transparency, whose chunks the reader handles
// and whose size stays within the image library's limits; the reader then holds the
// file (one at a time) and width and height are set. False hands the file to the
// library, whose verdict stands.
bool png_reader_open(int fd, uint32_t *width, uint32_t *height);

// Says that the rows up to row_end, at most, will be asked for: a file read block by
// block then has its next blocks inflated while the caller works on the rows it has.
void png_reader_reach(uint32_t row_end);

// Inflates and unfilters the rows up to (not including) wanted into image (width * 3
// bytes a row, top row first), continuing where the last call stopped; a file read block
// by block goes on to the end of the batch of blocks inflated at once, within the reach.
// made is then the rows image holds whole. False when the stream ends, fails to inflate
// or holds a bad filter byte before the rows asked for; no rows are made after that.
bool png_reader_rows(uint8_t *image, uint32_t wanted, uint32_t *made);

// Tests only: true while the rows come block by block on several threads, the stream
// having shown the layout of this tool's writer.
bool png_reader_by_blocks();

// Releases what the reader holds; the descriptor stays the caller's.
void png_reader_close();
