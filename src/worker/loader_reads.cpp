#include "loader_reads.h"

#include "devil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const size_t file_buffer_bytes = size_t{1} << 16;

struct PictureReader {
    int fd;
    uint64_t size;     // as measured when the file was opened
    uint64_t position; // where the loader reads next
    uint8_t *buffer;
    uint64_t buffer_start;
    uint64_t buffer_length;
};

PictureReader picture = {-1, 0, 0, nullptr, 0, 0};

// Makes the buffer hold the byte at position; false at the end of the file.
bool buffer_at(uint64_t position) {
    if (position >= picture.buffer_start &&
        position < picture.buffer_start + picture.buffer_length) {
        return true;
    }
    picture.buffer_length = 0;
    if (position >= picture.size ||
        lseek(picture.fd, static_cast<off_t>(position), SEEK_SET) != static_cast<off_t>(position)) {
        return false;
    }
    ssize_t got;
    do {
        got = read(picture.fd, picture.buffer, file_buffer_bytes);
    } while (got < 0 && errno == EINTR);
    // The window starts at the wanted byte itself, so a short read still serves it; an error
    // leaves the window empty and looks like the end.
    picture.buffer_start = position;
    picture.buffer_length = got > 0 ? static_cast<uint64_t>(got) : 0;
    return picture.buffer_length > 0;
}

ILHANDLE ILAPIENTRY picture_open(ILconst_string) {
    return nullptr; // the loaders are handed the picture, never a name
}

void ILAPIENTRY picture_close(ILHANDLE) {}

// Unlike feof, true once the last byte is taken, before any read fails.
ILboolean ILAPIENTRY picture_eof(ILHANDLE) {
    return picture.position >= picture.size ? IL_TRUE : IL_FALSE;
}

ILint ILAPIENTRY picture_getc(ILHANDLE) {
    if (!buffer_at(picture.position)) {
        return IL_EOF;
    }
    // Unsigned, so a byte 0xFF comes back as 255 and not as IL_EOF.
    uint8_t byte = picture.buffer[picture.position - picture.buffer_start];
    picture.position++;
    return byte;
}

// As fread: the count of whole elements read.
ILint ILAPIENTRY picture_read(void *into, ILuint size, ILuint count, ILHANDLE) {
    uint64_t wanted = uint64_t{size} * count;
    uint64_t done = 0;
    uint8_t *out = static_cast<uint8_t *>(into);
    // Ten bytes wanted at 65530 with a window of 0 to 65535: six are copied, a refill starts at
    // 65536, then four.
    while (done < wanted && buffer_at(picture.position)) {
        uint64_t inside = picture.position - picture.buffer_start;
        uint64_t take = picture.buffer_length - inside;
        take = take < wanted - done ? take : wanted - done;
        memcpy(out + done, picture.buffer + inside, take);
        done += take;
        picture.position += take;
    }
    // With size 4 and 10 bytes left the result is 2, yet all 10 are copied and passed over.
    return size == 0 ? 0 : static_cast<ILint>(done / size);
}

// As fseek: 0 on success.
ILint ILAPIENTRY picture_seek(ILHANDLE, ILint offset, ILint origin) {
    int64_t base = origin == SEEK_SET   ? 0
                   : origin == SEEK_CUR ? static_cast<int64_t>(picture.position)
                                        : static_cast<int64_t>(picture.size);
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) {
        return -1;
    }
    // A target past the end is accepted, and the next read there yields nothing; a negative one
    // leaves the position unchanged.
    int64_t target = base + offset;
    if (target < 0) {
        return -1;
    }
    picture.position = static_cast<uint64_t>(target);
    return 0;
}

ILint ILAPIENTRY picture_tell(ILHANDLE) {
    return static_cast<ILint>(picture.position);
}

} // namespace

bool read_picture_through(int fd, uint64_t size) {
    picture.fd = fd;
    picture.size = size;
    picture.buffer = static_cast<uint8_t *>(malloc(file_buffer_bytes));
    if (picture.buffer == nullptr) {
        return false;
    }
    ilSetRead(picture_open, picture_close, picture_eof, picture_getc, picture_read, picture_seek,
              picture_tell);
    return true;
}

bool load_picture(ILenum type) {
    // The handle is unused: the callbacks read the one picture.
    return ilLoadF(type, &picture) == IL_TRUE;
}
