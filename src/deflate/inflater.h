// A raw DEFLATE decoder that takes no stream zlib refuses: a stream it finishes gives
// zlib's bytes, and it refuses every stream zlib refuses. It has no window of bytes made
// before, so it also refuses a match that reaches before its output's start, which zlib
// takes where such bytes came first; its callers then leave the stream to zlib. Up to
// three literals come from one table lookup.
#pragma once

#include <cstdint>

// Bytes past the input's end that the inflater may read (whatever they hold), and past
// the output's end that it may write.
constexpr uint64_t inflater_input_slack = 16;
constexpr uint64_t inflater_output_slack = 32;

struct Inflater;

// Null when there is no memory. Without avx2 (tests only), the tables are built by the
// plain road even where the processor has AVX2.
Inflater *inflater_new(bool avx2 = true);
void inflater_free(Inflater *inflater); // null is taken

// Inflates the raw DEFLATE stream at in, of in_size bytes, into out, of out_size bytes.
// True when the stream's final block ends within in and its bytes fit in out: *used_in is
// then the bytes up to and including the one the final block ends in, *made the bytes
// made. False for a stream zlib refuses, one that does not end within in_size or does not
// fit, and one whose matches reach before out.
// *final_at is then the bit (from in's first) where the final block's header begins,
// *end_at the bit just past its end.
bool inflater_run(Inflater *inflater, const uint8_t *in, uint64_t in_size, uint8_t *out,
                  uint64_t out_size, uint64_t *used_in, uint64_t *made,
                  uint64_t *final_at = nullptr, uint64_t *end_at = nullptr);
