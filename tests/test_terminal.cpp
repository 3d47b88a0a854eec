// The tool on a terminal: hidden password, the key wait, the terminal restored.
#include "support.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Runs the tool as a child on a pseudo-terminal and plays the user: start forks it, wait_for
// collects its output until a prompt appears, type sends keys, and finish reaps it and inspects
// the terminal. The Session carries the child's pid, the master side and everything shown so far
// between these steps. A test has to wait for a prompt before typing, and the child may be reaped
// just once, either by finish or by the test's own waitpid.
struct Session {
    pid_t pid = -1;
    int master = -1;
    std::string screen;
};

// setup runs in the child before the tool starts.
Session start(const std::vector<std::string> &args, const std::string &cwd,
              void (*setup)() = nullptr) {
    Session s;
    s.pid = forkpty(&s.master, nullptr, nullptr, nullptr);
    if (s.pid == 0) {
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        // Runs after the fork, so changed signal handling and limits stay out of the test process,
        // yet ignored signals and limits survive the exec.
        if (setup != nullptr) {
            setup();
        }
        exec_program(vesker_binary(), args);
    }
    return s;
}

// Reads what the tool shows until text appears or the time runs out.
bool wait_for(Session *s, const std::string &text, int millis = 5000) {
    // Searches the whole screen since the start, so text read earlier matches at once. The time
    // limit applies to each poll, not to the total wait.
    while (s->screen.find(text) == std::string::npos) {
        struct pollfd p = {s->master, POLLIN, 0};
        if (poll(&p, 1, millis) <= 0) {
            return false;
        }
        char buffer[4096];
        ssize_t got = read(s->master, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        s->screen.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

void type(Session *s, const std::string &keys) {
    ASSERT_EQ(write(s->master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

// WNOHANG yields 0 while the child lives; if it has already exited, this call reaps it.
bool still_running(Session *s, int millis) {
    usleep(static_cast<useconds_t>(millis) * 1000);
    int status;
    return waitpid(s->pid, &status, WNOHANG) == 0;
}

int finish(Session *s, bool *echo_and_lines_restored) {
    // Text that is not expected to appear, so reading goes on until the terminal closes or stays
    // silent for 2 seconds.
    wait_for(s, "\x04never", 2000); // drain the rest of the screen
    int status = 0;
    waitpid(s->pid, &status, 0);
    struct termios t;
    *echo_and_lines_restored =
        tcgetattr(s->master, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
    close(s->master);
    // Death by a signal gives -1, distinct from the tool's exit statuses 0 and 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Terminal : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // A build chroot may have no /dev/pts.
        int probe = posix_openpt(O_RDWR | O_NOCTTY);
        if (probe < 0) {
            GTEST_SKIP() << "no pseudo-terminal can be made here";
        }
        close(probe);
        write_text(dir + "/in.txt", "hidden text");
        write_fixture(dir + "/c.png", Fixture::png_rgb, asymmetric_rgb(20, 20));
    }
};

TEST_F(Terminal, PasswordIsNotShownAndTheLineEnds) {
    Session s = start({"in.txt", "c.png"}, dir);
    ASSERT_TRUE(wait_for(&s, "enter password: "));
    type(&s, "sw0rdfish\n");
    bool restored = false;
    EXPECT_EQ(finish(&s, &restored), 0);
    EXPECT_TRUE(restored);
    EXPECT_EQ(s.screen.find("sw0rdfish"), std::string::npos) << s.screen;
    // The terminal turns a line feed into \r\n on output, hence the carriage return here.
    EXPECT_NE(s.screen.find("enter password: \r\n"), std::string::npos) << s.screen;
    EXPECT_TRUE(file_exists(dir + "/c.vesker.png"));
}

TEST_F(Terminal, ErrorWaitsForOneKeyThenRestoresTheTerminal) {
    Session s = start({"missing.txt", "c.png"}, dir);
    ASSERT_TRUE(wait_for(&s, "enter password: "));
    type(&s, "\n");
    ASSERT_TRUE(wait_for(&s, "error: could not open file \"missing.txt\"\r\n"
                             "press any key to continue . . ."));
    EXPECT_TRUE(still_running(&s, 300));
    type(&s, "x"); // one key, no line feed
    bool restored = false;
    EXPECT_EQ(finish(&s, &restored), 1);
    EXPECT_TRUE(restored);
}

TEST_F(Terminal, RestOfATooLongLineDoesNotAnswerTheKeyWait) {
    Session s = start({"x.png"}, dir);
    ASSERT_TRUE(wait_for(&s, "enter password: "));
    // 301 bytes against a limit of 256: leftovers still queued as input would end the key wait at
    // once.
    type(&s, std::string(300, 'a') + "\n");
    ASSERT_TRUE(wait_for(&s, "password is too long, must be under 256 characters\r\n"
                             "press any key to continue . . ."));
    EXPECT_TRUE(still_running(&s, 300));
    EXPECT_EQ(s.screen.find("aaa"), std::string::npos);
    type(&s, "y");
    bool restored = false;
    EXPECT_EQ(finish(&s, &restored), 1);
    EXPECT_TRUE(restored);
}

TEST_F(Terminal, InterruptAtThePromptRestoresEcho) {
    Session s = start({"in.txt", "c.png"}, dir);
    ASSERT_TRUE(wait_for(&s, "enter password: "));
    // The terminal itself turns this byte into SIGINT for the foreground process.
    type(&s, "\x03"); // Ctrl-C
    int status = 0;
    waitpid(s.pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    struct termios t;
    ASSERT_EQ(tcgetattr(s.master, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO);
    close(s.master);
}

TEST_F(Terminal, SignalsIgnoredByTheCallerStayIgnored) {
    write_fixture(dir + "/dot.png", Fixture::png_rgb, asymmetric_rgb(1, 1));
    // 24 MiB for a 1 x 1 carrier keeps the tool busy long enough for the signal to arrive
    // mid-work.
    write_file(dir + "/big.bin", random_bytes(24 << 20, 3));
    struct Case {
        void (*setup)();
        int sig;
    };
    const Case cases[] = {
        {[] { signal(SIGINT, SIG_IGN); }, SIGINT},
        {[] { signal(SIGHUP, SIG_IGN); }, SIGHUP},
    };
    for (const Case &c : cases) {
        // Without this, the second round would find the first round's output.
        remove((dir + "/dot.vesker.png").c_str());
        Session s = start({"big.bin", "dot.png"}, dir, c.setup);
        ASSERT_TRUE(wait_for(&s, "enter password: "));
        type(&s, "\n");
        for (int i = 0; i < 5000 && !has_temporary_file(dir); i++) {
            usleep(1000);
        }
        EXPECT_TRUE(has_temporary_file(dir));
        kill(s.pid, c.sig);
        bool restored = false;
        EXPECT_EQ(finish(&s, &restored), 0) << strsignal(c.sig);
        EXPECT_TRUE(file_exists(dir + "/dot.vesker.png"));
        EXPECT_FALSE(has_temporary_file(dir));
    }
}

TEST_F(Terminal, NoTemporaryFileWaitsWithTheKeyWait) {
    // Noise hardly compresses: 300 x 300 x 3 is 270000 bytes of pixels, far above the 50000 limit.
    write_fixture(dir + "/big.png", Fixture::png_rgb, noisy_rgb(300, 300, 1));
    for (int sig : {SIGINT, SIGHUP}) {
        // The picture does not fit the file size limit: its save fails half-way.
        Session s = start({"in.txt", "big.png"}, dir, [] {
            // By default SIGXFSZ kills the process; ignored, the write fails with an error the
            // tool can report.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {50000, 50000};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
        ASSERT_TRUE(wait_for(&s, "enter password: "));
        type(&s, "\n");
        ASSERT_TRUE(wait_for(&s, "error: could not save image to \"big.vesker.png\"\r\n"
                                 "press any key to continue . . ."));
        // Checked before the signal, since the file must be gone while the tool still waits for a
        // key.
        EXPECT_FALSE(has_temporary_file(dir));
        kill(s.pid, sig);
        int status = 0;
        waitpid(s.pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        close(s.master);
        EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"big.png", "c.png", "in.txt"}));
    }
}

} // namespace
