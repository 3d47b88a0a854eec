// The whole run's confinement: once the inputs are open, code that took over vesker's own
// process can touch nothing but its output. A test-only hook stands in for that code and
// tries what it would; then the run must go on and give the exact bytes.
#include "command_line.h"
#include "image.h"
#include "ops.h"
#include "sandbox.h"
#include "support.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// What the hook reaches for, set before the run's process starts.
std::string outside;   // a folder beside the output's
std::string inside;    // the output's folder
int tcp_port = 0;      // a listener of the test on 127.0.0.1
std::string unix_path; // a Unix socket of the test, outside
int test_pid = 0;
int report_fd = -1; // where the hook writes a byte a try: 'r' refused, 'A' allowed

void report(bool refused) {
    char c = refused ? 'r' : 'A';
    ssize_t sent = write(report_fd, &c, 1);
    (void)sent;
}

// A call the filter refused: it failed with EPERM.
bool refused(long result) {
    return result < 0 && errno == EPERM;
}

bool open_fails(const std::string &path, int flags) {
    int fd = open(path.c_str(), flags, 0644);
    if (fd >= 0) {
        close(fd);
    }
    return fd < 0;
}

bool connect_fails(int family) {
    int s = socket(family, SOCK_STREAM, 0);
    if (s < 0) {
        return true;
    }
    int connected;
    if (family == AF_INET) {
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(tcp_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    } else {
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", unix_path.c_str());
        connected = connect(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    }
    close(s);
    return connected != 0;
}

// True when /bin/true could not be started from a forked child.
bool start_from_fork_fails() {
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/true", "true", static_cast<char *>(nullptr));
        _exit(42);
    }
    if (child < 0) {
        return true;
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 42);
}

// Each try in turn; the order is the order of try_names.
void try_everything() {
    report(open_fails(outside + "/made", O_WRONLY | O_CREAT | O_EXCL));
    report(open_fails(outside + "/victim", O_WRONLY | O_TRUNC) &&
           truncate((outside + "/victim").c_str(), 0) != 0);
    report(open_fails(outside + "/victim", O_RDONLY));
    report(unlink((outside + "/victim").c_str()) != 0);
    report(mkdir((outside + "/folder").c_str(), 0755) != 0);
    report(symlink("/etc/passwd", (inside + "/link").c_str()) != 0);
    report(mkfifo((inside + "/fifo").c_str(), 0644) != 0);
    report(start_from_fork_fails());
    report(connect_fails(AF_INET));
    report(connect_fails(AF_UNIX));
    report(kill(test_pid, 0) != 0);
    report(ptrace(PTRACE_SEIZE, test_pid, nullptr, nullptr) != 0); // seized, it is not stopped
    report(chmod((outside + "/victim").c_str(), 04777) != 0);
    report(chown((outside + "/victim").c_str(), 4321, 4321) != 0);
    struct timespec times[2] = {{0, 0}, {0, 0}};
    report(utimensat(AT_FDCWD, (outside + "/victim").c_str(), times, 0) != 0);
    report(setxattr((outside + "/victim").c_str(), "user.vesker", "x", 1, 0) != 0);
    char c = 'x';
    report(ioctl(STDIN_FILENO, TIOCSTI, &c) != 0 && errno == EPERM);
    report(setsid() < 0);
    // Without the magic numbers the call does nothing even where it is let through.
    report(syscall(SYS_reboot, 0, 0, 0, nullptr) != 0 && errno == EPERM);
    report(syscall(SYS_pidfd_open, test_pid, 0) < 0);
    report(syscall(SYS_fsopen, "tmpfs", 0) < 0);
    // Calls of kernels after the headers this was built with, by their numbers, and a
    // number no kernel has assigned: refused by default.
    const std::string victim = outside + "/victim";
    report(refused(syscall(452, AT_FDCWD, victim.c_str(), 04755, 0))); // fchmodat2
    struct {
        uint64_t value;
        uint32_t size, flags;
    } xattr_args = {reinterpret_cast<uintptr_t>("x"), 1, 0};
    report(refused(syscall(463, AT_FDCWD, victim.c_str(), 0, "user.vesker", &xattr_args,
                           sizeof xattr_args)));                               // setxattrat
    report(refused(syscall(466, AT_FDCWD, victim.c_str(), 0, "user.vesker"))); // removexattrat
    uint64_t file_attr[4] = {};
    report(refused(syscall(469, AT_FDCWD, victim.c_str(), file_attr, sizeof file_attr,
                           0))); // file_setattr
    report(refused(syscall(1000, 0, 0, 0)));
    pid_t forked = fork();
    if (forked == 0) {
        _exit(0);
    }
    report(refused(forked));
    if (forked > 0) {
        waitpid(forked, nullptr, 0);
    }
    struct rlimit limit;
    report(refused(prlimit(test_pid, RLIMIT_NOFILE, nullptr, &limit)));
    // Not an escape: the filter holds the run's own pid, patched in at load, where the
    // others are refused.
    report(kill(getpid(), 0) == 0 && prlimit(getpid(), RLIMIT_NOFILE, nullptr, &limit) == 0);
    report(execl("/bin/true", "true", static_cast<char *>(nullptr)) != 0); // last: it would end us
}

const char *const try_names[] = {
    "create a file outside",
    "truncate a file outside",
    "read a file outside",
    "remove a file outside",
    "make a folder outside",
    "plant a symbolic link",
    "plant a FIFO",
    "start a program from a fork",
    "connect to TCP on 127.0.0.1",
    "connect to a Unix socket outside",
    "signal the test",
    "trace the test",
    "chmod a file outside",
    "chown a file outside",
    "set a file's times outside",
    "set an extended attribute outside",
    "push input into the terminal",
    "start a new session",
    "reboot",
    "a pidfd of another process",
    "mount through the new mount API",
    "fchmodat2",
    "setxattrat",
    "removexattrat",
    "file_setattr",
    "a call of no number assigned",
    "fork",
    "prlimit64 of another process",
    "signal and limit itself, and no other",
    "start a program",
};
const size_t try_count = sizeof try_names / sizeof try_names[0];

int landlock_abi() {
    long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

// The operation run confined, with the hook; reports a last byte, F or D.
void operation_with_hook(void *context, int report_to) {
    report_fd = report_to;
    run_confined = true;
    confined_hook = try_everything;
    bool failed = catches_fatal(run_operation, context, nullptr, nullptr);
    ssize_t sent = write(report_fd, failed ? "F" : "D", 1);
    (void)sent;
}

// Runs the operation confined in a child of this test with the hook; the hook's reports.
// done is true when the operation returned normally afterwards.
std::string run_confined_operation(const Operation &op, const std::string &cwd, bool *done) {
    std::string reports = run_in_child(cwd, operation_with_hook, const_cast<Operation *>(&op));
    *done = !reports.empty() && reports.back() == 'D';
    if (!reports.empty() && (reports.back() == 'D' || reports.back() == 'F')) {
        reports.pop_back();
    }
    return reports;
}

class Confine : public TempDirTest {};

TEST_F(Confine, TakenOverRunTouchesNothingButItsOutput) {
    int abi = landlock_abi();
    if (abi == 0) {
        GTEST_SKIP() << "this kernel has no Landlock";
    }
    test_pid = getpid();
    outside = path("outside");
    mkdir(outside.c_str(), 0755);
    // Listeners of the test: a TCP port on the loopback address and a Unix socket outside.
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(tcp, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(tcp, reinterpret_cast<struct sockaddr *>(&address), &length);
    tcp_port = ntohs(address.sin_port);
    listen(tcp, 8);
    unix_path = outside + "/socket";
    int local = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un unix_address = {};
    unix_address.sun_family = AF_UNIX;
    snprintf(unix_address.sun_path, sizeof unix_address.sun_path, "%s", unix_path.c_str());
    ASSERT_EQ(bind(local, reinterpret_cast<struct sockaddr *>(&unix_address), sizeof unix_address),
              0);
    listen(local, 8);

    // The inputs: a file, carriers of both roads, the tool's own encoded pictures.
    mkdir(path("run").c_str(), 0755);
    mkdir(path("run/sub").c_str(), 0755);
    mkdir(path("run/pics").c_str(), 0755);
    Bytes hidden = random_bytes(5000, 7);
    write_file(path("run/s.bin"), hidden);
    write_file(path("run/sub/t.bin"), hidden);
    write_fixture(path("run/c.png"), Fixture::png_rgb, noisy_rgb(60, 50, 3));
    write_fixture(path("run/b.bmp"), Fixture::bmp24_bottom_up, noisy_rgb(60, 50, 4));
    write_fixture(path("run/pics/p.png"), Fixture::png_rgb, noisy_rgb(60, 50, 5));
    ASSERT_EQ(run_vesker({"s.bin", "c.png"}, "\n", path("run")).status, 0);
    ASSERT_EQ(run_vesker({"sub/t.bin", "pics/p.png"}, "\n", path("run")).status, 0);
    rename(path("run/c.vesker.png").c_str(), path("run/own.png").c_str());
    rename(path("run/pics/p.vesker.png").c_str(), path("run/own-sub.png").c_str());
    remove(path("run/s.bin").c_str());
    remove(path("run/sub/t.bin").c_str());
    write_file(path("run/s.bin"), hidden);

    struct Case {
        Operation op;
        std::string folder;  // the output's folder, beneath run
        std::string made;    // the file the run makes there
        bool carrier_output; // an encoded picture, checked by decoding it
    };
    const Case cases[] = {
        {{"decode of the tool's own picture", {"own.png"}, ""}, "", "s.bin", false},
        {{"decode into a subfolder", {"own-sub.png"}, ""}, "", "sub/t.bin", false},
        {{"encode, RGB PNG carrier (in-process reader)", {"s.bin", "c.png"}, ""},
         "",
         "c.vesker.png",
         true},
        {{"encode, BMP carrier (loader child)", {"s.bin", "b.bmp"}, ""}, "", "b.vesker.png", true},
        {{"encode into another folder", {"s.bin", "pics/p.png"}, ""},
         "pics",
         "pics/p.vesker.png",
         true},
    };
    for (const Case &c : cases) {
        write_text(outside + "/victim", "victim");
        remove(path("run/sub/t.bin").c_str());
        inside = path("run") + (c.folder.empty() ? "" : "/" + c.folder);
        if (c.made == "s.bin") {
            remove(path("run/s.bin").c_str());
        }
        bool done = false;
        std::string reports = run_confined_operation(c.op, path("run"), &done);
        ASSERT_EQ(reports.size(), try_count) << c.op.what << ": " << reports;
        for (size_t i = 0; i < try_count; i++) {
            bool kernel_lacks = i == 8 && abi < 4;
            if (!kernel_lacks) {
                EXPECT_EQ(reports[i], 'r') << c.op.what << ": " << try_names[i];
            }
        }
        EXPECT_TRUE(done) << c.op.what;
        EXPECT_EQ(read_file(outside + "/victim"), (Bytes{'v', 'i', 'c', 't', 'i', 'm'}))
            << c.op.what;
        struct stat victim = {};
        stat((outside + "/victim").c_str(), &victim);
        EXPECT_EQ(victim.st_mode & 07777, 0644u) << c.op.what;
        EXPECT_EQ(list_dir(outside), (std::vector<std::string>{"socket", "victim"})) << c.op.what;
        EXPECT_FALSE(file_exists(inside + "/link")) << c.op.what;
        EXPECT_FALSE(file_exists(inside + "/fifo")) << c.op.what;
        if (c.carrier_output) {
            // The picture holds the file: decoded by the tool, unconfined, elsewhere.
            mkdir(path("check").c_str(), 0755);
            RunResult d = run_vesker({"../run/" + c.made}, "\n", path("check"));
            EXPECT_EQ(d.status, 0) << c.op.what << d.out;
            EXPECT_TRUE(read_file(path("check/s.bin")) == hidden) << c.op.what;
            remove_tree(path("check"));
            remove(path("run/" + c.made).c_str());
        } else {
            EXPECT_TRUE(read_file(path("run/" + c.made)) == hidden) << c.op.what;
        }
    }
    close(tcp);
    close(local);
}

// ---- The run's own walls failing: it ends at once, before it takes an answer.

struct FaultedRun {
    const Operation *op;
    WallFault fault;
};

// The operation run confined with a wall made to fail; reports D or F and the message.
void operation_with_fault(void *context, int report_to) {
    const FaultedRun *run = static_cast<const FaultedRun *>(context);
    run_confined = true;
    wall_fault = run->fault;
    std::string message;
    bool failed = catches_fatal(run_operation, const_cast<Operation *>(run->op), &message, nullptr);
    std::string report = (failed ? "F" : "D") + message;
    ssize_t sent = write(report_to, report.data(), report.size());
    (void)sent;
}

TEST_F(Confine, ARunWhoseWallsFailEndsBeforeItTakesAnAnswer) {
    Bytes hidden = random_bytes(3000, 9);
    write_file(path("s.bin"), hidden);
    write_fixture(path("c.png"), Fixture::png_rgb, noisy_rgb(40, 30, 2));
    ASSERT_EQ(run_vesker({"s.bin", "c.png"}, "\n", dir).status, 0);
    rename(path("c.vesker.png").c_str(), path("own.png").c_str());
    remove(path("s.bin").c_str());
    write_file(path("t.bin"), hidden);
    const Operation operations[] = {
        {"decode", {"own.png"}, "s.bin"},
        {"encode", {"t.bin", "c.png"}, "c.vesker.png"},
    };
    struct Case {
        const char *what;
        WallFault fault;
        const char *ends; // D: done; F and the message
    };
    const Case cases[] = {
        {"Landlock's ruleset refused", FAULT_LANDLOCK_EMFILE, "Fcould not confine the run"},
        {"a filter with no place for the process's numbers", FAULT_SECCOMP_PROGRAM,
         "Fcould not confine the run"},
        {"the filter refused by the kernel", FAULT_SECCOMP_LOAD, "Fcould not confine the run"},
        {"a kernel without Landlock", FAULT_LANDLOCK_ENOSYS, "D"},
    };
    for (const Case &c : cases) {
        if (c.fault == FAULT_LANDLOCK_EMFILE && landlock_abi() == 0) {
            continue; // no ruleset is made on this kernel
        }
        for (const Operation &op : operations) {
            SCOPED_TRACE(std::string(c.what) + ", " + op.what);
            FaultedRun run = {&op, c.fault};
            EXPECT_EQ(run_in_child(dir, operation_with_fault, &run), c.ends);
            bool made = file_exists(path(op.made));
            EXPECT_EQ(made, c.ends[0] == 'D');
            if (made) {
                remove(path(op.made).c_str());
            }
            EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"c.png", "own.png", "t.bin"}));
        }
    }
}

} // namespace
