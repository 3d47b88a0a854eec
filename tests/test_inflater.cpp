// The inflater against zlib: the same bytes for every stream zlib's own writer makes, and
// a refusal for every kind of stream zlib refuses, on both roads of its tables.
#include "inflater.h"
#include "support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

struct Inflated {
    bool ok;
    std::vector<uint8_t> bytes;
    uint64_t used_in;
};

Inflated inflate_with(bool avx2, const std::vector<uint8_t> &stream, uint64_t room) {
    Inflater *inflater = inflater_new(avx2);
    EXPECT_NE(inflater, nullptr);
    // Exactly the slack past both ends, holding what a caller may leave there, then an
    // unreadable page: a step past the slack faults.
    Guarded in = guarded_bytes(stream.size() + inflater_input_slack);
    if (!stream.empty()) {
        memcpy(in.data, stream.data(), stream.size());
    }
    memset(in.data + stream.size(), 0xA5, inflater_input_slack);
    Guarded out = guarded_bytes(room + inflater_output_slack);
    uint64_t used_in = 0, made = 0;
    bool ok = inflater_run(inflater, in.data, stream.size(), out.data, room, &used_in, &made);
    inflater_free(inflater);
    std::vector<uint8_t> bytes(out.data, out.data + (ok ? made : 0));
    free_guarded(&in);
    free_guarded(&out);
    return {ok, bytes, used_in};
}

// zlib's verdict on a raw stream, with room for room bytes.
bool zlib_takes(const std::vector<uint8_t> &stream, uint64_t room, std::vector<uint8_t> *bytes) {
    z_stream z = {};
    inflateInit2(&z, -15);
    bytes->assign(room + 1, 0);
    z.next_in = const_cast<uint8_t *>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = bytes->data();
    z.avail_out = static_cast<uInt>(bytes->size());
    bool ended = inflate(&z, Z_FINISH) == Z_STREAM_END;
    bytes->resize(z.total_out);
    inflateEnd(&z);
    return ended && z.total_out <= room;
}

// Data that makes every kind of code: noise, short codes, codes past the root table's
// bits (a geometric spread of byte values), matches near and far, runs.
std::vector<uint8_t> sample(unsigned kind, size_t size, std::mt19937 *rng) {
    std::vector<uint8_t> raw(size);
    for (size_t i = 0; i < size; i++) {
        uint32_t r = static_cast<uint32_t>((*rng)());
        switch (kind) {
        case 0:
            raw[i] = static_cast<uint8_t>(r);
            break;
        case 1: {
            unsigned v = 0;
            while (v < 255 && ((*rng)() & 1) != 0) {
                v++;
            }
            raw[i] = static_cast<uint8_t>(v);
            break;
        }
        case 2:
            raw[i] = static_cast<uint8_t>(0x40 | (r & 3));
            break;
        case 3:
            raw[i] = i >= 40000 && r % 4 != 0 ? raw[i - 1 - r % 40000]
                     : i >= 8 && r % 3 != 0   ? raw[i - 1 - r % 8]
                                              : static_cast<uint8_t>(r);
            break;
        default:
            raw[i] = static_cast<uint8_t>(i / 300 % 7 == 0 ? 9 : r % 11);
            break;
        }
    }
    return raw;
}

TEST(Inflater, MakesZlibsBytesForEveryLevelStrategyAndKindOfData) {
    std::mt19937 rng(11);
    const size_t sizes[] = {0, 1, 300, 70000, 250000};
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (unsigned kind = 0; kind < 5; kind++) {
        for (size_t size : sizes) {
            std::vector<uint8_t> raw = sample(kind, size, &rng);
            for (int level = 0; level <= 9; level += 3) {
                for (int strategy : strategies) {
                    std::vector<uint8_t> stream =
                        zlib_deflate(raw, level, -15, 1 + level % 9, strategy);
                    for (bool avx2 : {true, false}) {
                        SCOPED_TRACE("kind " + std::to_string(kind) + ", size " +
                                     std::to_string(size) + ", level " + std::to_string(level) +
                                     ", strategy " + std::to_string(strategy) +
                                     (avx2 ? ", AVX2" : ", plain"));
                        Inflated got = inflate_with(avx2, stream, size);
                        ASSERT_TRUE(got.ok);
                        EXPECT_EQ(got.used_in, stream.size());
                        EXPECT_TRUE(got.bytes == raw);
                        if (size > 0) {
                            EXPECT_FALSE(inflate_with(avx2, stream, size - 1).ok);
                        }
                        std::vector<uint8_t> cut(stream.begin(), stream.end() - 1);
                        EXPECT_FALSE(inflate_with(avx2, cut, size).ok);
                    }
                }
            }
        }
    }
}

// The canonical codes of the lengths.
std::vector<uint32_t> canonical(const std::vector<unsigned> &lengths) {
    std::vector<uint32_t> codes(lengths.size());
    uint32_t code = 0;
    for (unsigned len = 1; len <= 15; len++, code <<= 1) {
        for (size_t s = 0; s < lengths.size(); s++) {
            if (lengths[s] == len) {
                codes[s] = code++;
            }
        }
    }
    return codes;
}

const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A final dynamic block: its header fields, the code-length code's lengths (by symbol),
// the code-length symbols with their extra bits, then the literal/length symbols given as
// their codes' bits.
struct Dynamic {
    unsigned litlen_field, distance_field;
    std::vector<unsigned> code_lengths; // 19, by symbol
    std::vector<std::pair<unsigned, unsigned>> lengths_coded;
    std::vector<std::pair<uint32_t, unsigned>> data; // code, length
};

std::vector<uint8_t> dynamic_block(const Dynamic &d) {
    BitWriter w;
    w.put(1, 1);
    w.put(2, 2);
    w.put(d.litlen_field, 5);
    w.put(d.distance_field, 5);
    w.put(19 - 4, 4);
    for (unsigned s : order) {
        w.put(d.code_lengths[s], 3);
    }
    std::vector<uint32_t> codes = canonical(d.code_lengths);
    for (auto [symbol, extra] : d.lengths_coded) {
        w.code(codes[symbol], d.code_lengths[symbol]);
        if (symbol == 16) {
            w.put(extra, 2);
        } else if (symbol == 17) {
            w.put(extra, 3);
        } else if (symbol == 18) {
            w.put(extra, 7);
        }
    }
    for (auto [code, length] : d.data) {
        w.code(code, length);
    }
    return w.bytes;
}

// "a" (97) and the block's end, codes 0 and 1, one distance code: a block zlib takes.
Dynamic plain_dynamic() {
    std::vector<unsigned> cl(19, 0);
    cl[1] = 1;
    cl[18] = 1;
    // 97 zeros, 1 for 97, 158 zeros, 1 for 256; one distance of length 1.
    return {0, 0, cl, {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {1, 0}}, {{0, 1}, {1, 1}}};
}

std::vector<uint8_t> fixed_block(const std::vector<std::pair<uint32_t, unsigned>> &codes) {
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    for (auto [code, length] : codes) {
        w.code(code, length);
    }
    w.code(0, 7); // the block's end
    return w.bytes;
}

TEST(Inflater, RefusesEveryKindOfStreamZlibRefuses) {
    const std::pair<uint32_t, unsigned> literal_a = {0x30 + 'a', 8};
    struct Case {
        const char *what;
        std::vector<uint8_t> stream;
    };
    std::vector<Case> cases;
    // A control: the hand-made blocks are right where nothing is wrong with them.
    std::vector<uint8_t> good_fixed = fixed_block({literal_a, {0x01, 7}, {0x00, 5}});
    std::vector<uint8_t> good_dynamic = dynamic_block(plain_dynamic());
    for (const auto &good : {good_fixed, good_dynamic}) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(zlib_takes(good, 100, &bytes));
        for (bool avx2 : {true, false}) {
            Inflated got = inflate_with(avx2, good, 100);
            ASSERT_TRUE(got.ok);
            EXPECT_TRUE(got.bytes == bytes);
        }
    }
    cases.push_back({"reserved block type", {0x07, 0, 0, 0}});
    cases.push_back(
        {"stored lengths that disagree", {0x01, 0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5}});
    // Each case has but one fault: the stream is whole and right but for it. Symbols 286
    // and 287 are followed by a distance, as a length would be.
    cases.push_back(
        {"literal/length 286 in the fixed code", fixed_block({literal_a, {0xC6, 8}, {0, 5}})});
    cases.push_back(
        {"literal/length 287 in the fixed code", fixed_block({literal_a, {0xC7, 8}, {0, 5}})});
    // Distances 30 and 31 after 40000 bytes, as far back as a distance could reach.
    for (uint32_t code : {30u, 31u}) {
        std::vector<uint8_t> stream = {0x00, 0x40, 0x9C, 0xBF, 0x63};
        stream.resize(5 + 40000, 'b');
        std::vector<uint8_t> fixed = fixed_block({{0x01, 7}, {code, 5}, {0, 13}});
        stream.insert(stream.end(), fixed.begin(), fixed.end());
        cases.push_back(
            {code == 30 ? "distance 30 in the fixed code" : "distance 31 in the fixed code",
             stream});
    }
    cases.push_back({"a match before the first byte", fixed_block({literal_a, {0x01, 7}, {1, 5}})});
    Dynamic d = plain_dynamic();
    d.litlen_field = 30; // 287 codes: 30 zeros after the block's end
    d.lengths_coded.insert(d.lengths_coded.begin() + 5, {18, 19});
    cases.push_back({"287 literal/length codes", dynamic_block(d)});
    d = plain_dynamic();
    d.distance_field = 30; // 31 codes: 30 zeros after the first
    d.lengths_coded.push_back({18, 19});
    cases.push_back({"31 distance codes", dynamic_block(d)});
    d = plain_dynamic();
    d.code_lengths[0] = 1;
    cases.push_back({"an over-subscribed code-length code", dynamic_block(d)});
    d = plain_dynamic();
    d.code_lengths[18] = 2;
    cases.push_back({"an incomplete code-length code", dynamic_block(d)});
    d = plain_dynamic();
    d.code_lengths = std::vector<unsigned>(19, 0);
    d.code_lengths[16] = 1;
    d.code_lengths[18] = 1;
    d.lengths_coded.insert(d.lengths_coded.begin(), {16, 0});
    cases.push_back({"a repeat with no length before it", dynamic_block(d)});
    d = plain_dynamic();
    d.lengths_coded = {{18, 86}, {1, 0}, {1, 0}, {18, 127}, {18, 9}, {1, 0}};
    cases.push_back({"no code for the block's end", dynamic_block(d)});
    d = plain_dynamic();
    d.lengths_coded[5] = {18, 0}; // the distance lengths run past their count
    cases.push_back({"a repeat past the last length", dynamic_block(d)});
    d = plain_dynamic();
    d.code_lengths[2] = 2;
    d.code_lengths[18] = 2;
    d.code_lengths[1] = 1; // codes: 1 -> 0, 2 -> 10, 18 -> 11
    d.lengths_coded = {{18, 86}, {2, 0}, {18, 127}, {18, 9}, {1, 0}, {1, 0}};
    cases.push_back({"an incomplete literal/length code", dynamic_block(d)});
    d = plain_dynamic();
    d.distance_field = 2;
    d.lengths_coded.push_back({1, 0});
    d.lengths_coded.push_back({1, 0});
    cases.push_back({"an over-subscribed distance code", dynamic_block(d)});
    // Streams cut short, whose last block reads on into the slack: the reader must stop
    // within it (the harness faults one byte past it).
    std::vector<std::pair<uint32_t, unsigned>> literals(3000, literal_a);
    std::vector<uint8_t> long_fixed = fixed_block(literals);
    long_fixed.resize(long_fixed.size() / 2);
    cases.push_back({"a fixed block cut short", long_fixed});
    std::vector<uint8_t> dynamic_cut = dynamic_block(plain_dynamic());
    dynamic_cut.resize(dynamic_cut.size() - 1);
    cases.push_back({"a dynamic block cut short", dynamic_cut});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes;
        ASSERT_FALSE(zlib_takes(c.stream, 50000, &bytes));
        for (bool avx2 : {true, false}) {
            EXPECT_FALSE(inflate_with(avx2, c.stream, 50000).ok);
        }
    }
}

} // namespace
