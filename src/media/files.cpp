#include "files.h"

#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Streams that carry a file's bytes one at a time get a large buffer.
static const size_t stream_buffer_size = 1u << 20;

// The one output file in progress: its temporary name, removed at exit unless renamed.
static FILE *pending_stream = nullptr;
static char *pending_temp = nullptr;
static char *pending_final = nullptr;
static bool cleanup_registered = false;

// The temporary name as the signal handler sees it: set once the file exists, cleared
// before the name is released.
static const char *volatile signal_temp = nullptr;
static const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A run ended by a signal takes its half-written file with it.
static void remove_pending_on_signal(int sig) {
    const char *temp = signal_temp;
    if (temp != nullptr) {
        unlink(temp);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

static void forget_pending(bool remove_temp) {
    signal_temp = nullptr;
    if (pending_stream != nullptr) {
        fclose(pending_stream);
    }
    if (remove_temp && pending_temp != nullptr) {
        unlink(pending_temp);
    }
    free(pending_temp);
    free(pending_final);
    pending_temp = nullptr;
    pending_final = nullptr;
    pending_stream = nullptr;
}

static void remove_pending_at_exit() {
    forget_pending(true);
}

static void give_large_buffer(FILE *stream) {
    setvbuf(stream, nullptr, _IOFBF, stream_buffer_size);
}

FILE *open_input_file(const char *path) {
    FILE *stream = fopen(path, "rb");
    struct stat info;
    if (stream == nullptr || fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) {
        report_fatal("could not open file", path);
    }
    give_large_buffer(stream);
    return stream;
}

// Opens a temporary file in path's directory; null on failure.
static FILE *open_pending(const char *path) {
    struct stat info;
    if (path[0] == '\0' || (stat(path, &info) == 0 && !S_ISREG(info.st_mode))) {
        return nullptr;
    }
    if (!cleanup_registered) {
        atexit(remove_pending_at_exit);
        for (int sig : ending_signals) {
            struct sigaction current;
            if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
                signal(sig, remove_pending_on_signal);
            }
        }
        cleanup_registered = true;
    }
    forget_pending(true);
    const char *slash = strrchr(path, '/');
    size_t dir_length = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
    static const char temp_name[] = ".vesker-XXXXXX";
    char *temp = static_cast<char *>(malloc(dir_length + sizeof temp_name));
    char *final_path = strdup(path);
    if (temp == nullptr || final_path == nullptr) {
        free(temp);
        free(final_path);
        return nullptr;
    }
    memcpy(temp, path, dir_length);
    memcpy(temp + dir_length, temp_name, sizeof temp_name);
    int fd = mkstemp(temp);
    if (fd < 0) {
        free(temp);
        free(final_path);
        return nullptr;
    }
    pending_temp = temp;
    pending_final = final_path;
    signal_temp = temp;
    mode_t mask = umask(0);
    umask(mask);
    FILE *stream = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "wb") : nullptr;
    if (stream == nullptr) {
        close(fd);
        forget_pending(true);
        return nullptr;
    }
    give_large_buffer(stream);
    pending_stream = stream;
    return stream;
}

FILE *create_output_file_or(const char *path, const char *message) {
    FILE *stream = open_pending(path);
    if (stream == nullptr) {
        report_fatal(message, path);
    }
    return stream;
}

FILE *create_output_file(const char *path) {
    return create_output_file_or(path, "could not create file");
}

bool finish_output_file(FILE *stream) {
    if (stream == nullptr || stream != pending_stream) {
        return false;
    }
    bool written = fflush(stream) == 0 && ferror(stream) == 0;
    written = fsync(fileno(stream)) == 0 && written;
    written = fclose(stream) == 0 && written;
    pending_stream = nullptr;
    written = written && rename(pending_temp, pending_final) == 0;
    forget_pending(!written);
    return written;
}

int64_t file_size(FILE *stream) {
    off_t start = ftello(stream);
    if (start < 0 || fseeko(stream, 0, SEEK_END) != 0) {
        return -1;
    }
    off_t size = ftello(stream);
    if (fseeko(stream, start, SEEK_SET) != 0) {
        return -1;
    }
    return size;
}

int file_close(FILE *stream) {
    return fclose(stream);
}
