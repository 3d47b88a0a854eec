#include "files.h"

#include "console.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The file streams get a large buffer: fewer reads and writes of the file's bytes.
static const size_t stream_buffer_size = 1u << 20;

void give_large_buffer(FILE *stream) {
    setvbuf(stream, nullptr, _IOFBF, stream_buffer_size);
}

int open_regular_file(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
        return -1;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

FILE *open_input_file(const char *path) {
    int fd = open_regular_file(path);
    FILE *stream = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (stream == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        report_fatal("could not open file", path);
    }
    give_large_buffer(stream);
    return stream;
}

int64_t file_size(FILE *stream) {
    // Measured without seeking: a seek of the C library reads the block it lands in, and
    // the file's bytes would be in memory before the picture's worker is made.
    struct stat info;
    if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

int file_close(FILE *stream) {
    return fclose(stream);
}
