// The payload's two-bit-plane coding over the bound image's colour bytes.
//
// Layout: file length (u32 LE), name length (u32 LE), name, file bytes; each payload byte
// in the low two bits of four consecutive colour bytes, least significant pair first.
// The coders use the first width * 3 bytes of each row, rows SIZE_OF_DATA / HEIGHT
// apart, and test nothing: the caller keeps every call inside the pixel data. Every call
// starts the password over at its first byte: bytes coded in one call must be decoded
// by calls that split them only at whole password cycles.
#pragma once

#include <cstdint>

typedef uint8_t (*ByteSource)(void *context);
typedef void (*ByteSink)(void *context, uint8_t byte);

// Takes count bytes from source and stores them at the pixel cursor (row, *x); scrambles
// them when password is not null. Returns the row pointer for the next call.
uint8_t *embed_stream(ByteSource source, void *context, uint32_t count, uint8_t *row, uint32_t *x,
                      const uint8_t *password, uint32_t password_length);

// Reads count bytes at the pixel cursor and hands them to sink; unscrambles them when
// password is not null. Returns the row pointer for the next call.
uint8_t *extract_stream(ByteSink sink, void *context, uint32_t count, uint8_t *row, uint32_t *x,
                        const uint8_t *password, uint32_t password_length);

// The same bytes as extract_stream with sink_to_memory, written to out with no call per
// byte: decode's road.
uint8_t *extract_to_memory(uint8_t *out, uint32_t count, uint8_t *row, uint32_t *x,
                           const uint8_t *password, uint32_t password_length);

// Context: the address of the next byte (a const uint8_t * or uint8_t *, by value).
uint8_t source_from_memory(void *context);
void sink_to_memory(void *context, uint8_t byte);

// Context: an open FILE *. A read that delivers nothing yields 0; the caller tells that
// from a real byte by the stream's error and end-of-file state.
uint8_t source_from_file(void *context);
void sink_to_file(void *context, uint8_t byte);

uint8_t rotl8(uint8_t value, uint8_t count);
uint8_t rotr8(uint8_t value, uint8_t count);
