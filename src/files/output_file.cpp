#include "output_file.h"

#include "console.h"
#include "ending.h"
#include "files.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// The one output file in progress: its stream, its folder, its temporary name there and
// its final name. The signal handler reads folder and temporary name: they change only
// with the ending signals blocked, and temp_named says whether they name a file.
static FILE *pending_stream = nullptr;
static int pending_folder = -1;
static char pending_temp[32];
static char *pending_final = nullptr;
static volatile sig_atomic_t temp_named = 0;
static off_t pending_pushed = 0; // bytes whose writing push_output_file has started

// Forgets the file in progress; removes its temporary file when remove_temp.
static void forget_pending(bool remove_temp) {
    sigset_t saved;
    block_ending_signals(&saved);
    if (remove_temp && temp_named) {
        unlinkat(pending_folder, pending_temp, 0);
    }
    temp_named = 0;
    unblock_ending_signals(&saved);
    if (pending_stream != nullptr) {
        fclose(pending_stream);
    }
    if (pending_folder >= 0) {
        close(pending_folder);
    }
    free(pending_final);
    pending_temp[0] = '\0';
    pending_final = nullptr;
    pending_stream = nullptr;
    pending_folder = -1;
    pending_pushed = 0;
}

void abandon_output_file(bool from_signal) {
    if (from_signal) {
        if (temp_named) {
            unlinkat(pending_folder, pending_temp, 0);
            temp_named = 0;
        }
        return;
    }
    if (pending_stream != nullptr) {
        __fpurge(pending_stream); // its bytes would go to a file that is being removed
    }
    forget_pending(true);
}

// True when a file named leaf can take the place of what is there now in folder.
static bool leaf_can_be_made(int folder, const char *leaf) {
    size_t length = strlen(leaf);
    if (length == 0 || strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0) {
        return false;
    }
    long name_max = fpathconf(folder, _PC_NAME_MAX);
    if (length > static_cast<size_t>(name_max > 0 ? name_max : NAME_MAX)) {
        return false;
    }
    struct stat info;
    if (fstatat(folder, leaf, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    return S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
}

// What is left of a stored name once its leading '/', "." and ".." components are
// dropped; null when a later component is "..".
static const char *confine_name(const char *stored) {
    const char *name = stored;
    for (;;) {
        while (*name == '/') {
            name++;
        }
        size_t length = strcspn(name, "/");
        if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) {
            name += length;
        } else {
            break;
        }
    }
    for (const char *part = name; *part != '\0';) {
        size_t length = strcspn(part, "/");
        if (length == 2 && part[0] == '.' && part[1] == '.') {
            return nullptr;
        }
        part += length;
        part += *part == '/' ? 1 : 0;
    }
    return name;
}

// Resolves a confined name from the current folder without following a symbolic link in
// any folder component.
static PlaceResult find_place_beneath(const char *name, OutputPlace *place) {
    int folder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char *part = name;
    for (;;) {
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
            return PLACE_UNSAFE;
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

PlaceResult place_stored_name(const char *stored, OutputPlace *place, const char **name) {
    *name = confine_name(stored);
    if (*name == nullptr) {
        *name = stored;
        return PLACE_UNSAFE;
    }
    return find_place_beneath(*name, place);
}

// The user's own path: its folder is opened as typed, links and all.
static bool find_place(const char *path, OutputPlace *place) {
    const char *slash = strrchr(path, '/');
    int folder;
    if (slash == nullptr) {
        folder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        size_t length = static_cast<size_t>(slash - path);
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
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return -1;
        }
        memcpy(name, ".vesker-", 8);
        for (int i = 0; i < 6; i++) {
            name[8 + i] = letters[random[i] % (sizeof letters - 1)];
        }
        name[14] = '\0';
        int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
            if (fchown(fd, old.st_uid, old.st_gid) != 0 &&
                fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
                // the run may not give the file away: it stays the run's own
            }
        }
        fchmod(fd, old.st_mode & 0777);
        return;
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

FILE *create_output_file_at(OutputPlace *place) {
    forget_pending(true);
    pending_folder = place->folder;
    place->folder = -1;
    pending_final = strdup(place->leaf);
    if (pending_final == nullptr) {
        forget_pending(true);
        return nullptr;
    }
    sigset_t saved;
    block_ending_signals(&saved);
    int fd = make_temporary(pending_folder, pending_temp);
    temp_named = fd >= 0;
    unblock_ending_signals(&saved);
    if (fd < 0) {
        forget_pending(true);
        return nullptr;
    }
    give_replaced_modes(fd, pending_folder, pending_final);
    FILE *stream = fdopen(fd, "wb");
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
    OutputPlace place;
    FILE *stream = find_place(path, &place) ? create_output_file_at(&place) : nullptr;
    if (stream == nullptr) {
        report_fatal(message, path);
    }
    return stream;
}

void push_output_file(FILE *stream) {
    const off_t step = off_t{4} << 20;
    if (stream == nullptr || stream != pending_stream) {
        return;
    }
    int fd = fileno(stream);
    off_t handed = lseek(fd, 0, SEEK_CUR);
    if (handed - pending_pushed >= step &&
        sync_file_range(fd, pending_pushed, handed - pending_pushed, SYNC_FILE_RANGE_WRITE) == 0) {
        pending_pushed = handed;
    }
}

bool finish_output_file(FILE *stream) {
    if (stream == nullptr || stream != pending_stream) {
        return false;
    }
    bool written = fflush(stream) == 0 && ferror(stream) == 0;
    written = fsync(fileno(stream)) == 0 && written;
    written = fclose(stream) == 0 && written;
    pending_stream = nullptr;
    sigset_t saved;
    block_ending_signals(&saved);
    written = written && renameat(pending_folder, pending_temp, pending_folder, pending_final) == 0;
    if (written) {
        temp_named = 0;
    }
    unblock_ending_signals(&saved);
    forget_pending(!written);
    return written;
}
