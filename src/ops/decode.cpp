#include "console.h"
#include "file_chunks.h"
#include "files.h"
#include "image.h"
#include "ops.h"
#include "output_file.h"
#include "payload.h"

#include <cstdlib>
#include <cstring>

// The file's bytes into the output, a buffer at a time and written in bulk. The rows of
// each buffer are made just before it is walked and handed back once it is, so that
// memory stays what a few buffers' rows need; colour_bytes_before counts those the walk
// has passed already.
static void extract_file_bytes(FILE *output, uint32_t file_length, PixelCursor *cursor,
                               const uint8_t *password, uint32_t password_length,
                               uint64_t colour_bytes_before) {
    FileChunks chunks = file_chunks(password_length);
    for (uint32_t done = 0; done < file_length;) {
        uint32_t count = file_length - done < chunks.size ? file_length - done : chunks.size;
        ready_colour_bytes(colour_bytes_before + (uint64_t{done} + count) * 4);
        extract_to_memory(chunks.buffer, count, cursor, password, password_length);
        release_colour_bytes_before(cursor->row);
        file_write(output, chunks.buffer, count);
        push_output_file(output);
        done += count;
    }
    free_file_chunks(&chunks);
}

void decode_image(const char *image_path, const char *password) {
    open_picture(image_path, PICTURE_ROWS, "."); // the stored name's folders are beneath it
    take_rows();
    decode_bound_image(image_path, password);
}

void decode_bound_image(const char *image_path, const char *password) {
    uint32_t file_length = 0;
    uint32_t output_length = 0;
    uint32_t password_length = password != nullptr ? static_cast<uint32_t>(strlen(password)) : 0;

    if (!picture_walk_fits()) {
        report_fatal("no hidden file in image", image_path);
    }
    // Only the rows the payload reaches are made: the lengths' first, then the rest.
    ready_colour_bytes(8 * 4);
    PixelCursor cursor = picture_cursor();
    extract_to_memory(reinterpret_cast<uint8_t *>(&file_length), 4, &cursor, nullptr, 0);
    extract_to_memory(reinterpret_cast<uint8_t *>(&output_length), 4, &cursor, nullptr, 0);
    uint64_t payload_size = 8 + uint64_t{output_length} + uint64_t{file_length};
    if (payload_size * 4 > picture_colour_bytes()) {
        report_fatal("no hidden file in image", image_path);
    }
    walk_will_reach(payload_size * 4);
    ready_colour_bytes((8 + uint64_t{output_length}) * 4);

    char *stored = static_cast<char *>(calloc(uint64_t{output_length} + 1, 1));
    if (stored == nullptr) {
        report_fatal("out of memory", nullptr);
    }
    extract_to_memory(reinterpret_cast<uint8_t *>(stored), output_length, &cursor, nullptr, 0);
    // The stored name comes from the picture: it may name no place outside the current
    // folder.
    OutputPlace place;
    const char *name = nullptr;
    PlaceResult found = place_stored_name(stored, &place, &name);
    if (found == PLACE_UNSAFE) {
        report_fatal_name("unsafe file name", stored);
    }
    FILE *output = found == PLACE_OK ? create_output_file_at(&place) : nullptr;
    if (output == nullptr) {
        report_fatal_name("could not create file", name);
    }
    extract_file_bytes(output, file_length, &cursor, reinterpret_cast<const uint8_t *>(password),
                       password_length, (8 + uint64_t{output_length}) * 4);
    if (!finish_output_file(output)) {
        report_fatal_name("could not write file", name);
    }
    free(stored);
}
