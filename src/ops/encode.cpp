#include "console.h"
#include "file_chunks.h"
#include "files.h"
#include "image.h"
#include "ops.h"
#include "payload.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// True when writing output_path would replace the file being hidden.
static bool names_same_file(const char *output, const char *input, FILE *input_stream) {
    if (strcmp(output, input) == 0) {
        return true;
    }
    struct stat out_info;
    struct stat in_info;
    return stat(output, &out_info) == 0 && fstat(fileno(input_stream), &in_info) == 0 &&
           out_info.st_dev == in_info.st_dev && out_info.st_ino == in_info.st_ino;
}

// The folder the picture is made in: the folder part of the output's path, or the
// current folder. The caller frees it.
static char *folder_of(const char *output) {
    const char *slash = strrchr(output, '/');
    size_t length = slash == nullptr  ? 0
                    : slash == output ? 1
                                      : static_cast<size_t>(slash - output);
    char *folder = length > 0 ? strndup(output, length) : strdup(".");
    if (folder == nullptr) {
        report_fatal("out of memory", nullptr);
    }
    return folder;
}

// The file's bytes into the picture, a buffer at a time; a read that comes short leaves
// zeros, and the caller's check of the stream's end reports it.
static void embed_file_bytes(FILE *input, uint32_t file_length, PixelCursor *cursor,
                             const uint8_t *password, uint32_t password_length) {
    FileChunks chunks = file_chunks(password_length);
    for (uint32_t done = 0; done < file_length;) {
        uint32_t count = file_length - done < chunks.size ? file_length - done : chunks.size;
        size_t got = file_read(input, chunks.buffer, count);
        memset(chunks.buffer + got, 0, count - got);
        embed_from_memory(chunks.buffer, count, cursor, password, password_length);
        done += count;
    }
    free_file_chunks(&chunks);
}

void encode_file(const char *input_path, const char *target_path, const char *password,
                 const char *output_path) {
    size_t name_length = strlen(input_path);
    uint32_t password_length = password != nullptr ? static_cast<uint32_t>(strlen(password)) : 0;

    FILE *input = open_input_file(input_path);
    int64_t size = file_size(input);
    uint64_t payload_size = 8 + uint64_t{name_length} + static_cast<uint64_t>(size);
    if (size < 0 || payload_size > payload_limit) {
        report_fatal("file is too large to hide", input_path);
    }
    if (names_same_file(output_path, input_path, input)) {
        report_fatal("output image would overwrite the file to hide", output_path);
    }
    uint32_t file_length = static_cast<uint32_t>(size);
    uint32_t input_length = static_cast<uint32_t>(name_length);

    char *output_folder = folder_of(output_path);
    open_picture(target_path, PICTURE_CARRIER, output_folder);
    free(output_folder);
    ILuint handle = take_carrier();
    fit_carrier(payload_size, input_path);

    // Four fields on one pixel cursor; only the file's bytes meet the password.
    PixelCursor cursor = picture_cursor();
    embed_from_memory(reinterpret_cast<const uint8_t *>(&file_length), 4, &cursor, nullptr, 0);
    embed_from_memory(reinterpret_cast<const uint8_t *>(&input_length), 4, &cursor, nullptr, 0);
    embed_from_memory(reinterpret_cast<const uint8_t *>(input_path), input_length, &cursor, nullptr,
                      0);
    embed_file_bytes(input, file_length, &cursor, reinterpret_cast<const uint8_t *>(password),
                     password_length);
    // The file must end where it was measured: one more read finds its end, or the file
    // grew (or has no size, as /proc files) and would be hidden cut short.
    if (ferror(input) || feof(input) || getc_unlocked(input) != EOF || ferror(input)) {
        report_fatal("could not read file", input_path);
    }

    store_png(handle, output_path);
    file_close(input);
}
