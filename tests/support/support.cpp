#include "support.h"

#include "console.h"
#include "ending.h"
#include "output_file.h"

#include <IL/il.h>
#include <IL/ilu.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <png.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

std::string make_temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vesker-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        abort();
    }
    return std::string(name.data());
}

// As the tool does at its start: the ending road removes the output file in progress,
// for the code the tests run in their own process.
static const bool ending_handlers_installed = (install_ending_handlers(abandon_output_file), true);

static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

void remove_tree(const std::string &path) {
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const Bytes &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        abort();
    }
    if (!bytes.empty()) {
        fwrite(bytes.data(), 1, bytes.size(), f);
    }
    fclose(f);
}

void write_text(const std::string &path, const std::string &text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

Bytes read_file(const std::string &path) {
    Bytes bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    uint8_t buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    fclose(f);
    return bytes;
}

bool file_exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string vesker_binary() {
    return VESKER_BINARY;
}

void exec_program(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

// Appends what the pipe holds; marks it closed at its end.
static void drain(int fd, std::string *into, bool *open) {
    char buffer[65536];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
        *open = false;
    } else {
        into->append(buffer, static_cast<size_t>(got));
    }
}

// In the child, before exec: the limits and dispositions the caller asked for.
static void apply_limits(const ChildLimits &limits) {
    if (limits.file_size != 0) {
        signal(SIGXFSZ, limits.file_size_signal ? SIG_DFL : SIG_IGN);
        struct rlimit r = {limits.file_size, limits.file_size};
        setrlimit(RLIMIT_FSIZE, &r);
    }
    if (limits.address_space != 0) {
        struct rlimit r = {limits.address_space, limits.address_space};
        setrlimit(RLIMIT_AS, &r);
    }
    if (limits.core_unlimited) {
        struct rlimit r;
        getrlimit(RLIMIT_CORE, &r);
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_CORE, &r);
    }
    signal(SIGPIPE, SIG_DFL); // the test process ignores it for its own pipes
    for (int sig : limits.ignored_signals) {
        signal(sig, SIG_IGN);
    }
    if (limits.alarm_seconds != 0) {
        alarm(limits.alarm_seconds);
    }
}

// Reads both pipes until they close while feeding input.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &input, const std::string &cwd, const ChildLimits &limits) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        abort();
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd :
             {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            close(fd);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        apply_limits(limits);
        exec_program(program, args);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    signal(SIGPIPE, SIG_IGN);
    RunResult result;
    size_t fed = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        int out_index = -1, err_index = -1, in_index = -1;
        if (out_open) {
            out_index = n;
            fds[n++] = {out_pipe[0], POLLIN, 0};
        }
        if (err_open) {
            err_index = n;
            fds[n++] = {err_pipe[0], POLLIN, 0};
        }
        if (in_fd >= 0) {
            in_index = n;
            fds[n++] = {in_fd, POLLOUT, 0};
        }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (out_index >= 0 && fds[out_index].revents != 0) {
            drain(out_pipe[0], &result.out, &out_open);
        }
        if (err_index >= 0 && fds[err_index].revents != 0) {
            drain(err_pipe[0], &result.err, &err_open);
        }
        if (in_index >= 0 && fds[in_index].revents != 0) {
            ssize_t put = write(in_fd, input.data() + fed, input.size() - fed);
            if (put <= 0 || (fed += static_cast<size_t>(put)) == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) {
        close(in_fd);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    RunResult waited = finish_vesker(pid);
    result.status = waited.status;
    result.peak_kib = waited.peak_kib;
    return result;
}

int start_vesker(const std::vector<std::string> &args, const std::string &cwd, int *out_fd,
                 const ChildLimits &limits) {
    int out_pipe[2] = {-1, -1};
    if (out_fd != nullptr && pipe(out_pipe) != 0) {
        abort();
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(open("/dev/null", O_RDONLY), 0);
        dup2(out_fd != nullptr ? out_pipe[1] : open("/dev/null", O_WRONLY), 1);
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        apply_limits(limits);
        exec_program(vesker_binary(), args);
    }
    if (out_fd != nullptr) {
        close(out_pipe[1]);
        *out_fd = out_pipe[0];
    }
    return pid;
}

std::string read_until_closed(int fd) {
    std::string text;
    bool open_still = true;
    while (open_still) {
        drain(fd, &text, &open_still);
    }
    close(fd);
    return text;
}

Bytes random_bytes(size_t size, uint32_t seed) {
    Bytes b(size);
    for (uint8_t &v : b) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(seed >> 24);
    }
    return b;
}

RunResult finish_vesker(int pid) {
    RunResult result;
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kib = usage.ru_maxrss;
    return result;
}

RunResult run_vesker(const std::vector<std::string> &args, const std::string &input,
                     const std::string &cwd) {
    return run_program(vesker_binary(), args, input, cwd);
}

std::string banner() {
    return "vesker  version 0.1  March 8th 2010\nimage steganography tool\n\n"
           "usage:\nencoding: vesker input_file target_image\ndecoding: vesker output_file\n\n"
           "encoded output is saved as target.vesker.png\n"
           "do not save/convert to another format or data will be lost\n\n";
}

namespace {
struct FatalCatch {
    jmp_buf jump;
    std::string message;
    std::string path;
};

void jump_back(void *context, const char *message, const char *path) {
    FatalCatch *c = static_cast<FatalCatch *>(context);
    c->message = message;
    c->path = path != nullptr ? path : "(null)";
    longjmp(c->jump, 1);
}
} // namespace

bool catches_fatal(void (*fn)(void *), void *context, std::string *message, std::string *path) {
    static FatalCatch c;
    fflush(stdout);
    fatal_intercept = jump_back;
    fatal_intercept_context = &c;
    bool caught = false;
    if (setjmp(c.jump) == 0) {
        fn(context);
    } else {
        caught = true;
        if (message != nullptr) {
            *message = c.message;
        }
        if (path != nullptr) {
            *path = c.path;
        }
    }
    fatal_intercept = nullptr;
    return caught;
}

Rgb asymmetric_rgb(uint32_t width, uint32_t height) {
    Rgb p;
    p.width = width;
    p.height = height;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            p.pixels.push_back(static_cast<uint8_t>(16 * y + x));
            p.pixels.push_back(static_cast<uint8_t>(0x80 + 7 * y));
            p.pixels.push_back(static_cast<uint8_t>(0x40 + 5 * x));
        }
    }
    return p;
}

Rgb few_colours(uint32_t width, uint32_t height) {
    Rgb p;
    p.width = width;
    p.height = height;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            uint32_t i = (x * 7 + y * 13) % 251;
            p.pixels.push_back(static_cast<uint8_t>(i));
            p.pixels.push_back(static_cast<uint8_t>(255 - i));
            p.pixels.push_back(static_cast<uint8_t>(i * 3));
        }
    }
    return p;
}

Rgb noisy_rgb(uint32_t width, uint32_t height, uint32_t seed) {
    Rgb p;
    p.width = width;
    p.height = height;
    p.pixels.resize(uint64_t{width} * height * 3);
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            for (uint32_t c = 0; c < 3; c++) {
                state = state * 1664525u + 1013904223u;
                int noise = static_cast<int>((state >> 24) % 25) - 12;
                int base =
                    static_cast<int>((x * (c + 1) * 255) / (width + 1) + (y * 255) / (height + 1)) /
                    2;
                int v = std::min(255, std::max(0, base + noise));
                p.pixels[(uint64_t{y} * width + x) * 3 + c] = static_cast<uint8_t>(v);
            }
        }
    }
    return p;
}

Rgb smooth_rgb(uint32_t width, uint32_t height) {
    Rgb p;
    p.width = width;
    p.height = height;
    p.pixels.resize(uint64_t{width} * height * 3);
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            for (uint32_t c = 0; c < 3; c++) {
                double v = 60 + 60.0 * x / width + 50.0 * y / height +
                           30 * std::sin((x + 40.0 * c) / 150.0) * std::cos(y / 170.0);
                p.pixels[(uint64_t{y} * width + x) * 3 + c] = static_cast<uint8_t>(v);
            }
        }
    }
    return p;
}

// Gradients, soft blobs and noise of +-12, like a photograph.
Rgb photo_rgb(uint32_t width, uint32_t height) {
    Rgb p = smooth_rgb(width, height);
    uint32_t state = 12345;
    for (uint64_t i = 0; i < p.pixels.size(); i++) {
        state = state * 1664525u + 1013904223u;
        uint64_t pixel = i / 3;
        double bx = static_cast<double>(pixel % width) - width * 0.6;
        double by = static_cast<double>(pixel / width) - height * 0.4;
        double blob = 50 * std::exp(-(bx * bx + by * by) / (2.0 * 500 * 500));
        int v = p.pixels[i] + static_cast<int>(blob) + static_cast<int>((state >> 24) % 25) - 12;
        p.pixels[i] = static_cast<uint8_t>(std::min(255, std::max(0, v)));
    }
    return p;
}

void put_be32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(static_cast<uint8_t>(v >> s));
    }
}

void png_chunk(Bytes &file, const char *type, const Bytes &data) {
    put_be32(file, static_cast<uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    file.insert(file.end(), body.begin(), body.end());
    put_be32(file, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

Bytes png_start(uint32_t width, uint32_t height, int colour_type, int depth) {
    Bytes f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(),
                {static_cast<uint8_t>(depth), static_cast<uint8_t>(colour_type), 0, 0, 0});
    png_chunk(f, "IHDR", ihdr);
    return f;
}

bool has_temporary_file(const std::string &folder) {
    for (const std::string &name : list_dir(folder)) {
        if (name.rfind(".vesker-", 0) == 0) {
            return true;
        }
    }
    return false;
}

namespace {
void put_le16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_le32(Bytes &b, uint32_t v) {
    put_le16(b, v & 0xFFFF);
    put_le16(b, v >> 16);
}

// Distinct colours of the picture as a palette, and each pixel's index.
bool palette_of(const Rgb &p, Bytes *palette, Bytes *indices) {
    for (size_t i = 0; i < p.pixels.size(); i += 3) {
        size_t k = 0;
        for (; k < palette->size(); k += 3) {
            if (std::equal(palette->begin() + static_cast<long>(k),
                           palette->begin() + static_cast<long>(k) + 3,
                           p.pixels.begin() + static_cast<long>(i))) {
                break;
            }
        }
        if (k == palette->size()) {
            if (palette->size() == 768) {
                return false;
            }
            palette->insert(palette->end(), p.pixels.begin() + static_cast<long>(i),
                            p.pixels.begin() + static_cast<long>(i) + 3);
        }
        indices->push_back(static_cast<uint8_t>(k / 3));
    }
    return true;
}

Bytes bmp_file(const Rgb &p, int bits, bool top_down) {
    Bytes palette, indices;
    if (bits == 8 && !palette_of(p, &palette, &indices)) {
        abort();
    }
    uint32_t row_bytes = (p.width * static_cast<uint32_t>(bits) / 8 + 3) & ~3u;
    uint32_t palette_bytes = bits == 8 ? 1024 : 0;
    uint32_t offset = 54 + palette_bytes;
    Bytes f = {'B', 'M'};
    put_le32(f, offset + row_bytes * p.height);
    put_le32(f, 0);
    put_le32(f, offset);
    put_le32(f, 40);
    put_le32(f, p.width);
    put_le32(f, top_down ? static_cast<uint32_t>(-static_cast<int32_t>(p.height)) : p.height);
    put_le16(f, 1);
    put_le16(f, static_cast<uint32_t>(bits));
    put_le32(f, 0);
    put_le32(f, row_bytes * p.height);
    put_le32(f, 2835);
    put_le32(f, 2835);
    put_le32(f, bits == 8 ? 256 : 0);
    put_le32(f, 0);
    for (uint32_t i = 0; i < palette_bytes / 4; i++) {
        bool used = i * 3 < palette.size();
        f.push_back(used ? palette[i * 3 + 2] : 0);
        f.push_back(used ? palette[i * 3 + 1] : 0);
        f.push_back(used ? palette[i * 3] : 0);
        f.push_back(0);
    }
    for (uint32_t r = 0; r < p.height; r++) {
        uint32_t y = top_down ? r : p.height - 1 - r;
        Bytes row;
        for (uint32_t x = 0; x < p.width; x++) {
            size_t i = (uint64_t{y} * p.width + x) * 3;
            if (bits == 8) {
                row.push_back(indices[i / 3]);
            } else {
                row.push_back(p.pixels[i + 2]);
                row.push_back(p.pixels[i + 1]);
                row.push_back(p.pixels[i]);
            }
        }
        row.resize(row_bytes, 0);
        f.insert(f.end(), row.begin(), row.end());
    }
    return f;
}

Bytes tga_file(const Rgb &p) {
    Bytes f = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put_le16(f, p.width);
    put_le16(f, p.height);
    f.push_back(24);
    f.push_back(0); // bottom-left origin
    for (uint32_t r = 0; r < p.height; r++) {
        uint32_t y = p.height - 1 - r;
        for (uint32_t x = 0; x < p.width; x++) {
            size_t i = (uint64_t{y} * p.width + x) * 3;
            f.push_back(p.pixels[i + 2]);
            f.push_back(p.pixels[i + 1]);
            f.push_back(p.pixels[i]);
        }
    }
    return f;
}

// GIF with 9-bit LZW codes only: a clear code before the table would grow.
Bytes gif_file(const Rgb &p) {
    Bytes palette, indices;
    if (!palette_of(p, &palette, &indices)) {
        abort();
    }
    palette.resize(768, 0);
    Bytes f = {'G', 'I', 'F', '8', '9', 'a'};
    put_le16(f, p.width);
    put_le16(f, p.height);
    f.push_back(0xF7);
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), palette.begin(), palette.end());
    f.push_back(0x2C);
    put_le16(f, 0);
    put_le16(f, 0);
    put_le16(f, p.width);
    put_le16(f, p.height);
    f.push_back(0);
    f.push_back(8);
    Bytes codes;
    uint32_t bits = 0, nbits = 0;
    auto emit = [&](uint32_t code) {
        bits |= code << nbits;
        nbits += 9;
        while (nbits >= 8) {
            codes.push_back(static_cast<uint8_t>(bits));
            bits >>= 8;
            nbits -= 8;
        }
    };
    for (size_t i = 0; i < indices.size(); i++) {
        if (i % 200 == 0) {
            emit(256);
        }
        emit(indices[i]);
    }
    emit(257);
    if (nbits > 0) {
        codes.push_back(static_cast<uint8_t>(bits));
    }
    for (size_t i = 0; i < codes.size(); i += 255) {
        size_t n = std::min<size_t>(255, codes.size() - i);
        f.push_back(static_cast<uint8_t>(n));
        f.insert(f.end(), codes.begin() + static_cast<long>(i),
                 codes.begin() + static_cast<long>(i + n));
    }
    f.push_back(0);
    f.push_back(0x3B);
    return f;
}

void init_library() {
    static bool ready = false;
    if (!ready) {
        ilInit();
        iluInit();
        ready = true;
    }
}
} // namespace

void write_png_raw(const std::string &path, uint32_t width, uint32_t height, int colour_type,
                   int depth, const Bytes &samples, const Bytes &palette) {
    int channels = colour_type == 0   ? 1
                   : colour_type == 2 ? 3
                   : colour_type == 3 ? 1
                   : colour_type == 4 ? 2
                                      : 4;
    size_t row_bytes = (size_t{width} * static_cast<size_t>(channels * depth) + 7) / 8;
    Bytes raw;
    for (uint32_t y = 0; y < height; y++) {
        raw.push_back(0);
        raw.insert(raw.end(), samples.begin() + static_cast<long>(y * row_bytes),
                   samples.begin() + static_cast<long>((y + 1) * row_bytes));
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    Bytes f = png_start(width, height, colour_type, depth);
    if (!palette.empty()) {
        png_chunk(f, "PLTE", palette);
    }
    png_chunk(f, "IDAT", packed);
    png_chunk(f, "IEND", Bytes());
    write_file(path, f);
}

const char *fixture_extension(Fixture kind) {
    switch (kind) {
    case Fixture::bmp24_bottom_up:
    case Fixture::bmp24_top_down:
    case Fixture::bmp8_palette:
        return ".bmp";
    case Fixture::tga_bottom_left:
        return ".tga";
    case Fixture::gif:
        return ".gif";
    case Fixture::jpeg:
        return ".jpg";
    default:
        return ".png";
    }
}

const char *fixture_name(Fixture kind) {
    static const char *names[] = {"png_rgb",
                                  "png_gray",
                                  "png_gray_alpha",
                                  "png_palette",
                                  "png_rgba",
                                  "png_rgb16",
                                  "bmp24_bottom_up",
                                  "bmp24_top_down",
                                  "bmp8_palette",
                                  "tga_bottom_left",
                                  "gif",
                                  "jpeg"};
    return names[static_cast<int>(kind)];
}

void write_fixture(const std::string &path, Fixture kind, const Rgb &p) {
    Bytes samples;
    size_t n = size_t{p.width} * p.height;
    switch (kind) {
    case Fixture::png_rgb:
        write_png_raw(path, p.width, p.height, 2, 8, p.pixels);
        return;
    case Fixture::png_gray:
    case Fixture::png_gray_alpha:
        for (size_t i = 0; i < n; i++) {
            samples.push_back(p.pixels[i * 3]);
            if (kind == Fixture::png_gray_alpha) {
                samples.push_back(static_cast<uint8_t>(200 + i % 50));
            }
        }
        write_png_raw(path, p.width, p.height, kind == Fixture::png_gray ? 0 : 4, 8, samples);
        return;
    case Fixture::png_palette: {
        Bytes palette;
        if (!palette_of(p, &palette, &samples)) {
            abort();
        }
        write_png_raw(path, p.width, p.height, 3, 8, samples, palette);
        return;
    }
    case Fixture::png_rgba:
        for (size_t i = 0; i < n; i++) {
            samples.insert(samples.end(), p.pixels.begin() + static_cast<long>(i * 3),
                           p.pixels.begin() + static_cast<long>(i * 3 + 3));
            samples.push_back(255);
        }
        write_png_raw(path, p.width, p.height, 6, 8, samples);
        return;
    case Fixture::png_rgb16:
        for (uint8_t v : p.pixels) {
            samples.push_back(v);
            samples.push_back(static_cast<uint8_t>(v ^ 0x5A));
        }
        write_png_raw(path, p.width, p.height, 2, 16, samples);
        return;
    case Fixture::bmp24_bottom_up:
        write_file(path, bmp_file(p, 24, false));
        return;
    case Fixture::bmp24_top_down:
        write_file(path, bmp_file(p, 24, true));
        return;
    case Fixture::bmp8_palette:
        write_file(path, bmp_file(p, 8, false));
        return;
    case Fixture::tga_bottom_left:
        write_file(path, tga_file(p));
        return;
    case Fixture::gif:
        write_file(path, gif_file(p));
        return;
    case Fixture::jpeg: {
        init_library();
        ILuint image;
        ilGenImages(1, &image);
        ilBindImage(image);
        Bytes copy = p.pixels;
        ilTexImage(p.width, p.height, 1, 3, IL_RGB, IL_UNSIGNED_BYTE, copy.data());
        ilRegisterOrigin(IL_ORIGIN_UPPER_LEFT);
        ilEnable(IL_FILE_OVERWRITE);
        if (!ilSave(IL_JPG, path.c_str())) {
            abort();
        }
        ilDeleteImages(1, &image);
        return;
    }
    }
}

bool read_png_with_libpng(const std::string &path, Rgb *out) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    out->width = image.width;
    out->height = image.height;
    out->pixels.assign(PNG_IMAGE_SIZE(image), 0);
    bool ok = png_image_finish_read(&image, nullptr, out->pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

bool read_with_library(const std::string &path, Rgb *out) {
    init_library();
    ILuint image;
    ilGenImages(1, &image);
    ilBindImage(image);
    bool ok = ilLoadImage(path.c_str()) && ilConvertImage(IL_RGB, IL_UNSIGNED_BYTE);
    if (ok) {
        if (ilGetInteger(IL_IMAGE_ORIGIN) == IL_ORIGIN_LOWER_LEFT) {
            iluFlipImage();
        }
        out->width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
        out->height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
        const uint8_t *data = ilGetData();
        out->pixels.assign(data, data + uint64_t{out->width} * out->height * 3);
    }
    ilDeleteImages(1, &image);
    return ok;
}

Bytes payload_bytes(const Bytes &colour_bytes, size_t count, size_t first_byte) {
    Bytes out;
    for (size_t n = first_byte; n < first_byte + count; n++) {
        uint8_t v = 0;
        for (size_t k = 0; k < 4; k++) {
            v = static_cast<uint8_t>(v | (colour_bytes[4 * n + k] & 3u) << (2 * k));
        }
        out.push_back(v);
    }
    return out;
}

Bytes pack_payload(const Bytes &payload, size_t colour_bytes) {
    Bytes pixels(colour_bytes, 0x90);
    for (size_t n = 0; n < payload.size(); n++) {
        for (size_t k = 0; k < 4; k++) {
            pixels[4 * n + k] = static_cast<uint8_t>(0x90 | ((payload[n] >> (2 * k)) & 3));
        }
    }
    return pixels;
}

Bytes payload_layout(const std::string &name, const Bytes &file, uint32_t recorded_length) {
    Bytes p;
    for (uint32_t v : {recorded_length, static_cast<uint32_t>(name.size())}) {
        for (int s = 0; s < 32; s += 8) {
            p.push_back(static_cast<uint8_t>(v >> s));
        }
    }
    p.insert(p.end(), name.begin(), name.end());
    p.insert(p.end(), file.begin(), file.end());
    return p;
}

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
