// What the PNG writer and reader share of the format's filters.
#pragma once

#include <cstdint>
#include <cstdlib>

// The Paeth predictor: of left (a), above (b) and above-left (c), the one nearest to
// a + b - c, ties to a, then b.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    int p = a + b - c;
    int pa = abs(p - a);
    int pb = abs(p - b);
    int pc = abs(p - c);
    if (pa <= pb && pa <= pc) {
        return a;
    }
    return pb <= pc ? b : c;
}
