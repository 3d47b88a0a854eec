// The DEFLATE format's fixed tables (RFC 1951, 3.2.5 and 3.2.7), for the coder and the
// inflater alike.
#pragma once

#include <cstdint>

// The alphabets: literal/length symbols a block may code (0-255 bytes, 256 its end,
// 257-285 lengths) and the fixed code's 288, distance symbols 30 and the fixed code's 32,
// the code-length code's 19.
inline constexpr unsigned deflate_litlen_symbols = 286;
inline constexpr unsigned deflate_fixed_litlen_symbols = 288;
inline constexpr unsigned deflate_distance_symbols = 30;
inline constexpr unsigned deflate_fixed_distance_symbols = 32;
inline constexpr unsigned deflate_code_length_symbols = 19;

// Match lengths 3-258: the base and extra bits of length symbols 257-285.
inline constexpr uint16_t deflate_length_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                     15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                     67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t deflate_length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distances 1-32768: the base and extra bits of distance symbols 0-29.
inline constexpr uint16_t deflate_distance_base[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t deflate_distance_extra[30] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                       4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                       9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order a dynamic block's header sends the code-length code's lengths in.
inline constexpr uint8_t deflate_code_length_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
