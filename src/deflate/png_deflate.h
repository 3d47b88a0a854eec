// The writer's fast coder: raw DEFLATE of one block of filtered rows, made of literals
// and of matches at the three distances where filtered rows repeat (the byte before, the
// pixel before, the row above), under Huffman codes made for every piece of about 64 KiB (what a
// stored block holds). It searches no history, so it runs at the speed of its two passes over the
// bytes; on rows where long matches pay, a coder with a match finder makes the smaller stream.
#pragma once

#include <cstddef>
#include <cstdint>

// The most bytes png_deflate_block makes of size bytes.
uint64_t png_deflate_bound(uint64_t size);

// Codes the size bytes at data, rows of stride bytes each (filter byte and residuals),
// into out, which holds png_deflate_bound(size) bytes; *made is the bytes made. No match
// reaches before data, so the piece stands alone. With last the piece ends with the final
// block, else with a sync flush (an empty stored block, its marker 00 00 FF FF last).
// False when size is 0 or past 4 GiB.
bool png_deflate_block(const uint8_t *data, uint64_t size, uint64_t stride, bool last, uint8_t *out,
                       uint64_t *made);
