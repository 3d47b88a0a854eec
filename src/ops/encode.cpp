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

// The payload as it goes into the picture's bands, in order: the two lengths and the
// name, then the file's bytes read and scrambled a chunk of whole password cycles at a
// time.
struct PayloadFeed {
    uint8_t *head; // the lengths and the name
    uint64_t head_length;
    FILE *input;
    const char *input_path;
    uint32_t file_length;
    uint32_t file_read; // bytes of the file read so far
    const uint8_t *password;
    uint32_t password_length;
    FileChunks chunks;
    uint32_t chunk_used, chunk_filled;
    uint64_t taken;  // payload bytes handed to the bands so far
    uint8_t partial; // the byte a band's end split, its first pairs stored
};

// True when the stream, read up to its measured length, ends there: one more read finds
// its end, or the file grew (or has no size, as /proc files) and would be hidden cut short.
static bool ends_as_measured(FILE *input) {
    return !ferror(input) && getc_unlocked(input) == EOF && !ferror(input);
}

// The next chunk of the file, scrambled. The file must end where it was measured: a read
// that comes short, or one more byte past the last, and it changed while being hidden.
static void read_next_chunk(PayloadFeed *feed) {
    uint32_t left = feed->file_length - feed->file_read;
    uint32_t count = left < feed->chunks.size ? left : feed->chunks.size;
    size_t got = file_read(feed->input, feed->chunks.buffer, count);
    feed->file_read += count;
    if (got != count || ferror(feed->input) ||
        (feed->file_read == feed->file_length && !ends_as_measured(feed->input))) {
        report_fatal("could not read file", feed->input_path);
    }
    scramble_bytes(feed->chunks.buffer, count, feed->password, feed->password_length);
    feed->chunk_used = 0;
    feed->chunk_filled = count;
}

// The run's one feed, so that every road out of an encode, the fatal ones too, leaves its
// buffers reachable and the next encode frees them.
static PayloadFeed run_feed;

static void release_feed() {
    free(run_feed.head);
    if (run_feed.chunks.buffer != nullptr) {
        free_file_chunks(&run_feed.chunks);
    }
    run_feed = PayloadFeed();
}

// Up to most of the payload's next bytes, in place; at least one while any are left.
static const uint8_t *next_payload_bytes(PayloadFeed *feed, uint64_t most, uint32_t *count) {
    const uint8_t *bytes = nullptr;
    uint64_t available = 0;
    if (feed->taken < feed->head_length) {
        bytes = feed->head + feed->taken;
        available = feed->head_length - feed->taken;
    } else {
        if (feed->chunk_used == feed->chunk_filled) {
            read_next_chunk(feed);
        }
        bytes = feed->chunks.buffer + feed->chunk_used;
        available = feed->chunk_filled - feed->chunk_used;
    }
    uint32_t n = static_cast<uint32_t>(available < most ? available : most);
    if (feed->taken >= feed->head_length) {
        feed->chunk_used += n;
    }
    feed->taken += n;
    *count = n;
    return bytes;
}

// Stores the payload's bytes that fall in a band: the colour bytes [first, first + size)
// of the picture, four a payload byte.
static void fill_band(void *context, uint8_t *band, uint64_t first, uint64_t size) {
    PayloadFeed *feed = static_cast<PayloadFeed *>(context);
    uint64_t payload_end = (feed->head_length + feed->file_length) * 4;
    uint64_t end = first + size < payload_end ? first + size : payload_end;
    if (first >= end) {
        return;
    }
    // The band as one row: its colour bytes follow each other.
    PixelCursor cursor = {band, 0, static_cast<uint32_t>(size), size};
    uint64_t at = first;
    if (at % 4 != 0) { // the rest of the byte the band before ended in
        unsigned from = static_cast<unsigned>(at % 4);
        unsigned to = end - at < 4 - from ? from + static_cast<unsigned>(end - at) : 4;
        embed_pairs(feed->partial, from, to, &cursor);
        at += to - from;
    }
    while (end - at >= 4) {
        uint32_t count = 0;
        const uint8_t *bytes = next_payload_bytes(feed, (end - at) / 4, &count);
        embed_from_memory(bytes, count, &cursor, nullptr, 0);
        at += uint64_t{count} * 4;
    }
    if (at < end) { // a byte the band's end splits: its first pairs here
        uint32_t count = 0;
        feed->partial = *next_payload_bytes(feed, 1, &count);
        embed_pairs(feed->partial, 0, static_cast<unsigned>(end - at), &cursor);
    }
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

    // The lengths and the name go as they are; only the file's bytes meet the password.
    uint64_t head_length = 8 + uint64_t{input_length};
    release_feed();
    uint8_t *head = static_cast<uint8_t *>(malloc(head_length));
    if (head == nullptr) {
        report_fatal("out of memory", nullptr);
    }
    memcpy(head, &file_length, 4);
    memcpy(head + 4, &input_length, 4);
    memcpy(head + 8, input_path, input_length);
    run_feed.head = head;
    run_feed.head_length = head_length;
    run_feed.input = input;
    run_feed.input_path = input_path;
    run_feed.file_length = file_length;
    run_feed.password = reinterpret_cast<const uint8_t *>(password);
    run_feed.password_length = password_length;
    run_feed.chunks = file_chunks(password_length);
    if (file_length == 0 && !ends_as_measured(input)) {
        report_fatal("could not read file", input_path);
    }
    stream_carrier_png(output_path, payload_size, input_path, fill_band, &run_feed);
    release_feed();
    file_close(input);
}
