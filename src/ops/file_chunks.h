// The hidden file's bytes move between file and picture a buffer at a time. Each call of
// a coder starts the password over, so every buffer holds whole password cycles: the
// picture holds the bytes one call would have coded, and either operation may split them
// anywhere a cycle ends.
#pragma once

#include <cstdint>

struct FileChunks {
    uint8_t *buffer;
    uint32_t size; // whole password cycles
    bool owned;    // from the heap; otherwise a smaller buffer of the process's
};

// A buffer for the file's bytes; never fails (short of memory, a smaller one).
FileChunks file_chunks(uint32_t password_length);
void free_file_chunks(FileChunks *chunks);
