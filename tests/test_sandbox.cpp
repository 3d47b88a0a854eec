// The loader child's wall: once it is locked down, a loader taken over by a hostile
// picture can do nothing but compute. A test-only hook stands in for the taken-over
// loader and tries what an exploit would.
#include "image.h"
#include "loader.h"
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
        TempDirTest::TearDown();
    }
};

struct Load {
    std::string path;
};

void load(void *context) {
    open_image(static_cast<Load *>(context)->path.c_str());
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

} // namespace
