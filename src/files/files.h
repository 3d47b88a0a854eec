// The input side of file access, and the byte transfers every stream uses (the output
// file itself is made by output_file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Opens the file for reading; ends the run with "could not open file" when it cannot be
// opened or is not a regular file. A FIFO or a device is refused without waiting for it.
FILE *open_input_file(const char *path);

// Opens path for reading without blocking on a FIFO or a device; -1 when it cannot be
// opened or is not a regular file. The descriptor is closed on exec.
int open_regular_file(const char *path);

// The file streams get a large buffer: fewer reads and writes of the file's bytes.
void give_large_buffer(FILE *stream);

// Size of the file in bytes, the position left unchanged; -1 when it cannot be known.
int64_t file_size(FILE *stream);

// One-byte transfers, the payload's hot path, skip the stream lock.
inline size_t file_read(FILE *stream, void *buffer, size_t count) {
    if (count == 1) {
        int byte = getc_unlocked(stream);
        if (byte == EOF) {
            return 0;
        }
        *static_cast<unsigned char *>(buffer) = static_cast<unsigned char>(byte);
        return 1;
    }
    return fread_unlocked(buffer, 1, count, stream);
}

inline size_t file_write(FILE *stream, const void *buffer, size_t count) {
    if (count == 1) {
        return putc_unlocked(*static_cast<const unsigned char *>(buffer), stream) == EOF ? 0 : 1;
    }
    return fwrite_unlocked(buffer, 1, count, stream);
}
int file_close(FILE *stream);
