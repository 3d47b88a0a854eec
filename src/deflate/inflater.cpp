#include "inflater.h"

#include "deflate_format.h"
#include "processor.h"

#include <cstdlib>
#include <cstring>
#include <immintrin.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the bit reader loads little-endian words");

namespace {

// A table entry, 32 bits. Bits 0-3 are the bits its code takes (for packed literals,
// all of theirs; for kind_sub, the root's), bits 4-7 its kind, and the rest:
//
//   kind            bits 8-15 | 16-23 | 24-31
//   1, 2, 3         that many literals, a byte each, the first in 8-15
//   kind_length     base 3-258 in 8-16, extra bits in 20-23
//   kind_end        nothing
//   kind_sub        the subtable's place in 8-23, its index bits in 24-27
//   kind_distance   base 1-24577 in 8-23, extra bits in 24-27
//   kind_invalid    nothing: a code the stream may not use
enum : uint32_t {
    kind_invalid = 0,
    kind_length = 4,
    kind_end = 5,
    kind_sub = 6,
    kind_distance = 7,
};

const unsigned litlen_root = 11;
const unsigned distance_root = 9;
const unsigned code_length_root = 7;
// Each subtable holds at most 2^(15 - root) entries, and there is at most one a symbol
// longer than the root.
const unsigned litlen_table_size =
    (1u << litlen_root) + deflate_fixed_litlen_symbols * (1u << (15 - litlen_root));
const unsigned distance_table_size =
    (1u << distance_root) + deflate_fixed_distance_symbols * (1u << (15 - distance_root));

constexpr unsigned longest_code = 15;
constexpr unsigned refill_bits = 56; // what the buffer holds at least after a refill
static_assert(refill_bits == 56, "the refill's count |= 56 holds for 56 alone");

template <typename T, unsigned N> constexpr unsigned largest(const T (&values)[N]) {
    unsigned most = 0;
    for (unsigned i = 0; i < N; i++) {
        most = values[i] > most ? values[i] : most;
    }
    return most;
}

// The entry's fields hold what goes in them.
static_assert(longest_code < 16, "a code's bits fit bits 0-3");
static_assert(largest(deflate_length_base) < 1u << 9, "a length's base fits bits 8-16");
static_assert(largest(deflate_length_extra) < 16, "a length's extra bits fit bits 20-23");
static_assert(largest(deflate_distance_base) < 1u << 16, "a distance's base fits bits 8-23");
static_assert(largest(deflate_distance_extra) < 16, "a distance's extra bits fit bits 24-27");
static_assert(litlen_table_size <= 1u << 16 && distance_table_size <= 1u << 16,
              "a subtable's place fits bits 8-23");
static_assert(longest_code - litlen_root < 16 && longest_code - distance_root < 16,
              "a subtable's index bits fit bits 24-27");
static_assert(8 + 3 * 8 <= 32, "three literals of a packed entry fit bits 8-31");
static_assert(code_length_root >= 7, "the code-length code (codes of up to 7 bits) needs no "
                                     "subtable");
// The bit budget: one refill, then a length's code and extra bits and its distance's.
static_assert(longest_code + largest(deflate_length_extra) + longest_code +
                      largest(deflate_distance_extra) <=
                  refill_bits,
              "a match is decoded from one refill's bits");
// The slacks: a refill loads 8 bytes at up to 8 bytes past the input's end; a match's copy
// writes up to 15 bytes past it, packed literals up to 3.
static_assert(inflater_input_slack >= 8 + 8, "the input's slack holds the last refill's load");
static_assert(inflater_output_slack >= 15, "the output's slack holds a match's overrun");

} // namespace

struct Inflater {
    uint32_t litlen[litlen_table_size];
    uint32_t distance[distance_table_size];
    uint32_t fixed_litlen[litlen_table_size];
    uint32_t fixed_distance[distance_table_size];
    uint32_t code_lengths[1u << code_length_root];
    uint32_t singles[1u << litlen_root];                // a literal/length root before packing
    uint32_t litlen_what[deflate_fixed_litlen_symbols]; // each symbol's entry but its bits
    uint32_t distance_what[deflate_fixed_distance_symbols];
    uint32_t code_length_what[deflate_code_length_symbols];
    bool avx2;
};

namespace {

inline uint32_t kind_of(uint32_t entry) {
    return entry >> 4 & 15;
}

// The entry a subtable pointer leads to, the root's bits already taken from buffer.
inline uint32_t sub_entry(const uint32_t *table, uint32_t pointer, uint64_t buffer) {
    return table[(pointer >> 8 & 0xFFFF) + (buffer & ((1u << (pointer >> 24 & 15)) - 1))];
}

uint32_t reverse_bits(uint32_t code, unsigned length) {
    uint32_t reversed = 0;
    for (unsigned i = 0; i < length; i++) {
        reversed = reversed << 1 | (code & 1);
        code >>= 1;
    }
    return reversed;
}

// Fills table, root bits and then subtables, for the code of count symbols of the given
// lengths, each symbol's entry from what. False for a code zlib refuses: over-subscribed,
// or incomplete but for one code of one bit (never for the code-length code). A code of
// no symbols leaves every lookup invalid.
bool build_table(const uint8_t *lengths, unsigned count, const uint32_t *what, unsigned root,
                 uint32_t *table, unsigned table_size, bool code_length_code) {
    unsigned counts[16] = {};
    for (unsigned s = 0; s < count; s++) {
        counts[lengths[s]]++;
    }
    counts[0] = 0;
    int left = 1;
    unsigned max = 0;
    for (unsigned len = 1; len <= 15; len++) {
        left = left * 2 - static_cast<int>(counts[len]);
        if (left < 0) {
            return false;
        }
        if (counts[len] != 0) {
            max = len;
        }
    }
    uint32_t root_size = uint32_t{1} << root;
    if (left > 0) {
        if (code_length_code || max > 1) {
            return false;
        }
        memset(table, 0, root_size * sizeof *table);
        if (max == 0) {
            return true;
        }
    }
    unsigned offsets[16];
    offsets[1] = 0;
    for (unsigned len = 1; len < 15; len++) {
        offsets[len + 1] = offsets[len] + counts[len];
    }
    uint16_t sorted[deflate_fixed_litlen_symbols];
    for (unsigned s = 0; s < count; s++) {
        if (lengths[s] != 0) {
            sorted[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
        }
    }
    uint32_t code = 0;
    unsigned i = 0;
    uint32_t next_sub = root_size;
    uint32_t sub_prefix = root_size; // none yet
    uint32_t sub_start = 0;
    unsigned sub_bits = 0;
    for (unsigned len = 1; len <= max; len++, code <<= 1) {
        for (; counts[len] > 0; counts[len]--, i++, code++) {
            uint32_t entry = what[sorted[i]];
            uint32_t reversed = reverse_bits(code, len);
            if (len <= root) {
                for (uint32_t k = reversed; k < root_size; k += uint32_t{1} << len) {
                    table[k] = entry | len;
                }
                continue;
            }
            uint32_t prefix = reversed & (root_size - 1);
            if (prefix != sub_prefix) {
                // The subtable covers the codes left under this prefix: the longest of
                // them sets its index bits.
                sub_bits = len - root;
                int room = 1 << sub_bits;
                while (sub_bits + root < max) {
                    room -= static_cast<int>(counts[sub_bits + root]);
                    if (room <= 0) {
                        break;
                    }
                    sub_bits++;
                    room <<= 1;
                }
                if (next_sub + (uint32_t{1} << sub_bits) > table_size) {
                    return false;
                }
                sub_prefix = prefix;
                sub_start = next_sub;
                next_sub += uint32_t{1} << sub_bits;
                table[prefix] = kind_sub << 4 | sub_start << 8 | sub_bits << 24 | root;
            }
            for (uint32_t k = reversed >> root; k < (uint32_t{1} << sub_bits);
                 k += uint32_t{1} << (len - root)) {
                table[sub_start + k] = entry | (len - root);
            }
        }
    }
    return true;
}

// Packs two or three literals into each root entry of table whose bits hold them, from
// the same entries of single symbols in singles: entry i's next symbol is the single at
// i shifted past its first. Masks of all ones or zeros stand for the conditions, so that
// the data makes no branches.
void pack_literals_plain(const uint32_t *singles, uint32_t *table) {
    const uint32_t full = litlen_root;
    for (uint32_t i = 0; i < (uint32_t{1} << full); i++) {
        uint32_t first = singles[i];
        uint32_t bits1 = first & 15;
        uint32_t second = singles[i >> bits1];
        uint32_t bits2 = bits1 + (second & 15);
        uint32_t third = singles[i >> bits2]; // 0 past the root's bits: masked off below
        uint32_t bits3 = bits2 + (third & 15);
        uint32_t one = 0u - static_cast<uint32_t>(kind_of(first) == 1);
        uint32_t two = one & (0u - static_cast<uint32_t>((kind_of(second) == 1) & (bits2 <= full)));
        uint32_t three =
            two & (0u - static_cast<uint32_t>((kind_of(third) == 1) & (bits3 <= full)));
        uint32_t literals = (first >> 8 & 0xFF) | (second >> 8 & 0xFF & two) << 8 |
                            (third >> 8 & 0xFF & three) << 16;
        uint32_t bits = (bits1 & ~two) | (bits2 & two & ~three) | (bits3 & three);
        uint32_t count = 1 + (two & 1) + (three & 1);
        uint32_t packed = literals << 8 | count << 4 | bits;
        table[i] = (packed & one) | (first & ~one);
    }
}

// The same, eight entries a step, the next symbols gathered.
__attribute__((target("avx2"))) void pack_literals_avx2(const uint32_t *singles, uint32_t *table) {
    const __m256i low4 = _mm256_set1_epi32(15);
    const __m256i low8 = _mm256_set1_epi32(0xFF);
    const __m256i second_literal = _mm256_set1_epi32(0xFF00);
    const __m256i literal = _mm256_set1_epi32(1);
    const __m256i past_full = _mm256_set1_epi32(litlen_root + 1);
    const int *from = reinterpret_cast<const int *>(singles);
    __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (uint32_t i = 0; i < (uint32_t{1} << litlen_root); i += 8) {
        __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(singles + i));
        __m256i bits1 = _mm256_and_si256(first, low4);
        __m256i second = _mm256_i32gather_epi32(from, _mm256_srlv_epi32(index, bits1), 4);
        __m256i bits2 = _mm256_add_epi32(bits1, _mm256_and_si256(second, low4));
        // An index shifted by the root's bits or more is 0: any entry, masked off below.
        __m256i third = _mm256_i32gather_epi32(from, _mm256_srlv_epi32(index, bits2), 4);
        __m256i bits3 = _mm256_add_epi32(bits2, _mm256_and_si256(third, low4));
        __m256i one =
            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_srli_epi32(first, 4), low4), literal);
        __m256i two = _mm256_and_si256(
            one,
            _mm256_and_si256(
                _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_srli_epi32(second, 4), low4), literal),
                _mm256_cmpgt_epi32(past_full, bits2)));
        __m256i three = _mm256_and_si256(
            two, _mm256_and_si256(_mm256_cmpeq_epi32(
                                      _mm256_and_si256(_mm256_srli_epi32(third, 4), low4), literal),
                                  _mm256_cmpgt_epi32(past_full, bits3)));
        // The first literal to bits 0-7, the second (in bits 8-15 of its entry) stays, the
        // third to bits 16-23.
        __m256i literals = _mm256_or_si256(
            _mm256_and_si256(_mm256_srli_epi32(first, 8), low8),
            _mm256_or_si256(
                _mm256_and_si256(_mm256_and_si256(second, second_literal), two),
                _mm256_and_si256(_mm256_slli_epi32(_mm256_and_si256(third, second_literal), 8),
                                 three)));
        __m256i bits = _mm256_blendv_epi8(bits1, bits2, two);
        bits = _mm256_blendv_epi8(bits, bits3, three);
        // The masks are -1: one minus them counts.
        __m256i count = _mm256_sub_epi32(_mm256_sub_epi32(literal, two), three);
        __m256i packed = _mm256_or_si256(_mm256_slli_epi32(literals, 8),
                                         _mm256_or_si256(_mm256_slli_epi32(count, 4), bits));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(table + i),
                            _mm256_blendv_epi8(first, packed, one));
        index = _mm256_add_epi32(index, _mm256_set1_epi32(8));
    }
}

bool build_litlen(Inflater *f, const uint8_t *lengths, unsigned count, uint32_t *table) {
    if (!build_table(lengths, count, f->litlen_what, litlen_root, table, litlen_table_size,
                     false)) {
        return false;
    }
    // The subtables stay; the root is packed from a copy of its single symbols.
    memcpy(f->singles, table, (1u << litlen_root) * sizeof *table);
    if (f->avx2) {
        pack_literals_avx2(f->singles, table);
    } else {
        pack_literals_plain(f->singles, table);
    }
    return true;
}

// The stream's bits, least significant first: buffer holds count of them, and above them
// zeros or the bits that follow. Bytes are loaded from at.
struct Bits {
    const uint8_t *in;
    uint64_t size;
    uint64_t at;
    uint64_t buffer;
    unsigned count;
};

// At least 56 bits in the buffer. False once the bytes loaded run past the input's slack:
// the stream has then used more than its bytes.
inline bool refill(Bits *b) {
    if (b->at > b->size + 8) {
        return false;
    }
    uint64_t word;
    memcpy(&word, b->in + b->at, sizeof word);
    b->buffer |= word << b->count;
    b->at += (63 - b->count) >> 3;
    b->count |= refill_bits;
    return true;
}

inline uint32_t take(Bits *b, unsigned n) {
    uint32_t value = static_cast<uint32_t>(b->buffer & ((uint64_t{1} << n) - 1));
    b->buffer >>= n;
    b->count -= n;
    return value;
}

// Copies a match of length bytes from distance back; may write up to 15 bytes past it.
inline void copy_match(uint8_t *out, uint64_t distance, uint64_t length) {
    const uint8_t *from = out - distance;
    if (distance >= 16) {
        for (uint64_t i = 0; i < length; i += 16) {
            memcpy(out + i, from + i, 16);
        }
    } else if (distance == 1) {
        memset(out, from[0], length);
    } else if (distance >= 8) {
        for (uint64_t i = 0; i < length; i += 8) {
            memcpy(out + i, from + i, 8);
        }
    } else {
        for (uint64_t i = 0; i < length; i++) {
            out[i] = from[i];
        }
    }
}

// The symbols of one block, up to its end, into out (from start, up to end). False on
// anything zlib refuses, on output past end and on input past the slack.
bool decode_symbols(Bits *bits, const uint32_t *litlen, const uint32_t *distance, uint8_t *start,
                    uint8_t **at, uint8_t *end) {
    uint8_t *out = *at;
    Bits b = *bits;
    if (!refill(&b)) {
        return false;
    }
    // Each step starts with at least 56 bits and the entry of the next ones looked up; the
    // next entry is looked up before the refill, so the two loads overlap.
    uint32_t e = litlen[b.buffer & ((1u << litlen_root) - 1)];
    for (;;) {
        uint32_t kind = kind_of(e);
        if (kind - 1 < 3) {
            if (kind > static_cast<uint64_t>(end - out)) {
                return false;
            }
            uint32_t literals = e >> 8;
            memcpy(out, &literals, sizeof literals);
            out += kind;
            take(&b, e & 15);
            e = litlen[b.buffer & ((1u << litlen_root) - 1)];
            if (!refill(&b)) {
                return false;
            }
            continue;
        }
        if (kind == kind_sub) {
            take(&b, litlen_root);
            e = sub_entry(litlen, e, b.buffer);
            kind = kind_of(e);
        }
        take(&b, e & 15);
        if (kind == 1) {
            if (out == end) {
                return false;
            }
            *out++ = static_cast<uint8_t>(e >> 8);
        } else if (kind == kind_end) {
            break;
        } else if (kind != kind_length) {
            return false;
        } else {
            uint64_t length = (e >> 8 & 0x1FF) + take(&b, e >> 20 & 15);
            uint32_t d = distance[b.buffer & ((1u << distance_root) - 1)];
            if (kind_of(d) == kind_sub) {
                take(&b, distance_root);
                d = sub_entry(distance, d, b.buffer);
            }
            if (kind_of(d) != kind_distance) {
                return false;
            }
            take(&b, d & 15);
            uint64_t back = (d >> 8 & 0xFFFF) + take(&b, d >> 24 & 15);
            if (back > static_cast<uint64_t>(out - start) ||
                length > static_cast<uint64_t>(end - out)) {
                return false;
            }
            copy_match(out, back, length);
            out += length;
        }
        if (!refill(&b)) {
            return false;
        }
        e = litlen[b.buffer & ((1u << litlen_root) - 1)];
    }
    *bits = b;
    *at = out;
    return true;
}

bool stored_block(Bits *b, uint8_t **at, uint8_t *end) {
    take(b, b->count & 7);
    if (!refill(b)) {
        return false;
    }
    uint32_t length = take(b, 16);
    uint32_t complement = take(b, 16);
    if (length != (~complement & 0xFFFF)) {
        return false;
    }
    // The bytes still in the buffer go back to the input.
    b->at -= b->count >> 3;
    b->buffer = 0;
    b->count = 0;
    if (b->at > b->size || length > b->size - b->at || length > static_cast<uint64_t>(end - *at)) {
        return false;
    }
    memcpy(*at, b->in + b->at, length);
    *at += length;
    b->at += length;
    return true;
}

// Reads a dynamic block's codes into the inflater's tables.
bool dynamic_tables(Inflater *f, Bits *b) {
    if (!refill(b)) {
        return false;
    }
    unsigned litlen_count = take(b, 5) + 257;
    unsigned distance_count = take(b, 5) + 1;
    unsigned code_length_count = take(b, 4) + 4;
    if (litlen_count > deflate_litlen_symbols || distance_count > deflate_distance_symbols) {
        return false;
    }
    uint8_t lengths[deflate_litlen_symbols + deflate_distance_symbols] = {};
    for (unsigned i = 0; i < code_length_count; i++) {
        if (!refill(b)) {
            return false;
        }
        lengths[deflate_code_length_order[i]] = static_cast<uint8_t>(take(b, 3));
    }
    if (!build_table(lengths, deflate_code_length_symbols, f->code_length_what, code_length_root,
                     f->code_lengths, 1u << code_length_root, true)) {
        return false;
    }
    unsigned total = litlen_count + distance_count;
    unsigned have = 0;
    while (have < total) {
        if (!refill(b)) {
            return false;
        }
        uint32_t e = f->code_lengths[b->buffer & ((1u << code_length_root) - 1)];
        take(b, e & 15);
        uint32_t symbol = e >> 8;
        if (symbol < 16) {
            lengths[have++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t value = 0;
        unsigned repeat;
        if (symbol == 16) {
            if (have == 0) {
                return false;
            }
            value = lengths[have - 1];
            repeat = 3 + take(b, 2);
        } else if (symbol == 17) {
            repeat = 3 + take(b, 3);
        } else {
            repeat = 11 + take(b, 7);
        }
        if (repeat > total - have) {
            return false;
        }
        memset(lengths + have, value, repeat);
        have += repeat;
    }
    if (lengths[256] == 0) {
        return false;
    }
    return build_litlen(f, lengths, litlen_count, f->litlen) &&
           build_table(lengths + litlen_count, distance_count, f->distance_what, distance_root,
                       f->distance, distance_table_size, false);
}

} // namespace

Inflater *inflater_new(bool avx2) {
    Inflater *f = static_cast<Inflater *>(malloc(sizeof(Inflater)));
    if (f == nullptr) {
        return nullptr;
    }
    f->avx2 = avx2 && processor_has_avx2();
    for (uint32_t s = 0; s < 256; s++) {
        f->litlen_what[s] = s << 8 | 1u << 4;
    }
    f->litlen_what[256] = kind_end << 4;
    for (uint32_t s = 257; s < deflate_litlen_symbols; s++) {
        f->litlen_what[s] = uint32_t{deflate_length_base[s - 257]} << 8 |
                            uint32_t{deflate_length_extra[s - 257]} << 20 | kind_length << 4;
    }
    f->litlen_what[286] = f->litlen_what[287] = kind_invalid;
    for (uint32_t s = 0; s < deflate_distance_symbols; s++) {
        f->distance_what[s] = uint32_t{deflate_distance_base[s]} << 8 |
                              uint32_t{deflate_distance_extra[s]} << 24 | kind_distance << 4;
    }
    f->distance_what[30] = f->distance_what[31] = kind_invalid;
    for (uint32_t s = 0; s < deflate_code_length_symbols; s++) {
        f->code_length_what[s] = s << 8 | 1u << 4;
    }
    // The fixed code, symbols 286 and 287 and distances 30 and 31 in it but invalid.
    uint8_t lengths[deflate_fixed_litlen_symbols + deflate_fixed_distance_symbols];
    memset(lengths, 8, 144);
    memset(lengths + 144, 9, 112);
    memset(lengths + 256, 7, 24);
    memset(lengths + 280, 8, 8);
    memset(lengths + deflate_fixed_litlen_symbols, 5, deflate_fixed_distance_symbols);
    build_litlen(f, lengths, deflate_fixed_litlen_symbols, f->fixed_litlen);
    build_table(lengths + deflate_fixed_litlen_symbols, deflate_fixed_distance_symbols,
                f->distance_what, distance_root, f->fixed_distance, distance_table_size, false);
    return f;
}

void inflater_free(Inflater *inflater) {
    free(inflater);
}

bool inflater_run(Inflater *f, const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t out_size,
                  uint64_t *used_in, uint64_t *made, uint64_t *final_at, uint64_t *end_at) {
    Bits b = {in, in_size, 0, 0, 0};
    uint8_t *at = out;
    uint8_t *end = out + out_size;
    bool final = false;
    uint64_t header_at = 0;
    while (!final) {
        if (!refill(&b)) {
            return false;
        }
        header_at = b.at * 8 - b.count;
        final = take(&b, 1) != 0;
        uint32_t type = take(&b, 2);
        bool ok =
            type == 0   ? stored_block(&b, &at, end)
            : type == 1 ? decode_symbols(&b, f->fixed_litlen, f->fixed_distance, out, &at, end)
            : type == 2
                ? dynamic_tables(f, &b) && decode_symbols(&b, f->litlen, f->distance, out, &at, end)
                : false;
        if (!ok) {
            return false;
        }
    }
    uint64_t used_bits = b.at * 8 - b.count;
    if (used_bits > in_size * 8) {
        return false;
    }
    *used_in = (used_bits + 7) / 8;
    *made = static_cast<uint64_t>(at - out);
    if (final_at != nullptr) {
        *final_at = header_at;
    }
    if (end_at != nullptr) {
        *end_at = used_bits;
    }
    return true;
}
