#include "loader.h"

#include "ending.h"
#include "image_header.h"
#include "password.h"
#include "sanitizer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

void (*loader_lockdown_hook)() = nullptr;
void (*loader_answer_hook)(int pipe_fd) = nullptr;

bool loaded_size_ok() {
    uint64_t width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    uint64_t height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    uint64_t depth = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_DEPTH));
    uint64_t pixel_bytes = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_BYTES_PER_PIXEL));
    uint64_t size = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
    if (width == 0 || height == 0 || depth == 0 || pixel_bytes == 0 || pixel_bytes > 16) {
        return false;
    }
    uint64_t pixels = width * height;
    if (pixels >= image_data_limit || pixels * depth >= image_data_limit) {
        return false;
    }
    uint64_t expected = pixels * depth * pixel_bytes;
    return expected < image_data_limit && size == expected && ilGetData() != nullptr;
}

namespace {

// A palette's entries: the data's indices are bytes.
const uint32_t palette_entries = 256;
const uint64_t max_palette_bytes = palette_entries * 4;

// The child's descriptors once it is set up: 0 to 2 on /dev/null, the pipe, the picture.
const int child_pipe_fd = 3;
const int child_file_fd = 4;
const size_t file_buffer_bytes = size_t{1} << 16;

// When the parent stops waiting for the child's answer (CLOCK_MONOTONIC).
struct timespec answer_deadline;

// One step of moving bytes through a pipe: the count moved, or -1.
typedef ssize_t (*PipeStep)(int fd, uint8_t *data, size_t size);

ssize_t write_step(int fd, uint8_t *data, size_t size) {
    return write(fd, data, size);
}

// Waits for the child's bytes until the answer's deadline; a child that neither works nor
// answers fails with ETIMEDOUT.
ssize_t read_step(int fd, uint8_t *data, size_t size) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left_ms = (answer_deadline.tv_sec - now.tv_sec) * 1000 +
                      (answer_deadline.tv_nsec - now.tv_nsec) / 1000000;
    struct pollfd wait = {fd, POLLIN, 0};
    int ready = left_ms > 0 ? poll(&wait, 1, static_cast<int>(left_ms)) : 0;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return ready < 0 ? -1 : read(fd, data, size);
}

// Hands the pages to the pipe without copying them (they stay referenced by the pipe
// after the child ends); writes them where that is refused.
ssize_t splice_step(int fd, uint8_t *data, size_t size) {
    struct iovec part = {data, size};
    ssize_t moved = vmsplice(fd, &part, 1, 0);
    return moved < 0 && errno != EINTR ? write(fd, data, size) : moved;
}

// Moves all size bytes with step; false when the pipe fails or ends first.
bool move_all(PipeStep step, int fd, const void *data, uint64_t size) {
    uint8_t *p = static_cast<uint8_t *>(const_cast<void *>(data));
    while (size > 0) {
        ssize_t moved = step(fd, p, size < (1u << 30) ? size : (1u << 30));
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            return false;
        }
        p += moved;
        size -= static_cast<uint64_t>(moved);
    }
    return true;
}

// What a loader may cost. Processor seconds: two, and for each format what its
// loader was measured to need for the pixels its header declares and for the bytes of
// its file (real pictures of each kind, load_rates below), about three times over; an end to a
// loader caught in a loop. Address space: what the process holds now and three times the
// declared pixels (the library's image, a converted copy, a decoder's own buffers); 6 GiB
// of pixels without a declared size.
struct LoaderLimits {
    rlim_t seconds;
    rlim_t address_space; // 0: none (AddressSanitizer reserves terabytes of shadow)
};

// Bytes a processor second, after the margin: of declared pixel data, and of file.
struct LoadRate {
    ILenum type;
    uint64_t pixel_bytes;
    uint64_t file_bytes;
};

const uint64_t mib = uint64_t{1} << 20;
// Measured, pixel data and file MB a second of a 20000 x 20000 (8000 x 8000) photo:
// JPEG 203 and 53 (300 and 80), GIF of 9-bit codes 44 and 50 (47 and 53), a GIF of one
// colour 129 (240), BMP 1412 (1900), TGA 771 (1800); 8000 x 8000 PNG: RGBA 142 and 100,
// 16-bit 230 and 115, gray 178 and 147, palette 1165.
const LoadRate load_rates[] = {
    {IL_JPG, 100 * mib, 25 * mib},  {IL_GIF, 56 * mib, 15 * mib}, {IL_BMP, 500 * mib, 500 * mib},
    {IL_TGA, 500 * mib, 500 * mib}, {IL_PNG, 45 * mib, 30 * mib}, {IL_PNM, 500 * mib, 10 * mib},
};

// Opened before the run is confined, for every child: /dev/null and the process's
// memory counts.
int null_fd = -1;
int statm_fd = -1;

uint64_t mapped_bytes_now() {
    int fd = statm_fd >= 0 ? statm_fd : open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    char text[64] = "";
    ssize_t got = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : -1;
    if (fd >= 0 && fd != statm_fd) {
        close(fd);
    }
    unsigned long long pages = 0;
    if (got <= 0 || sscanf(text, "%llu", &pages) != 1) {
        pages = 0;
    }
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

LoaderLimits loader_limits(ILenum type, uint64_t declared_bytes, uint64_t file_bytes) {
    LoaderLimits limits;
    limits.seconds = 2 + static_cast<rlim_t>(file_bytes / (256u << 10)); // no header read
    for (const LoadRate &rate : load_rates) {
        if (rate.type == type && declared_bytes != 0) {
            limits.seconds = 2 + static_cast<rlim_t>(declared_bytes / rate.pixel_bytes +
                                                     file_bytes / rate.file_bytes);
        }
    }
    uint64_t pixels = declared_bytes != 0 ? declared_bytes : image_data_limit;
    limits.address_space =
        static_cast<rlim_t>(mapped_bytes_now() + (uint64_t{768} << 20) + 3 * pixels);
#if defined(VESKER_ASAN)
    limits.address_space = 0;
#endif
    return limits;
}

// Lowers a limit; one the caller set lower stays (root could raise it).
void set_limit(int resource, rlim_t value) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < value) {
        value = limit.rlim_cur;
    }
    limit.rlim_cur = value;
    limit.rlim_max = value;
    setrlimit(resource, &limit);
}

// The system calls a locked-down loader keeps: memory management, reads and seeks on the
// picture's descriptor, writes to the pipe and to standard error (which is /dev/null),
// and the end of the process. Anything else kills it, so a loader taken over by a hostile
// picture can neither open, create, remove or rename a file, nor start a program, reach
// the network or signal another process.
bool install_call_filter(int pipe_fd, int file_fd) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) {
        return false;
    }
    static const int always[] = {
        SCMP_SYS(brk),        // malloc's heap
        SCMP_SYS(munmap),     // free of a large block
        SCMP_SYS(mremap),     // realloc of a large block
        SCMP_SYS(exit_group), // _exit
        SCMP_SYS(exit),
#if defined(VESKER_ASAN)
        // The sanitizers' allocator and their reports; this build alone.
        SCMP_SYS(sched_yield),
        SCMP_SYS(sigaltstack), // the allocator; the alternate stack at _exit
#endif
    };
    // free hands pages back with MADV_DONTNEED (measured); the sanitizers' allocator also
    // marks its reservations (NOHUGEPAGE, DONTDUMP).
    static const int advice[] = {
        MADV_DONTNEED,
#if defined(VESKER_ASAN)
        MADV_NOHUGEPAGE,
        MADV_DONTDUMP,
#endif
    };
    bool ok = true;
    for (int call : always) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    }
    for (int kind : advice) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(madvise), 1,
                                    SCMP_A2(SCMP_CMP_EQ, static_cast<scmp_datum_t>(kind))) == 0;
    }
    // Memory, never executable: malloc's blocks and arenas, the library's image buffers.
    for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                                    SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
    }
    ok = ok &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(pipe_fd))) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(STDERR_FILENO))) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(vmsplice), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(pipe_fd))) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(read), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(file_fd))) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(lseek), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(file_fd))) == 0 &&
         seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
}

// The picture as the library's loaders read it: its open descriptor behind a buffer of
// our own, through the library's read callbacks. Reading then needs no call but read and
// lseek on that descriptor (a stream of the C library would also ask fstat, for a seek
// from the end). Every format this library build reads loads this way (ilLoadF gives the
// same verdicts as ilLoad for each type; the types the build lacks, such as JPEG 2000,
// EXR and HD Photo, fail in both alike). Loading from memory instead (ilLoadL) was
// measured at 1.5 to 2 times the load of a BMP or TGA: the faults of the mapped or read
// pages cost more than the copies.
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
    picture.buffer_start = position;
    picture.buffer_length = got > 0 ? static_cast<uint64_t>(got) : 0;
    return picture.buffer_length > 0;
}

ILHANDLE ILAPIENTRY picture_open(ILconst_string) {
    return nullptr; // the loaders are handed the picture, never a name
}

void ILAPIENTRY picture_close(ILHANDLE) {}

ILboolean ILAPIENTRY picture_eof(ILHANDLE) {
    return picture.position >= picture.size ? IL_TRUE : IL_FALSE;
}

ILint ILAPIENTRY picture_getc(ILHANDLE) {
    if (!buffer_at(picture.position)) {
        return IL_EOF;
    }
    uint8_t byte = picture.buffer[picture.position - picture.buffer_start];
    picture.position++;
    return byte;
}

// As fread: the count of whole elements read.
ILint ILAPIENTRY picture_read(void *into, ILuint size, ILuint count, ILHANDLE) {
    uint64_t wanted = uint64_t{size} * count;
    uint64_t done = 0;
    uint8_t *out = static_cast<uint8_t *>(into);
    while (done < wanted && buffer_at(picture.position)) {
        uint64_t inside = picture.position - picture.buffer_start;
        uint64_t take = picture.buffer_length - inside;
        take = take < wanted - done ? take : wanted - done;
        memcpy(out + done, picture.buffer + inside, take);
        done += take;
        picture.position += take;
    }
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

// Hands the loaders the picture at fd; false when no buffer can be had.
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

// A child of root keeps every capability: all go, from every set, and the securebits
// make sure none comes back. Where the process has none to drop, the calls fail and
// change nothing.
void drop_capabilities() {
    prctl(PR_SET_SECUREBITS,
          SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
              SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
              SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
          0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    for (unsigned long cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; cap++) {
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    }
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct none[2] = {};
    syscall(SYS_capset, &header, none);
}

// Sets the child up so that the loader can do nothing but parse: it holds no descriptor
// but /dev/null, the pipe and the picture, and can make no file, process or core. The
// system-call filter follows once the picture's reader is set up. Seccomp may be missing (an old
// kernel, a container that forbids it): the resource limits are then the wall.
void lock_down(int pipe_fd, int file_fd, const LoaderLimits *limits) {
    int null = null_fd >= 0 ? null_fd : open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++) {
        if (null >= 0 && null != fd) {
            dup2(null, fd);
        }
    }
    // The pipe's number may be the picture's place and the other way round: move them up
    // first.
    int pipe_high = fcntl(pipe_fd, F_DUPFD, 16);
    int file_high = fcntl(file_fd, F_DUPFD, 16);
    if (pipe_high < 0 || file_high < 0 || dup2(pipe_high, child_pipe_fd) != child_pipe_fd ||
        dup2(file_high, child_file_fd) != child_file_fd) {
        _exit(1);
    }
    close_range(child_file_fd + 1, ~0u, 0);
    set_limit(RLIMIT_CORE, 0);
    set_limit(RLIMIT_CPU, limits->seconds);
    if (limits->address_space != 0) {
        set_limit(RLIMIT_AS, limits->address_space);
    }
    set_limit(RLIMIT_NOFILE, child_file_fd + 1);
    set_limit(RLIMIT_NPROC, 0);
    set_limit(RLIMIT_FSIZE, 0);
    drop_capabilities();
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

// The layouts the library's loaders produce: a format's channels, a type's bytes each.
uint32_t format_channels(ILenum format) {
    switch (format) {
    case IL_COLOUR_INDEX:
    case IL_ALPHA:
    case IL_LUMINANCE:
        return 1;
    case IL_LUMINANCE_ALPHA:
        return 2;
    case IL_RGB:
    case IL_BGR:
        return 3;
    case IL_RGBA:
    case IL_BGRA:
        return 4;
    default:
        return 0;
    }
}

uint32_t type_bytes(ILenum type) {
    switch (type) {
    case IL_BYTE:
    case IL_UNSIGNED_BYTE:
        return 1;
    case IL_SHORT:
    case IL_UNSIGNED_SHORT:
    case IL_HALF:
        return 2;
    case IL_INT:
    case IL_UNSIGNED_INT:
    case IL_FLOAT:
        return 4;
    case IL_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

uint32_t palette_entry_bytes(ILenum palette_type) {
    switch (palette_type) {
    case IL_PAL_RGB24:
    case IL_PAL_BGR24:
        return 3;
    case IL_PAL_RGB32:
    case IL_PAL_RGBA32:
    case IL_PAL_BGR32:
    case IL_PAL_BGRA32:
        return 4;
    default:
        return 0;
    }
}

[[noreturn]] void run_child(int fd, ILenum type, int pipe_fd, uint64_t file_bytes, bool as_rgb8,
                            const LoaderLimits *limits, pid_t parent) {
    reset_ending_handlers();
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(1); // the parent is gone already
    }
    forget_password(); // the library's code must never see it
    lock_down(pipe_fd, fd, limits);
    if (!read_picture_through(child_file_fd, file_bytes)) {
        _exit(1);
    }
    install_call_filter(child_pipe_fd, child_file_fd);
    if (loader_lockdown_hook != nullptr) {
        loader_lockdown_hook();
    }
    if (loader_answer_hook != nullptr) {
        loader_answer_hook(child_pipe_fd);
        _exit(0);
    }
    // The handle is unused: the callbacks read the one picture.
    if (!ilLoadF(type, &picture) || !loaded_size_ok()) {
        _exit(1);
    }
    // Converted here, the parent runs no conversion on pixels it did not make (one too
    // large for 8-bit RGB is refused by the parent before any conversion).
    uint64_t pixels = uint64_t{static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH))} *
                      static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT)) *
                      static_cast<uint32_t>(ilGetInteger(IL_IMAGE_DEPTH));
    if (as_rgb8 && pixels * 3 < image_data_limit &&
        (!ilConvertImage(IL_RGB, IL_UNSIGNED_BYTE) || !loaded_size_ok())) {
        _exit(1);
    }
    LoaderAnswer image = {};
    image.width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
    image.height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
    image.depth = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_DEPTH));
    image.channels = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_CHANNELS));
    image.format = static_cast<ILenum>(ilGetInteger(IL_IMAGE_FORMAT));
    image.type = static_cast<ILenum>(ilGetInteger(IL_IMAGE_TYPE));
    image.origin = static_cast<ILenum>(ilGetInteger(IL_IMAGE_ORIGIN));
    const ILubyte *palette = image.format == IL_COLOUR_INDEX ? ilGetPalette() : nullptr;
    image.palette_type =
        palette != nullptr ? static_cast<ILenum>(ilGetInteger(IL_PALETTE_TYPE)) : IL_PAL_NONE;
    image.palette_bytes = palette == nullptr
                              ? 0
                              : uint64_t{static_cast<uint32_t>(ilGetInteger(IL_PALETTE_NUM_COLS))} *
                                    static_cast<uint32_t>(ilGetInteger(IL_PALETTE_BPP));
    image.data_bytes = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
    bool sent = image.palette_bytes <= max_palette_bytes &&
                move_all(write_step, child_pipe_fd, &image, sizeof image) &&
                move_all(write_step, child_pipe_fd, palette, image.palette_bytes) &&
                move_all(splice_step, child_pipe_fd, ilGetData(), image.data_bytes);
    _exit(sent ? 0 : 1);
}

// The pixel data an answer's layout holds; 0 when the layout is not one a loader
// produces, or its sizes do not follow from it. Every field is the child's word.
uint64_t answer_data_bytes(const LoaderAnswer *image) {
    uint64_t channels = format_channels(image->format);
    uint64_t bytes = type_bytes(image->type);
    bool indexed = image->format == IL_COLOUR_INDEX;
    uint64_t entry = palette_entry_bytes(image->palette_type);
    bool palette_ok = indexed ? image->type == IL_UNSIGNED_BYTE && entry != 0 &&
                                    image->palette_bytes > 0 &&
                                    image->palette_bytes <= palette_entries * entry &&
                                    image->palette_bytes % entry == 0
                              : image->palette_bytes == 0 && image->palette_type == IL_PAL_NONE;
    if (channels == 0 || bytes == 0 || image->channels != channels || !palette_ok ||
        (image->origin != IL_ORIGIN_LOWER_LEFT && image->origin != IL_ORIGIN_UPPER_LEFT) ||
        image->width == 0 || image->height == 0 || image->depth == 0) {
        return 0;
    }
    uint64_t pixels = uint64_t{image->width} * image->height;
    if (pixels >= image_data_limit || pixels * image->depth >= image_data_limit) {
        return 0;
    }
    uint64_t size = pixels * image->depth * channels * bytes;
    return size < image_data_limit && size == image->data_bytes ? size : 0;
}

// True when the pipe ends here, before the deadline: nothing follows the answer.
bool answer_ends(int pipe_fd) {
    uint8_t after;
    ssize_t got;
    do {
        got = read_step(pipe_fd, &after, 1);
    } while (got < 0 && errno == EINTR);
    return got == 0;
}

// Leaves the bound image a small, whole one when a transfer failed half-way.
void reset_bound_image() {
    ilTexImage(1, 1, 1, 1, IL_LUMINANCE, IL_UNSIGNED_BYTE, nullptr);
}

// Rebuilds in the bound image what a loading child sends down the pipe, each field
// checked before it is used; the answer must end with the child's end.
bool take_loaded(int pipe_fd) {
    LoaderAnswer image = {};
    if (!move_all(read_step, pipe_fd, &image, sizeof image)) {
        return false;
    }
    uint64_t data_bytes = answer_data_bytes(&image);
    // Indices past the palette's end would be read by a conversion: the rest is black.
    uint8_t palette[max_palette_bytes] = {};
    if (data_bytes == 0 || !move_all(read_step, pipe_fd, palette, image.palette_bytes) ||
        !ilTexImage(image.width, image.height, image.depth, static_cast<ILubyte>(image.channels),
                    image.format, image.type, nullptr)) {
        return false;
    }
    if (!loaded_size_ok() ||
        static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA)) != data_bytes ||
        !move_all(read_step, pipe_fd, ilGetData(), data_bytes) || !answer_ends(pipe_fd)) {
        reset_bound_image();
        return false;
    }
    if (image.format == IL_COLOUR_INDEX) {
        uint32_t entry = palette_entry_bytes(image.palette_type);
        ilRegisterPal(palette, palette_entries * entry, image.palette_type);
    }
    ilRegisterOrigin(image.origin);
    return true;
}

} // namespace

void prepare_loader() {
    if (null_fd < 0) {
        null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    if (statm_fd < 0) {
        statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    }
}

bool load_in_child(int fd, ILenum type, uint64_t declared_bytes, bool as_rgb8) {
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size <= 0 ||
        static_cast<uint64_t>(info.st_size) > INT32_MAX) {
        return false; // the library's stream positions are signed 32-bit
    }
    uint64_t file_bytes = static_cast<uint64_t>(info.st_size);
    LoaderLimits limits = loader_limits(type, declared_bytes, file_bytes);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return false;
    }
    fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);
    fflush(stdout);
    install_ending_handlers();
    sigset_t saved;
    block_ending_signals(&saved);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        run_child(fd, type, pipe_fds[1], file_bytes, as_rgb8, &limits, parent);
    }
    track_child(child > 0 ? child : 0);
    unblock_ending_signals(&saved);
    close(pipe_fds[1]);
    // Processor time is the child's wall; the deadline also ends one that is stopped or
    // sleeps. The allowance's margin leaves room for a machine busy with other work.
    clock_gettime(CLOCK_MONOTONIC, &answer_deadline);
    answer_deadline.tv_sec += static_cast<time_t>(limits.seconds + 2);
    bool loaded = child > 0 && take_loaded(pipe_fds[0]);
    close(pipe_fds[0]);
    if (child > 0 && !loaded) {
        kill(child, SIGKILL); // whatever it still does, its answer is not taken
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    track_child(0);
    return loaded && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
