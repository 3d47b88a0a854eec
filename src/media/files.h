// Byte file access over standard I/O streams in byte mode.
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

// Where an output file goes: a folder held open and the last component of the name.
struct OutputPlace {
    int folder;       // descriptor of the folder, owned by the place
    const char *leaf; // points into the name the place was found for
};

enum PlaceResult { PLACE_OK, PLACE_THROUGH_LINK, PLACE_CANNOT_CREATE };

// Resolves a relative name from the current folder without following a symbolic link in
// any folder component (the last component may be a link: it is replaced, not followed),
// and checks that the last component can be made there: not empty, not "." or "..",
// within the folder's name limit and no folder or other non-file in its place.
PlaceResult find_place_beneath(const char *name, OutputPlace *place);

// Opens a new file in the place for writing; the name itself changes only when
// finish_output_file succeeds, so a failed run leaves a file already there untouched. A
// file that is replaced passes its permission bits on (its owner and group too, where
// the run may set them). Takes the place's folder; null when the file cannot be made.
FILE *create_output_file_at(OutputPlace *place);

// The same for a path as the user typed it (links followed); ends the run with message
// and the path when the file cannot be made.
FILE *create_output_file_or(const char *path, const char *message);

// Flushes, syncs and closes the stream from create_output_file_at and moves it to its
// name. False on any failure; the new file is then removed.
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
