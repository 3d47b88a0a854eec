#include "file_chunks.h"

#include <cstdlib>

FileChunks file_chunks(uint32_t password_length) {
    const uint32_t target = 256u << 10;
    static uint8_t fallback[16u << 10];
    uint32_t cycle = password_length > 0 ? password_length : 1;
    FileChunks chunks = {static_cast<uint8_t *>(malloc(target)), target / cycle * cycle, true};
    if (chunks.buffer == nullptr) {
        chunks = {fallback, static_cast<uint32_t>(sizeof fallback) / cycle * cycle, false};
    }
    return chunks;
}

void free_file_chunks(FileChunks *chunks) {
    if (chunks->owned) {
        free(chunks->buffer);
    }
    chunks->buffer = nullptr;
}
