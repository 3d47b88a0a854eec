#include "payload.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

uint8_t rotl8(uint8_t value, uint8_t count) {
    unsigned shift = count & 7u;
    return static_cast<uint8_t>((value << shift) | (value >> ((8u - shift) & 7u)));
}

uint8_t rotr8(uint8_t value, uint8_t count) {
    unsigned shift = count & 7u;
    return static_cast<uint8_t>((value >> shift) | (value << ((8u - shift) & 7u)));
}

// Steps past one colour byte, moving to the next row at the row's end.
static inline uint8_t *advance(uint8_t *row, uint32_t *x, uint32_t row_bytes, uint64_t stride) {
    *x += 1;
    if (*x >= row_bytes) {
        *x = 0;
        row += stride;
    }
    return row;
}

// Where a coder is in the password: the password repeats every length bytes, and each
// file byte is rotated by the length. No password leaves the bytes as they are.
struct PasswordCursor {
    const uint8_t *password;
    uint32_t length;
    uint32_t index;
    uint8_t rotation;
};

static inline PasswordCursor password_cursor(const uint8_t *password, uint32_t length) {
    return {password, length, 0, static_cast<uint8_t>(length)};
}

static inline void next_password_byte(PasswordCursor *key) {
    key->index++;
    key->index = key->index >= key->length ? 0 : key->index;
}

static inline uint8_t scramble(PasswordCursor *key, uint8_t data) {
    if (key->password == nullptr) {
        return data;
    }
    data = rotr8(static_cast<uint8_t>(data ^ key->password[key->index]), key->rotation);
    next_password_byte(key);
    return data;
}

static inline uint8_t unscramble(PasswordCursor *key, uint8_t data) {
    if (key->password == nullptr) {
        return data;
    }
    data = static_cast<uint8_t>(rotl8(data, key->rotation) ^ key->password[key->index]);
    next_password_byte(key);
    return data;
}

// Each byte's four pairs, one in the low bits of each byte of a word, in memory order.
struct PairTable {
    uint32_t of[256];
};

static constexpr PairTable make_pair_table() {
    PairTable table = {};
    for (uint32_t byte = 0; byte < 256; byte++) {
        uint8_t pairs[4] = {static_cast<uint8_t>(byte & 3u), static_cast<uint8_t>((byte >> 2) & 3u),
                            static_cast<uint8_t>((byte >> 4) & 3u),
                            static_cast<uint8_t>(byte >> 6)};
        // In memory order whatever the machine's byte order.
        uint32_t word = 0;
        for (unsigned k = 0; k < 4; k++) {
            unsigned place = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? k : 3 - k;
            word |= uint32_t{pairs[k]} << (8 * place);
        }
        table.of[byte] = word;
    }
    return table;
}

static constexpr PairTable spread_pairs = make_pair_table();

// Stores one payload byte in the group of four colour bytes at (row, column), which
// moves past it.
static inline void write_group(uint8_t **row, uint32_t *column, const PixelCursor *cursor,
                               uint8_t data) {
    if (*column + 4 < cursor->row_bytes) {
        // The group lies inside the row and does not end it: no row step to check.
        uint8_t *group = *row + *column;
        uint32_t colour;
        memcpy(&colour, group, 4);
        colour = (colour & 0xFCFCFCFCu) | spread_pairs.of[data];
        memcpy(group, &colour, 4);
        *column += 4;
        return;
    }
    for (int pair = 0; pair < 4; pair++) {
        (*row)[*column] = static_cast<uint8_t>(((*row)[*column] & 0xFCu) | (data & 3u));
        *row = advance(*row, column, cursor->row_bytes, cursor->stride);
        data = static_cast<uint8_t>(data >> 2);
    }
}

// The coders keep the row and column in local copies: the callbacks cannot then force
// them to memory on every byte. They are written back before the call returns.
void embed_stream(ByteSource source, void *context, uint32_t count, PixelCursor *cursor,
                  const uint8_t *password, uint32_t password_length) {
    uint8_t *row = cursor->row;
    uint32_t column = cursor->x;
    PasswordCursor key = password_cursor(password, password_length);
    for (uint32_t done = 0; done < count; done++) {
        write_group(&row, &column, cursor, scramble(&key, source(&context)));
    }
    cursor->row = row;
    cursor->x = column;
}

void embed_from_memory(const uint8_t *bytes, uint32_t count, PixelCursor *cursor,
                       const uint8_t *password, uint32_t password_length) {
    uint8_t *row = cursor->row;
    uint32_t column = cursor->x;
    PasswordCursor key = password_cursor(password, password_length);
    for (uint32_t done = 0; done < count; done++) {
        write_group(&row, &column, cursor, scramble(&key, bytes[done]));
    }
    cursor->row = row;
    cursor->x = column;
}

void scramble_bytes(uint8_t *bytes, uint32_t count, const uint8_t *password,
                    uint32_t password_length) {
    PasswordCursor key = password_cursor(password, password_length);
    for (uint32_t done = 0; password != nullptr && done < count; done++) {
        bytes[done] = scramble(&key, bytes[done]);
    }
}

void embed_pairs(uint8_t byte, unsigned first_pair, unsigned end_pair, PixelCursor *cursor) {
    for (unsigned pair = first_pair; pair < end_pair && pair < 4; pair++) {
        cursor->row[cursor->x] =
            static_cast<uint8_t>((cursor->row[cursor->x] & 0xFCu) | ((byte >> (2 * pair)) & 3u));
        cursor->row = advance(cursor->row, &cursor->x, cursor->row_bytes, cursor->stride);
    }
}

// The payload byte in the group of four colour bytes at the cursor, which moves past it.
static inline uint8_t read_group(uint8_t **row, uint32_t *column, const PixelCursor *cursor) {
    uint8_t data = 0;
    if (*column + 4 < cursor->row_bytes) {
        // The group lies inside the row and does not end it: no row step to check.
        const uint8_t *group = *row + *column;
        data = static_cast<uint8_t>((group[0] & 3u) | (group[1] & 3u) << 2 | (group[2] & 3u) << 4 |
                                    (group[3] & 3u) << 6);
        *column += 4;
        return data;
    }
    for (int pair = 0; pair < 4; pair++) {
        data = static_cast<uint8_t>((data >> 2) | (((*row)[*column] & 3u) << 6));
        *row = advance(*row, column, cursor->row_bytes, cursor->stride);
    }
    return data;
}

#if defined(__SSE2__)
// The four payload bytes of sixteen colour bytes, each in the low byte of a 32-bit lane.
static inline __m128i four_groups(const uint8_t *colour) {
    __m128i v =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(colour)), _mm_set1_epi8(3));
    v = _mm_or_si128(v, _mm_srli_epi32(v, 6));
    return _mm_and_si128(_mm_or_si128(v, _mm_srli_epi32(v, 12)), _mm_set1_epi32(0xFF));
}
#endif

// Sixteen or four groups at a time where they lie inside a row.
void extract_to_memory(uint8_t *out, uint32_t count, PixelCursor *cursor, const uint8_t *password,
                       uint32_t password_length) {
    const uint32_t row_bytes = cursor->row_bytes;
    uint8_t *row = cursor->row;
    uint32_t column = cursor->x;
    uint32_t done = 0;
    while (done < count) {
#if defined(__SSE2__)
        if (count - done >= 16 && uint64_t{column} + 64 < row_bytes) {
            const uint8_t *colour = row + column;
            __m128i low = _mm_packs_epi32(four_groups(colour), four_groups(colour + 16));
            __m128i high = _mm_packs_epi32(four_groups(colour + 32), four_groups(colour + 48));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done), _mm_packus_epi16(low, high));
            column += 64;
            done += 16;
            continue;
        }
        if (count - done >= 4 && column + 16 < row_bytes) {
            __m128i v = _mm_packs_epi32(four_groups(row + column), _mm_setzero_si128());
            uint32_t four = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
            memcpy(out + done, &four, 4);
            column += 16;
            done += 4;
            continue;
        }
#endif
        out[done++] = read_group(&row, &column, cursor);
    }
    if (password != nullptr) {
        PasswordCursor key = password_cursor(password, password_length);
        for (uint32_t i = 0; i < count; i++) {
            out[i] = unscramble(&key, out[i]);
        }
    }
    cursor->row = row;
    cursor->x = column;
}

void extract_stream(ByteSink sink, void *context, uint32_t count, PixelCursor *cursor,
                    const uint8_t *password, uint32_t password_length) {
    uint8_t *row = cursor->row;
    uint32_t column = cursor->x;
    PasswordCursor key = password_cursor(password, password_length);
    for (uint32_t done = 0; done < count; done++) {
        sink(&context, unscramble(&key, read_group(&row, &column, cursor)));
    }
    cursor->row = row;
    cursor->x = column;
}

uint8_t source_from_memory(void *context) {
    const uint8_t **cursor = static_cast<const uint8_t **>(context);
    uint8_t byte = **cursor;
    *cursor += 1;
    return byte;
}

void sink_to_memory(void *context, uint8_t byte) {
    uint8_t **cursor = static_cast<uint8_t **>(context);
    **cursor = byte;
    *cursor += 1;
}
