// Byte file access over standard I/O streams in byte mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Opens the file for reading; ends the run with "could not open file" when it cannot be
// opened or is not a regular file.
FILE *open_input_file(const char *path);

// Opens a new file beside path for writing; path itself changes only when
// finish_output_file succeeds, so a failed run leaves a file already there untouched.
// Ends the run with "could not create file" when the file cannot be made.
FILE *create_output_file(const char *path);

// The same, with the caller's message on failure.
FILE *create_output_file_or(const char *path, const char *message);

// Flushes, syncs and closes the stream from create_output_file and moves it to its path.
// False on any failure; the new file is then removed.
bool finish_output_file(FILE *stream);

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
