// Integers as the file formats store them: big-endian (PNG, JPEG), little-endian (BMP,
// TGA, GIF), read from and written to bytes.
#pragma once

#include <cstdint>

inline uint32_t be16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] << 8 | p[1]);
}

inline uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint32_t le16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8);
}

inline uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
