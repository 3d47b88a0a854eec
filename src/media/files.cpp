/*
 * Opens regular files for reading and writes one output file at a time through a temporary file. A
 * name is first resolved to an open folder descriptor and a last component, then a randomly named
 * file is created in that folder, and finishing renames it over the last component. The static
 * record of the file in progress ties these steps together: creating fills it, finishing or giving
 * up empties it through forget_pending. Ending signals are blocked while the temporary file is
 * created or renamed, so that the tracked name and the disk agree.
 */
#include "files.h"

#include "console.h"
#include "ending.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Streams that carry a file's bytes one at a time get a large buffer.
static const size_t stream_buffer_size = 1u << 20;

// The one output file in progress: its folder, temporary name and final name there.
static FILE *pending_stream = nullptr;
static int pending_folder = -1;
// An empty string means that no temporary file exists; a made name takes 15 bytes with its
// terminator.
static char pending_temp[32];
static char *pending_final = nullptr;
static bool cleanup_registered = false;

// Works from any half-filled state, since each field has its own "nothing here" value; the failure
// paths of create_output_file_at rely on this.
static void forget_pending(bool remove_temp) {
    sigset_t saved;
    block_ending_signals(&saved);
    // Tracking was given this descriptor and this very buffer, so it is cleared before the one is
    // closed and the other emptied.
    track_temporary_file(-1, nullptr);
    unblock_ending_signals(&saved);
    if (pending_stream != nullptr) {
        fclose(pending_stream);
    }
    if (remove_temp && pending_temp[0] != '\0') {
        unlinkat(pending_folder, pending_temp, 0);
    }
    if (pending_folder >= 0) {
        close(pending_folder);
    }
    free(pending_final);
    pending_temp[0] = '\0';
    pending_final = nullptr;
    pending_stream = nullptr;
    pending_folder = -1;
}

static void remove_pending_at_exit() {
    forget_pending(true);
}

// setvbuf has to come before any other operation on the stream, so both callers use it right after
// fdopen.
static void give_large_buffer(FILE *stream) {
    setvbuf(stream, nullptr, _IOFBF, stream_buffer_size);
}

int open_regular_file(const char *path) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait here. The type is then
    // checked on the descriptor, not the path, so it is that of the file really opened, and the
    // flag is taken off again.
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

// True when a file named leaf can take the place of what is there now in folder.
static bool leaf_can_be_made(int folder, const char *leaf) {
    size_t length = strlen(leaf);
    if (length == 0 || strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0) {
        return false;
    }
    // fpathconf gives -1 both on failure and when there is no limit; NAME_MAX stands in then.
    long name_max = fpathconf(folder, _PC_NAME_MAX);
    if (length > static_cast<size_t>(name_max > 0 ? name_max : NAME_MAX)) {
        return false;
    }
    struct stat info;
    if (fstatat(folder, leaf, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // A free name is fine, but a failure for another reason, such as a folder that may not be
        // searched, counts as a refusal.
        return errno == ENOENT;
    }
    return S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
}

// Walks down one folder at a time, holding one descriptor between steps. For "a/./b.png" it opens
// "a", skips "." and stops with "b.png" as the leaf; "a/" ends with an empty leaf, which is
// refused. On success the place owns the descriptor, and its leaf points into name, which must
// outlive it.
PlaceResult find_place_beneath(const char *name, OutputPlace *place) {
    int folder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char *part = name;
    for (;;) {
        // Catches the first open as well as a failed openat of the previous round, such as a
        // missing folder.
        if (folder < 0) {
            return PLACE_CANNOT_CREATE;
        }
        while (*part == '/') {
            part++;
        }
        size_t length = strcspn(part, "/");
        if (part[length] == '\0') {
            break; // the last component
        }
        char component[NAME_MAX + 1];
        if (length > NAME_MAX) {
            close(folder);
            return PLACE_CANNOT_CREATE;
        }
        memcpy(component, part, length);
        component[length] = '\0';
        part += length;
        if (strcmp(component, ".") == 0) {
            continue;
        }
        struct stat info;
        if (fstatat(folder, component, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            close(folder);
            return PLACE_THROUGH_LINK;
        }
        // O_NOFOLLOW: a link swapped in since the check is refused, not followed.
        int inner = openat(folder, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        folder = inner;
    }
    if (!leaf_can_be_made(folder, part)) {
        close(folder);
        return PLACE_CANNOT_CREATE;
    }
    place->folder = folder;
    place->leaf = part;
    return PLACE_OK;
}

// The user's own path: its folder is opened as typed, links and all.
static bool find_place(const char *path, OutputPlace *place) {
    const char *slash = strrchr(path, '/');
    int folder;
    if (slash == nullptr) {
        folder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        size_t length = static_cast<size_t>(slash - path);
        // For "/x.png" the slash is at index 0, so one character is kept and the folder is "/";
        // for "a/x.png" it is "a".
        char *dir = strndup(path, length == 0 ? 1 : length);
        if (dir == nullptr) {
            return false;
        }
        folder = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        free(dir);
    }
    const char *leaf = slash != nullptr ? slash + 1 : path;
    struct stat info;
    // A link to a file is replaced; a link to anything else is refused as that would be.
    if (folder < 0 || !leaf_can_be_made(folder, leaf) ||
        (fstatat(folder, leaf, &info, 0) == 0 && !S_ISREG(info.st_mode))) {
        if (folder >= 0) {
            close(folder);
        }
        return false;
    }
    place->folder = folder;
    place->leaf = leaf;
    return true;
}

// Makes ".vesker-XXXXXX" in the folder, XXXXXX random: a new file of mode 0600.
static int make_temporary(int folder, char *name) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        uint8_t random[6];
        if (getrandom(random, sizeof random, GRND_NONBLOCK) !=
            static_cast<ssize_t>(sizeof random)) {
            // Reached when the system has no random bytes ready. The attempt number goes into the
            // mix so that a retry after a taken name tries another one.
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            uint64_t mix = static_cast<uint64_t>(now.tv_nsec) * 2654435761u ^
                           static_cast<uint64_t>(getpid()) << 20 ^ static_cast<uint64_t>(attempt);
            for (uint8_t &r : random) {
                r = static_cast<uint8_t>(mix);
                mix >>= 7;
            }
        }
        memcpy(name, ".vesker-", 8);
        for (int i = 0; i < 6; i++) {
            // sizeof counts the terminator, so the divisor is 62: a byte of 200 gives index 14,
            // the letter 'O'.
            name[8 + i] = letters[random[i] % (sizeof letters - 1)];
        }
        name[14] = '\0';
        int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // O_EXCL makes a taken name fail with EEXIST, the one error worth another try.
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// The mode a new file gets: the replaced file's permission bits, or what the umask leaves.
static void give_replaced_modes(int fd, int folder, const char *leaf) {
    struct stat old;
    if (fstatat(folder, leaf, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        if (old.st_uid != geteuid() || old.st_gid != getegid()) {
            // Owner and group together first, then the group alone, which an ordinary user may set
            // to a group they belong to.
            if (fchown(fd, old.st_uid, old.st_gid) != 0 &&
                fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
                // the run may not give the file away: it stays the run's own
            }
        }
        fchmod(fd, old.st_mode & 0777);
        return;
    }
    // The umask can only be read by setting it, so it is put back at once. With 022 the file gets
    // 0644.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

FILE *create_output_file_at(OutputPlace *place) {
    if (!cleanup_registered) {
        atexit(remove_pending_at_exit);
        install_ending_handlers();
        cleanup_registered = true;
    }
    forget_pending(true);
    pending_folder = place->folder;
    // The descriptor now belongs to the pending record, on failure too, so the caller must not
    // close it.
    place->folder = -1;
    pending_final = strdup(place->leaf);
    if (pending_final == nullptr) {
        forget_pending(true);
        return nullptr;
    }
    // A signal between creating the file and tracking it would leave a file that nobody removes.
    sigset_t saved;
    block_ending_signals(&saved);
    int fd = make_temporary(pending_folder, pending_temp);
    if (fd >= 0) {
        track_temporary_file(pending_folder, pending_temp);
    } else {
        pending_temp[0] = '\0';
    }
    unblock_ending_signals(&saved);
    if (fd < 0) {
        forget_pending(true);
        return nullptr;
    }
    give_replaced_modes(fd, pending_folder, pending_final);
    FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        // Without a stream nothing else owns the descriptor, so forget_pending would not close it.
        close(fd);
        forget_pending(true);
        return nullptr;
    }
    give_large_buffer(stream);
    pending_stream = stream;
    return stream;
}

FILE *create_output_file_or(const char *path, const char *message) {
    OutputPlace place;
    FILE *stream = find_place(path, &place) ? create_output_file_at(&place) : nullptr;
    if (stream == nullptr) {
        report_fatal(message, path);
    }
    return stream;
}

bool finish_output_file(FILE *stream) {
    if (stream == nullptr || stream != pending_stream) {
        return false;
    }
    bool written = fflush(stream) == 0 && ferror(stream) == 0;
    // The call stands before "&& written" so that it runs even after an earlier failure; fclose
    // below must release the stream in every case. Syncing before the rename keeps the final name
    // from pointing at data not yet on disk.
    written = fsync(fileno(stream)) == 0 && written;
    written = fclose(stream) == 0 && written;
    // Already closed above; forget_pending would otherwise close it a second time.
    pending_stream = nullptr;
    sigset_t saved;
    block_ending_signals(&saved);
    written = written && renameat(pending_folder, pending_temp, pending_folder, pending_final) == 0;
    if (written) {
        track_temporary_file(-1, nullptr);
        pending_temp[0] = '\0';
    }
    unblock_ending_signals(&saved);
    forget_pending(!written);
    return written;
}

int64_t file_size(FILE *stream) {
    off_t start = ftello(stream);
    if (start < 0 || fseeko(stream, 0, SEEK_END) != 0) {
        return -1;
    }
    off_t size = ftello(stream);
    // The starting position must be restored, or the caller would go on reading from the end;
    // failing that, the size is not reported.
    if (fseeko(stream, start, SEEK_SET) != 0) {
        return -1;
    }
    return size;
}

int file_close(FILE *stream) {
    return fclose(stream);
}
