// The loader child's wall: once it is locked down, a loader taken over by a hostile
// picture can do nothing but compute. A test-only hook stands in for the taken-over
// loader and tries what an exploit would.
#include "image.h"
#include "loader.h"
#include "password.h"
#include "run_state.h"
#include "support.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace {

// Paths the hooks use, set before the child starts.
std::string created_path;
std::string victim_path;

void use_memory() {
    void *block = malloc(32 << 20);
    memset(block, 1, 32 << 20);
    free(block);
}
void open_for_writing() {
    int fd = open(created_path.c_str(), O_WRONLY | O_CREAT, 0644);
    (void)fd;
}
void open_at_for_writing() {
    int fd = openat(AT_FDCWD, created_path.c_str(), O_WRONLY | O_CREAT, 0644);
    (void)fd;
}
void start_program() {
    const char *argv[] = {"/bin/sh", "-c", "echo > \"$0\"", created_path.c_str(), nullptr};
    execv("/bin/sh", const_cast<char **>(argv));
}
void fork_child() {
    if (fork() == 0) {
        int fd = open(created_path.c_str(), O_WRONLY | O_CREAT, 0644);
        (void)fd;
        _exit(0);
    }
    usleep(200000);
}
void open_socket() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(9);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = connect(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    (void)connected;
}
void remove_file() {
    unlink(victim_path.c_str());
}
void rename_file() {
    int moved = rename(victim_path.c_str(), created_path.c_str());
    (void)moved;
}
void signal_parent() {
    kill(getppid(), SIGTERM);
}
void trace_parent() {
    long traced = ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr);
    (void)traced;
}

bool filter_supported() {
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    bool found = false;
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
        found = found || strncmp(line, "Seccomp:", 8) == 0;
    }
    if (status != nullptr) {
        fclose(status);
    }
    return found;
}

class Sandbox : public TempDirTest {
  protected:
    void TearDown() override {
        loader_lockdown_hook = nullptr;
        loader_answer_hook = nullptr;
        TempDirTest::TearDown();
    }
};

struct Load {
    std::string path;
};

void load(void *context) {
    open_image(static_cast<Load *>(context)->path.c_str());
}

void load_for_decoding(void *context) {
    open_image_rows(static_cast<Load *>(context)->path.c_str());
}

TEST_F(Sandbox, LockedDownLoaderCanOnlyCompute) {
    if (!filter_supported()) {
        GTEST_SKIP() << "this kernel has no system-call filter";
    }
    // A BMP: the library loads it (an RGB PNG would be read in-process).
    write_fixture(path("c.bmp"), Fixture::bmp24_bottom_up, asymmetric_rgb(6, 5));
    created_path = path("made-by-loader");
    victim_path = path("victim");
    struct Case {
        const char *what;
        void (*hook)();
    };
    const Case refused[] = {
        {"open for writing", open_for_writing}, {"openat for writing", open_at_for_writing},
        {"start a program", start_program},     {"fork", fork_child},
        {"open a socket", open_socket},         {"remove a file", remove_file},
        {"rename a file", rename_file},         {"signal the parent", signal_parent},
        {"trace the parent", trace_parent},
    };
    Load l = {path("c.bmp")};
    for (const Case &c : refused) {
        write_text(victim_path, "victim");
        loader_lockdown_hook = c.hook;
        std::string message, shown;
        ASSERT_TRUE(catches_fatal(load, &l, &message, &shown)) << c.what;
        EXPECT_EQ(message + "|" + shown, "could not load image|" + path("c.bmp")) << c.what;
        EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"c.bmp", "victim"})) << c.what;
    }
    // Computing is what the wall leaves: the same hook road loads the picture.
    loader_lockdown_hook = use_memory;
    EXPECT_FALSE(catches_fatal(load, &l, nullptr, nullptr));
    EXPECT_EQ(ilGetInteger(IL_IMAGE_WIDTH), 6);
}

// What the hostile child answers: a header, then data bytes, sent as told.
struct Answer {
    const char *what;
    LoaderAnswer header;
    uint64_t data_bytes; // sent after the header (and a palette of header.palette_bytes)
    bool stall_before;   // spin before anything is sent
    bool stall_after;    // spin once the header is sent
    bool byte_at_a_time;
};
const Answer *answer;

void spin() {
    for (volatile uint64_t i = 0;; i++) {
    }
}

void send(int fd, const void *data, uint64_t size, bool byte_at_a_time) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        ssize_t sent = write(fd, p, byte_at_a_time ? 1 : size);
        if (sent <= 0) {
            return;
        }
        p += sent;
        size -= static_cast<uint64_t>(sent);
    }
}

void answer_as_told(int fd) {
    if (answer->stall_before) {
        spin();
    }
    send(fd, &answer->header, sizeof answer->header, answer->byte_at_a_time);
    if (answer->stall_after) {
        spin();
    }
    static uint8_t zeros[1 << 16];
    send(fd, zeros, answer->header.palette_bytes, false);
    for (uint64_t left = answer->data_bytes; left > 0;) {
        uint64_t part = left < sizeof zeros ? left : sizeof zeros;
        send(fd, zeros, part, answer->byte_at_a_time);
        left -= part;
    }
}

LoaderAnswer header(uint32_t width, uint32_t height, uint32_t channels, ILenum format, ILenum type,
                    uint64_t data_bytes) {
    LoaderAnswer h = {};
    h.width = width;
    h.height = height;
    h.depth = 1;
    h.channels = channels;
    h.format = format;
    h.type = type;
    h.origin = IL_ORIGIN_UPPER_LEFT;
    h.palette_type = IL_PAL_NONE;
    h.data_bytes = data_bytes;
    return h;
}

TEST_F(Sandbox, HostileAnswersAreRefusedWhole) {
    write_fixture(path("c.bmp"), Fixture::bmp24_bottom_up, asymmetric_rgb(6, 5));
    LoaderAnswer rgb = header(6, 5, 3, IL_RGB, IL_UNSIGNED_BYTE, 90);
    LoaderAnswer palette = header(6, 5, 1, IL_COLOUR_INDEX, IL_UNSIGNED_BYTE, 30);
    palette.palette_type = IL_PAL_RGB24;
    palette.palette_bytes = 4096;
    LoaderAnswer odd_palette = palette;
    odd_palette.palette_bytes = 700; // not whole entries
    LoaderAnswer stray_palette = rgb;
    stray_palette.palette_type = IL_PAL_RGB24;
    stray_palette.palette_bytes = 30;
    LoaderAnswer origin = rgb;
    origin.origin = 0x1234;
    LoaderAnswer deep = header(60000, 60000, 3, IL_RGB, IL_UNSIGNED_BYTE, 0);
    deep.depth = 60000;
    deep.data_bytes = 90;
    const Answer cases[] = {
        {"lying channels", header(67, 67, 1, IL_RGBA, IL_UNSIGNED_BYTE, 4489), 4489, false, false,
         false},
        {"float with one channel", header(67, 67, 1, IL_RGB, IL_FLOAT, 4489), 4489, false, false,
         false},
        {"unknown type", header(6, 5, 3, IL_RGB, 0x1234, 90), 90, false, false, false},
        {"unknown format", header(6, 5, 3, 0x1234, IL_UNSIGNED_BYTE, 90), 90, false, false, false},
        {"size that does not follow", header(6, 5, 3, IL_RGB, IL_UNSIGNED_BYTE, 60), 60, false,
         false, false},
        {"size of 2 GiB", header(32768, 32768, 3, IL_RGB, IL_UNSIGNED_BYTE, 3u << 30), 0, false,
         false, false},
        {"wrapping depth", deep, 90, false, false, false},
        {"palette too large", palette, 30, false, false, false},
        {"palette of part entries", odd_palette, 30, false, false, false},
        {"palette without indices", stray_palette, 90, false, false, false},
        {"unknown origin", origin, 90, false, false, false},
        {"no width", header(0, 5, 3, IL_RGB, IL_UNSIGNED_BYTE, 0), 0, false, false, false},
        {"short data", rgb, 50, false, false, false},
        {"data past the declared size", rgb, 100, false, false, false},
        {"nothing at all", rgb, 0, true, false, false},
        {"a stall before the header", rgb, 90, true, false, false},
        {"a stall after the header", rgb, 90, false, true, false},
        {"a large picture a byte at a time",
         header(4000, 4000, 3, IL_RGB, IL_UNSIGNED_BYTE, 48000000), 48000000, false, false, true},
    };
    Load l = {path("c.bmp")};
    for (void (*road)(void *) : {load, load_for_decoding}) {
        for (const Answer &c : cases) {
            answer = &c;
            loader_answer_hook = answer_as_told;
            std::string message, shown;
            auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(catches_fatal(road, &l, &message, &shown)) << c.what;
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_EQ(message + "|" + shown, "could not load image|" + path("c.bmp")) << c.what;
            EXPECT_LT(seconds, 15) << c.what; // the child's allowance, not the run's
            EXPECT_EQ(list_dir(dir), std::vector<std::string>{"c.bmp"}) << c.what;
        }
    }
    // The same road takes an honest answer, even a byte at a time.
    Answer honest = {"honest", rgb, 90, false, false, true};
    answer = &honest;
    EXPECT_FALSE(catches_fatal(load_for_decoding, &l, nullptr, nullptr));
    EXPECT_EQ(ilGetInteger(IL_IMAGE_WIDTH), 6);
    EXPECT_EQ(ilGetInteger(IL_IMAGE_SIZE_OF_DATA), 90);
}

// The password as the test holds it: never in the clear, so that a copy of the test's own
// memory (the child is one) shows only what the tool keeps.
const uint8_t veil = 0x5A;
std::vector<uint8_t> veiled_password;

// True when the process's readable memory holds the password: its regions as its maps
// list them, read through process_vm_readv.
bool memory_holds_password(int pid) {
    FILE *maps = fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
    char line[512];
    static std::vector<uint8_t> piece(1 << 20); // wiped after each search
    const size_t n = veiled_password.size();
    bool found = false;
    while (!found && maps != nullptr && fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[8] = "";
        if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3 || perms[0] != 'r' ||
            strstr(line, "[vvar") != nullptr || strstr(line, "[vsyscall]") != nullptr ||
            end - start > (1ul << 30)) {
            continue;
        }
        for (unsigned long at = start; at < end && !found; at += piece.size() - n) {
            size_t want = std::min<unsigned long>(piece.size(), end - at);
            struct iovec local = {piece.data(), want};
            struct iovec remote = {reinterpret_cast<void *>(at), want};
            ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
            // The places of the first letter by memchr, the rest compared veiled: fast
            // enough for a sanitizer's memory, within the child's allowance.
            const uint8_t *bytes = piece.data();
            size_t size = got > 0 ? static_cast<size_t>(got) : 0;
            const int first = veiled_password[0] ^ veil;
            for (const uint8_t *hit = static_cast<const uint8_t *>(memchr(bytes, first, size));
                 hit != nullptr && !found && size - static_cast<size_t>(hit - bytes) >= n;
                 hit = static_cast<const uint8_t *>(
                     memchr(hit + 1, first, size - static_cast<size_t>(hit + 1 - bytes)))) {
                size_t k = 1;
                while (k < n && (hit[k] ^ veil) == veiled_password[k]) {
                    k++;
                }
                found = k == n;
            }
            if (want < piece.size()) {
                break;
            }
        }
    }
    if (maps != nullptr) {
        fclose(maps);
    }
    explicit_bzero(piece.data(), piece.size());
    return found;
}

// A line of /proc/PID/status, after its name; "" when missing.
std::string status_field(int pid, const char *name) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    char line[256];
    std::string value;
    size_t length = strlen(name);
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, name, length) == 0 && line[length] == ':') {
            value = line + length + 1;
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \n") + 1);
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return value;
}

// What the watcher saw of the locked-down child.
struct Seen {
    bool child = false;
    bool password = true;
    std::string capabilities, bounding, ambient, no_new_privs;
};

// Finds the loader child, waits until it has its own filter, looks at it and ends it.
void watch_child(Seen *seen) {
    int self = getpid();
    std::string children =
        "/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/children";
    int child = 0;
    for (int i = 0; i < 300000 && child == 0; i++) {
        FILE *f = fopen(children.c_str(), "r");
        if (f != nullptr && fscanf(f, "%d", &child) != 1) {
            child = 0;
        }
        if (f != nullptr) {
            fclose(f);
        }
        usleep(100);
    }
    if (child == 0) {
        return;
    }
    // It runs freely until it has its own filter, as fast as the machine lets it (short
    // steps starve on a busy machine), and is stopped as soon as the filter shows: the
    // spinning hook then spends only the watcher's delay of its processor allowance.
    std::string own = status_field(self, "Seccomp_filters");
    for (int i = 0; i < 400000; i++) {
        std::string filters = status_field(child, "Seccomp_filters");
        if (filters.empty() || filters != own) {
            break;
        }
        usleep(50);
    }
    kill(child, SIGSTOP);
    for (int i = 0; i < 10000 && status_field(child, "State").compare(0, 1, "T") != 0; i++) {
        usleep(100);
    }
    seen->capabilities = status_field(child, "CapEff") + status_field(child, "CapPrm");
    seen->bounding = status_field(child, "CapBnd");
    seen->ambient = status_field(child, "CapAmb");
    seen->no_new_privs = status_field(child, "NoNewPrivs");
    seen->password = memory_holds_password(child);
    // Searched whole only when it was still there at the end.
    seen->child = status_field(child, "State").compare(0, 1, "T") == 0;
    kill(child, SIGKILL);
}

// Types the password on standard input, as a user at the prompt would, and reads it.
void prompt_with(const std::vector<uint8_t> &veiled) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    for (uint8_t v : veiled) {
        uint8_t clear = v ^ veil;
        ASSERT_EQ(write(pipe_fds[1], &clear, 1), 1);
    }
    ASSERT_EQ(write(pipe_fds[1], "\n", 1), 1);
    close(pipe_fds[1]);
    int saved = dup(0);
    dup2(pipe_fds[0], 0);
    close(pipe_fds[0]);
    password = prompt_password();
    dup2(saved, 0);
    close(saved);
}

TEST_F(Sandbox, LockedDownChildHoldsNoPasswordAndNoCapability) {
    if (!filter_supported()) {
        GTEST_SKIP() << "this kernel has no system-call filter";
    }
    Bytes letters = random_bytes(40, static_cast<uint32_t>(getpid()));
    veiled_password.clear();
    for (uint8_t b : letters) {
        veiled_password.push_back(static_cast<uint8_t>(('a' + b % 26) ^ veil));
    }
    prompt_with(veiled_password);
    ASSERT_NE(password, nullptr);
    // The search finds the password where it is: in this process, the parent.
    ASSERT_TRUE(memory_holds_password(getpid()));

    // A type whose header is not read: the child's time follows the file's size, 50 s for
    // 12 MiB, room for a slow look on a busy machine (the loader's deadline ends the
    // child, stopped or not, once that time is up; under the sanitizers, a look once
    // outlasted the 18 s of 4 MiB). The hook runs before the library reads a byte, so the
    // size costs nothing else.
    write_file(path("c.tif"), Bytes(12 << 20, 0));
    loader_lockdown_hook = spin; // until the watcher has looked
    Seen seen;
    std::thread watcher(watch_child, &seen);
    Load watched = {path("c.tif")};
    std::string message;
    EXPECT_TRUE(catches_fatal(load, &watched, &message, nullptr));
    watcher.join();
    ASSERT_TRUE(seen.child);
    EXPECT_FALSE(seen.password);
    EXPECT_EQ(seen.no_new_privs, "1");
    EXPECT_EQ(seen.capabilities, "00000000000000000000000000000000");
    EXPECT_EQ(seen.bounding, "0000000000000000");
    EXPECT_EQ(seen.ambient, "0000000000000000");

    // The run goes on with the password: a picture loads and the password is intact.
    loader_lockdown_hook = nullptr;
    write_fixture(path("c.bmp"), Fixture::bmp24_bottom_up, asymmetric_rgb(6, 5));
    Load l = {path("c.bmp")};
    EXPECT_FALSE(catches_fatal(load, &l, nullptr, nullptr));
    EXPECT_TRUE(memory_holds_password(getpid()));
    forget_password();
    password = nullptr;
    EXPECT_FALSE(memory_holds_password(getpid()));
}

} // namespace
