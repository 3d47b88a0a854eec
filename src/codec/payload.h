// The payload's two-bit-plane coding over a picture's colour bytes, described by a cursor:
// no image library, no file.
//
// Layout: file length (u32 LE), name length (u32 LE), name, file bytes; each payload byte
// in the low two bits of four consecutive colour bytes, least significant pair first.
// The coders use the first row_bytes bytes of each row, rows stride apart, and test
// nothing: the caller keeps every call inside the pixel data. Every call
// starts the password over at its first byte: bytes coded in one call must be decoded
// by calls that split them only at whole password cycles.
#pragma once

#include <cstdint>

typedef uint8_t (*ByteSource)(void *context);
typedef void (*ByteSink)(void *context, uint8_t byte);

// Where the coders are in a picture's colour bytes, as the image layer describes them:
// the row being walked and the column in it, the colour bytes each row holds (width * 3)
// and the bytes from one row's start to the next's. Each call moves it past what it
// coded, so that consecutive fields follow each other with no gap.
struct PixelCursor {
    uint8_t *row;
    uint32_t x;
    uint32_t row_bytes;
    uint64_t stride;
};

// Takes count bytes from source and stores them at the cursor; scrambles them when
// password is not null.
void embed_stream(ByteSource source, void *context, uint32_t count, PixelCursor *cursor,
                  const uint8_t *password, uint32_t password_length);

// The same as embed_stream with source_from_memory over bytes, with no call per byte:
// both operations' road.
void embed_from_memory(const uint8_t *bytes, uint32_t count, PixelCursor *cursor,
                       const uint8_t *password, uint32_t password_length);

// Scrambles count bytes in place as embed_stream does with the password (started over at
// its first byte): embedding them then with no password stores the same bits.
void scramble_bytes(uint8_t *bytes, uint32_t count, const uint8_t *password,
                    uint32_t password_length);

// Stores the two-bit pairs [first_pair, end_pair) of one payload byte (pair 0 the least
// significant) at the cursor, which moves past them: a byte whose four colour bytes two
// calls share, as where a band of the picture ends inside them.
void embed_pairs(uint8_t byte, unsigned first_pair, unsigned end_pair, PixelCursor *cursor);

// Reads count bytes at the cursor and hands them to sink; unscrambles them when password
// is not null.
void extract_stream(ByteSink sink, void *context, uint32_t count, PixelCursor *cursor,
                    const uint8_t *password, uint32_t password_length);

// The same bytes as extract_stream with sink_to_memory, written to out with no call per
// byte: decode's road.
void extract_to_memory(uint8_t *out, uint32_t count, PixelCursor *cursor, const uint8_t *password,
                       uint32_t password_length);

// Context: the address of the next byte (a const uint8_t * or uint8_t *, by value).
uint8_t source_from_memory(void *context);
void sink_to_memory(void *context, uint8_t byte);

uint8_t rotl8(uint8_t value, uint8_t count);
uint8_t rotr8(uint8_t value, uint8_t count);
