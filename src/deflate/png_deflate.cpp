#include "png_deflate.h"

#include "deflate_format.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

namespace {

// Bytes coded under one pair of codes: as many as a stored block holds, its last match
// included. Each pair is a table the reader builds: measured on a grown carrier's 512 MiB
// of rows, pieces of 64 KiB against 32 KiB made the file 0.1 % smaller and its decode 6 %
// faster.
const uint64_t piece_target = 65024;
const uint32_t min_match = 4;
const uint32_t max_match = 258;
const unsigned literal_symbols = deflate_litlen_symbols;
const unsigned distance_symbols = deflate_distance_symbols;
const unsigned length_code_symbols = deflate_code_length_symbols;
const uint64_t stored_limit = 65535;
// A piece, its last match past the target included, fits one stored block: the bound
// on what the coder makes rests on it.
static_assert(piece_target + max_match <= stored_limit, "a piece must fit a stored block");

// Slot (0-28) of each match length 0-258; lengths below 3 unused.
struct LengthSlots {
    uint8_t slot[max_match + 1];
    LengthSlots() : slot() {
        for (unsigned s = 0; s < 29; s++) {
            unsigned end = s + 1 < 29 ? deflate_length_base[s + 1] : max_match + 1;
            for (unsigned length = deflate_length_base[s]; length < end && length <= max_match;
                 length++) {
                slot[length] = static_cast<uint8_t>(s);
            }
        }
        slot[max_match] = 28;
    }
};
const LengthSlots length_slots;

unsigned distance_slot(uint32_t distance) {
    unsigned s = 0;
    while (s + 1 < distance_symbols && deflate_distance_base[s + 1] <= distance) {
        s++;
    }
    return s;
}

// The three distances the coder matches at: the byte before, the pixel before, the row
// above (when within the window).
const unsigned distance_kinds = 3;

struct Match {
    uint32_t at;     // where it begins, from the block's start
    uint16_t length; // min_match to max_match
    uint8_t kind;    // index into the block's distances
};

struct Code {
    uint16_t bits[literal_symbols]; // reversed, for a writer that fills from the low bit
    uint8_t length[literal_symbols];
};

// Little-endian bit writer; out keeps 8 bytes of room past what is written.
struct Bits {
    uint8_t *out;
    uint64_t buffer;
    unsigned count; // bits in buffer, below 8 after each flush
};

inline void put(Bits *b, uint32_t value, unsigned length) {
    b->buffer |= uint64_t{value} << b->count;
    b->count += length;
}

inline void flush(Bits *b) {
    memcpy(b->out, &b->buffer, 8);
    b->out += b->count >> 3;
    b->buffer >>= b->count & ~7u; // below 64: 7 bits left over and at most 56 put since
    b->count &= 7;
}

// Pads to a byte: the bits written so far then end the output.
void align(Bits *b) {
    flush(b);
    if (b->count > 0) {
        b->count = 8;
        flush(b);
    }
}

// Huffman code lengths for freq[0..n), at most limit bits, by the in-place algorithm of
// Moffat and Katajainen on the symbols that occur; a symbol that does not gets 0. At
// least two symbols must occur. Lengths over the limit flatten the counts and try again.
void build_lengths(const uint32_t *freq, unsigned n, unsigned limit, uint8_t *length) {
    uint64_t sorted[literal_symbols];
    uint32_t weight[literal_symbols];
    uint32_t shift = 0;
    for (;;) {
        unsigned used = 0;
        for (unsigned s = 0; s < n; s++) {
            length[s] = 0;
            if (freq[s] != 0) {
                uint64_t f = (freq[s] >> shift) + 1;
                sorted[used++] = f << 16 | s;
            }
        }
        std::sort(sorted, sorted + used);
        for (unsigned k = 0; k < used; k++) {
            weight[k] = static_cast<uint32_t>(sorted[k] >> 16);
        }
        // Parents, then internal depths, then leaf depths.
        weight[0] += weight[1];
        unsigned root = 0, leaf = 2;
        for (unsigned next = 1; next + 1 < used; next++) {
            if (leaf >= used || weight[root] < weight[leaf]) {
                weight[next] = weight[root];
                weight[root++] = next;
            } else {
                weight[next] = weight[leaf++];
            }
            if (leaf >= used || (root < next && weight[root] < weight[leaf])) {
                weight[next] += weight[root];
                weight[root++] = next;
            } else {
                weight[next] += weight[leaf++];
            }
        }
        weight[used - 2] = 0;
        for (int next = static_cast<int>(used) - 3; next >= 0; next--) {
            weight[next] = weight[weight[next]] + 1;
        }
        int available = 1, taken = 0, depth = 0;
        int at_root = static_cast<int>(used) - 2, at_next = static_cast<int>(used) - 1;
        while (available > 0) {
            while (at_root >= 0 && static_cast<int>(weight[at_root]) == depth) {
                taken++;
                at_root--;
            }
            while (available > taken) {
                weight[at_next--] = static_cast<uint32_t>(depth);
                available--;
            }
            available = 2 * taken;
            depth++;
            taken = 0;
        }
        unsigned longest = weight[0];
        if (longest <= limit) {
            for (unsigned k = 0; k < used; k++) {
                length[sorted[k] & 0xFFFF] = static_cast<uint8_t>(weight[k]);
            }
            return;
        }
        shift++;
    }
}

// Canonical codes for the lengths, bit-reversed.
void assign_codes(const uint8_t *length, unsigned n, uint16_t *bits) {
    uint16_t count[16] = {0};
    for (unsigned s = 0; s < n; s++) {
        count[length[s]]++;
    }
    count[0] = 0;
    uint16_t next[16] = {0};
    uint32_t code = 0;
    for (unsigned l = 1; l < 16; l++) {
        code = (code + count[l - 1]) << 1;
        next[l] = static_cast<uint16_t>(code);
    }
    for (unsigned s = 0; s < n; s++) {
        unsigned l = length[s];
        uint32_t c = l != 0 ? next[l]++ : 0;
        uint32_t reversed = 0;
        for (unsigned k = 0; k < l; k++) {
            reversed = reversed << 1 | ((c >> k) & 1);
        }
        bits[s] = static_cast<uint16_t>(reversed);
    }
}

// Gives a code of one symbol a second, so that every code is complete.
void two_at_least(uint32_t *freq, unsigned n) {
    unsigned used = 0;
    for (unsigned s = 0; s < n; s++) {
        used += freq[s] != 0;
    }
    for (unsigned s = 0; s < n && used < 2; s++) {
        if (freq[s] == 0) {
            freq[s] = 1;
            used++;
        }
    }
}

// The run-length form of the two codes' lengths: symbols 0-18 with their extra bits.
struct LengthRuns {
    uint8_t symbol[literal_symbols + distance_symbols];
    uint8_t extra[literal_symbols + distance_symbols];
    unsigned count;
};

void length_runs(const uint8_t *lengths, unsigned total, LengthRuns *runs, uint32_t *freq) {
    runs->count = 0;
    auto emit = [&](unsigned symbol, unsigned extra) {
        runs->symbol[runs->count] = static_cast<uint8_t>(symbol);
        runs->extra[runs->count] = static_cast<uint8_t>(extra);
        runs->count++;
        freq[symbol]++;
    };
    for (unsigned i = 0; i < total;) {
        unsigned value = lengths[i];
        unsigned run = 1;
        while (i + run < total && lengths[i + run] == value) {
            run++;
        }
        i += run;
        if (value == 0) {
            while (run >= 11) {
                unsigned r = run < 138 ? run : 138;
                emit(18, r - 11);
                run -= r;
            }
            if (run >= 3) {
                emit(17, run - 3);
                run = 0;
            }
        } else {
            emit(value, 0);
            run--;
            while (run >= 3) {
                unsigned r = run < 6 ? run : 6;
                emit(16, r - 3);
                run -= r;
            }
        }
        for (; run > 0; run--) {
            emit(value, 0);
        }
    }
}

const uint8_t run_extra_bits[deflate_code_length_symbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 2, 3, 7};

struct Block {
    const uint8_t *data;
    uint64_t size;
    uint32_t distance[distance_kinds];
    unsigned distance_symbol[distance_kinds];
    bool in_window[distance_kinds]; // the distance is within DEFLATE's window
    int extra_bits[distance_kinds];
    uint32_t shortest[distance_kinds]; // the shortest match that pays at the distance
};

inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// How far the bytes at at repeat those distance before, up to limit.
uint32_t match_length(const uint8_t *data, uint64_t at, uint32_t distance, uint32_t limit) {
    uint32_t length = 0;
    while (length + 8 <= limit) {
        uint64_t x = load64(data + at + length) ^ load64(data + at + length - distance);
        if (x != 0) {
            return length + static_cast<uint32_t>(__builtin_ctzll(x) >> 3);
        }
        length += 8;
    }
    while (length < limit && data[at + length] == data[at + length - distance]) {
        length++;
    }
    return length;
}

// The longest match at at among the block's distances, or length 0.
Match best_match(const Block *b, uint64_t at) {
    Match m = {static_cast<uint32_t>(at), 0, 0};
    uint64_t left = b->size - at;
    uint32_t limit = static_cast<uint32_t>(left < max_match ? left : max_match);
    if (limit < min_match) {
        return m;
    }
    // A match's worth: the bytes it covers, at about two bits a literal of the rows it
    // pays on, less its distance's extra bits.
    int best = 0;
    for (unsigned k = 0; k < distance_kinds; k++) {
        uint32_t d = b->distance[k];
        if (!b->in_window[k] || at < d || load32(b->data + at) != load32(b->data + at - d)) {
            continue;
        }
        uint32_t length = match_length(b->data, at, d, limit);
        int worth = 2 * static_cast<int>(length) - b->extra_bits[k];
        if (length >= b->shortest[k] && worth > best) {
            best = worth;
            m.length = static_cast<uint16_t>(length);
            m.kind = static_cast<uint8_t>(k);
        }
    }
    return m;
}

// Of 16 positions from at, those where some distance repeats 4 bytes: a bit each.
inline unsigned match_starts(const Block *b, uint64_t at) {
    const uint8_t *p = b->data + at;
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    unsigned starts = 0;
    for (unsigned k = 0; k < distance_kinds; k++) {
        if (!b->in_window[k]) {
            continue;
        }
        const uint8_t *q = p - b->distance[k];
        uint32_t same =
            static_cast<uint32_t>(_mm_movemask_epi8(
                _mm_cmpeq_epi8(here, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q))))) |
            static_cast<uint32_t>(_mm_movemask_epi8(
                _mm_cmpeq_epi8(after, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 16)))))
                << 16;
        starts |= same & same >> 1 & same >> 2 & same >> 3;
    }
    return starts & 0xFFFF;
}

// Finds the matches of the piece from start, at least piece_target bytes unless the block
// ends first, and counts its symbols. Returns where the piece ends (its last match may
// run past the target).
uint64_t scan_piece(const Block *b, uint64_t start, Match *matches, unsigned *match_count,
                    uint32_t *literal_freq, uint32_t *distance_freq) {
    uint64_t target = b->size - start < piece_target ? b->size : start + piece_target;
    uint64_t widest = b->distance[2] > 3 ? b->distance[2] : 3;
    unsigned count = 0;
    uint64_t at = start;
    while (at < target) {
        // Sixteen positions at a time where the row above is in reach and 32 bytes follow.
        if (at >= widest && at + 32 <= b->size && at + 16 <= target) {
            unsigned starts = match_starts(b, at);
            unsigned literals = starts == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(starts));
            for (unsigned k = 0; k < literals; k++) {
                literal_freq[b->data[at + k]]++;
            }
            at += literals;
            if (starts == 0) {
                continue;
            }
        }
        Match m = best_match(b, at);
        if (m.length != 0) {
            matches[count++] = m;
            literal_freq[257 + length_slots.slot[m.length]]++;
            distance_freq[b->distance_symbol[m.kind]]++;
            at += m.length;
        } else {
            literal_freq[b->data[at]]++;
            at++;
        }
    }
    *match_count = count;
    return at;
}

struct PieceCodes {
    Code literal;
    uint16_t distance_bits[distance_symbols];
    uint8_t distance_length[distance_symbols];
    unsigned literal_count, distance_count, length_code_count;
    uint8_t length_code_length[length_code_symbols];
    uint16_t length_code_bits[length_code_symbols];
    LengthRuns runs;
    uint32_t byte_entry[256]; // a byte's code, its length in the high half
    bool four_a_flush;        // no byte's code is longer than 14 bits
};

// Builds the piece's codes; returns the bits its dynamic block takes.
uint64_t build_codes(uint32_t *literal_freq, uint32_t *distance_freq, PieceCodes *c) {
    literal_freq[256] = 1;
    two_at_least(literal_freq, literal_symbols);
    two_at_least(distance_freq, distance_symbols);
    build_lengths(literal_freq, literal_symbols, 15, c->literal.length);
    build_lengths(distance_freq, distance_symbols, 15, c->distance_length);
    assign_codes(c->literal.length, literal_symbols, c->literal.bits);
    assign_codes(c->distance_length, distance_symbols, c->distance_bits);
    unsigned longest = 0;
    for (unsigned s = 0; s < 256; s++) {
        c->byte_entry[s] = c->literal.bits[s] | uint32_t{c->literal.length[s]} << 16;
        longest = c->literal.length[s] > longest ? c->literal.length[s] : longest;
    }
    c->four_a_flush = longest <= 14;
    c->literal_count = literal_symbols;
    while (c->literal_count > 257 && c->literal.length[c->literal_count - 1] == 0) {
        c->literal_count--;
    }
    c->distance_count = distance_symbols;
    while (c->distance_count > 1 && c->distance_length[c->distance_count - 1] == 0) {
        c->distance_count--;
    }
    uint8_t lengths[literal_symbols + distance_symbols];
    memcpy(lengths, c->literal.length, c->literal_count);
    memcpy(lengths + c->literal_count, c->distance_length, c->distance_count);
    uint32_t run_freq[length_code_symbols] = {0};
    length_runs(lengths, c->literal_count + c->distance_count, &c->runs, run_freq);
    two_at_least(run_freq, length_code_symbols);
    build_lengths(run_freq, length_code_symbols, 7, c->length_code_length);
    assign_codes(c->length_code_length, length_code_symbols, c->length_code_bits);
    c->length_code_count = length_code_symbols;
    while (c->length_code_count > 4 &&
           c->length_code_length[deflate_code_length_order[c->length_code_count - 1]] == 0) {
        c->length_code_count--;
    }
    uint64_t bits = 3 + 5 + 5 + 4 + 3 * uint64_t{c->length_code_count};
    for (unsigned k = 0; k < c->runs.count; k++) {
        unsigned s = c->runs.symbol[k];
        bits += c->length_code_length[s] + run_extra_bits[s];
    }
    for (unsigned s = 0; s < literal_symbols; s++) {
        bits += uint64_t{literal_freq[s]} * c->literal.length[s];
        if (s >= 257) {
            bits += uint64_t{literal_freq[s]} * deflate_length_extra[s - 257];
        }
    }
    for (unsigned s = 0; s < distance_symbols; s++) {
        bits += uint64_t{distance_freq[s]} * (c->distance_length[s] + deflate_distance_extra[s]);
    }
    return bits;
}

void write_header(Bits *out, const PieceCodes *c, bool final) {
    put(out, final ? 1 : 0, 1);
    put(out, 2, 2); // dynamic codes
    put(out, c->literal_count - 257, 5);
    put(out, c->distance_count - 1, 5);
    put(out, c->length_code_count - 4, 4);
    flush(out);
    for (unsigned k = 0; k < c->length_code_count; k++) {
        put(out, c->length_code_length[deflate_code_length_order[k]], 3);
        flush(out);
    }
    for (unsigned k = 0; k < c->runs.count; k++) {
        unsigned s = c->runs.symbol[k];
        put(out, c->length_code_bits[s], c->length_code_length[s]);
        put(out, c->runs.extra[k], run_extra_bits[s]);
        flush(out);
    }
}

// The literals from..to under the code: four a flush where no byte's code is longer than
// 14 bits (56 bits and 7 left over), else three.
void write_literals(Bits *out, const PieceCodes *c, const uint8_t *data, uint64_t from,
                    uint64_t to) {
    const uint32_t *entry = c->byte_entry;
    uint64_t at = from;
    auto put_entry = [out](uint32_t e) { put(out, e & 0xFFFF, e >> 16); };
    if (c->four_a_flush) {
        for (; at + 4 <= to; at += 4) {
            put_entry(entry[data[at]]);
            put_entry(entry[data[at + 1]]);
            put_entry(entry[data[at + 2]]);
            put_entry(entry[data[at + 3]]);
            flush(out);
        }
    }
    for (; at + 3 <= to; at += 3) {
        put_entry(entry[data[at]]);
        put_entry(entry[data[at + 1]]);
        put_entry(entry[data[at + 2]]);
        flush(out);
    }
    for (; at < to; at++) {
        put_entry(entry[data[at]]);
        flush(out);
    }
}

void write_piece(Bits *out, const Block *b, const PieceCodes *c, uint64_t start, uint64_t end,
                 const Match *matches, unsigned match_count, bool final) {
    write_header(out, c, final);
    uint64_t at = start;
    for (unsigned k = 0; k < match_count; k++) {
        const Match &m = matches[k];
        write_literals(out, c, b->data, at, m.at);
        unsigned slot = length_slots.slot[m.length];
        put(out, c->literal.bits[257 + slot], c->literal.length[257 + slot]);
        put(out, m.length - deflate_length_base[slot], deflate_length_extra[slot]);
        unsigned d = b->distance_symbol[m.kind];
        put(out, c->distance_bits[d], c->distance_length[d]);
        put(out, b->distance[m.kind] - deflate_distance_base[d], deflate_distance_extra[d]);
        flush(out);
        at = m.at + m.length;
    }
    write_literals(out, c, b->data, at, end);
    put(out, c->literal.bits[256], c->literal.length[256]);
    flush(out);
}

// A stored block of the bytes from..to (at most stored_limit of them).
void write_stored(Bits *out, const uint8_t *data, uint64_t from, uint64_t to, bool final) {
    put(out, final ? 1 : 0, 1);
    put(out, 0, 2);
    align(out);
    uint16_t length = static_cast<uint16_t>(to - from);
    uint8_t header[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(~length), static_cast<uint8_t>(~length >> 8)};
    memcpy(out->out, header, 4);
    memcpy(out->out + 4, data + from, to - from);
    out->out += 4 + (to - from);
}

} // namespace

uint64_t png_deflate_bound(uint64_t size) {
    // A piece is never larger than its stored form; the last may be split in two.
    uint64_t pieces = size / piece_target + 2;
    return size + pieces * 10 + 32;
}

bool png_deflate_block(const uint8_t *data, uint64_t size, uint64_t stride, bool last, uint8_t *out,
                       uint64_t *made) {
    if (size == 0 || size > (uint64_t{1} << 32)) {
        return false;
    }
    Block b;
    b.data = data;
    b.size = size;
    const uint64_t window = 32768;
    uint64_t distances[distance_kinds] = {1, 3, stride};
    for (unsigned k = 0; k < distance_kinds; k++) {
        b.in_window[k] = distances[k] <= window && (k != 2 || stride > 3);
        b.distance[k] = b.in_window[k] ? static_cast<uint32_t>(distances[k]) : 1;
        b.distance_symbol[k] = distance_slot(b.distance[k]);
        b.extra_bits[k] = deflate_distance_extra[b.distance_symbol[k]];
        b.shortest[k] = min_match + static_cast<uint32_t>(b.extra_bits[k]) / 2;
    }
    const unsigned most_matches = static_cast<unsigned>(piece_target / min_match + 1);
    Match *matches = static_cast<Match *>(malloc(most_matches * sizeof(Match)));
    PieceCodes *codes = static_cast<PieceCodes *>(malloc(sizeof(PieceCodes)));
    if (matches == nullptr || codes == nullptr) {
        free(matches);
        free(codes);
        return false;
    }
    Bits bits = {out, 0, 0};
    for (uint64_t start = 0; start < size;) {
        uint32_t literal_freq[literal_symbols] = {0};
        uint32_t distance_freq[distance_symbols] = {0};
        unsigned match_count = 0;
        uint64_t end = scan_piece(&b, start, matches, &match_count, literal_freq, distance_freq);
        bool final = last && end == size;
        uint64_t dynamic_bits = build_codes(literal_freq, distance_freq, codes);
        uint64_t stored_bits = 3 + 7 + 32 + 8 * (end - start);
        if (dynamic_bits < stored_bits) {
            write_piece(&bits, &b, codes, start, end, matches, match_count, final);
        } else {
            write_stored(&bits, data, start, end, final);
        }
        start = end;
    }
    if (!last) {
        write_stored(&bits, data, 0, 0, false); // the sync flush: 00 00 FF FF
    }
    align(&bits);
    *made = static_cast<uint64_t>(bits.out - out);
    free(matches);
    free(codes);
    return true;
}
