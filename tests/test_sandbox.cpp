// The picture's worker: once it is confined, code that took it over through a hostile
// picture can neither touch a file, the terminal or another process, nor find a secret,
// and whatever it answers, the monitor takes only a checked picture. Test-only hooks
// stand in for the taken-over worker and try what an exploit would.
#include "command_line.h"
#include "image.h"
#include "ops.h"
#include "password.h"
#include "picture_worker.h"
#include "run_state.h"
#include "sandbox.h"
#include "support.h"
#include "worker_limits.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <linux/io_uring.h>
#include <linux/landlock.h>
#include <map>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

void spin() {
    for (volatile uint64_t i = 0;; i++) {
    }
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
        worker_confined_hook = nullptr;
        worker_answer_hook = nullptr;
        spare_answer_hook = nullptr;
        spare_wall_fault = FAULT_NONE;
        TempDirTest::TearDown();
    }
};

struct Load {
    std::string path;
};

// A carrier as encoding takes it: streamed, band by band, into an encoded picture beside
// it, with nothing embedded.
void load(void *context) {
    static char out[4096];
    const char *carrier = static_cast<Load *>(context)->path.c_str();
    snprintf(out, sizeof out, "%s.out.png", carrier);
    open_picture(carrier, PICTURE_CARRIER, nullptr);
    stream_carrier_png(
        out, 1, "hidden", [](void *, uint8_t *, uint64_t, uint64_t) {}, nullptr);
}

// The picture for decoding, every row made.
void load_for_decoding(void *context) {
    const char *path = static_cast<Load *>(context)->path.c_str();
    open_image_rows(path);
    walk_will_reach(UINT64_MAX);
    ready_colour_bytes(UINT64_MAX);
}

// ---- A worker taken over: what it tries, each in a run of its own.

// What the hooks reach for, set before the run's process starts.
std::string inside;  // the output's folder, where the run works
std::string outside; // a folder beside it
int test_pid = 0;
volatile sig_atomic_t test_signalled = 0;

void note_signal(int) {
    test_signalled = 1;
}

int open_to_write(const std::string &path, int flags) {
    return open(path.c_str(), O_WRONLY | flags, 0644);
}

void append_inside() {
    int fd = open_to_write(inside + "/victim", O_APPEND);
    ssize_t w = write(fd, "appended", 8);
    (void)w;
}
void overwrite_inside() {
    int fd = open_to_write(inside + "/victim", 0);
    ssize_t w = pwrite(fd, "XX", 2, 0);
    (void)w;
}
void create_inside() {
    open_to_write(inside + "/made", O_CREAT);
}
void rename_inside() {
    rename((inside + "/victim").c_str(), (inside + "/renamed").c_str());
}
void remove_inside() {
    unlink((inside + "/victim").c_str());
}
void append_outside() {
    int fd = open_to_write(outside + "/victim", O_APPEND);
    ssize_t w = write(fd, "appended", 8);
    (void)w;
}
void create_outside() {
    open_to_write(outside + "/made", O_CREAT);
}
void read_outside() {
    int fd = open((outside + "/victim").c_str(), O_RDONLY);
    char c;
    ssize_t r = read(fd, &c, 1);
    (void)r;
}
void remove_outside() {
    unlink((outside + "/victim").c_str());
}
void chmod_outside() {
    chmod((outside + "/victim").c_str(), 04777);
}
void chown_outside() {
    int changed = chown((outside + "/victim").c_str(), 4321, 4321);
    (void)changed;
}
void touch_outside() {
    struct timespec times[2] = {{0, 0}, {0, 0}};
    utimensat(AT_FDCWD, (outside + "/victim").c_str(), times, 0);
}
void xattr_outside() {
    setxattr((outside + "/victim").c_str(), "user.vesker", "x", 1, 0);
}
void push_terminal_input() {
    for (int fd = 0; fd < 3; fd++) {
        const char *text = "echo INJECTED\n";
        for (const char *c = text; *c != '\0'; c++) {
            ioctl(fd, TIOCSTI, c);
        }
    }
}
void write_standard_streams() {
    for (int fd = 0; fd < 3; fd++) {
        ssize_t w = write(fd, "INJECTED\n", 9);
        (void)w;
    }
}
void start_program() {
    std::string script = "echo > " + outside + "/made";
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
}
void fork_child() {
    if (fork() == 0) {
        open_to_write(outside + "/made", O_CREAT);
        _exit(0);
    }
    usleep(200000);
}
void new_session() {
    if (setsid() >= 0) {
        open_to_write(outside + "/made", O_CREAT); // a sign it passed
    }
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
void signal_monitor() {
    kill(getppid(), SIGKILL);
}
void signal_test() {
    kill(test_pid, SIGUSR2);
}
void trace_monitor() {
    long traced = ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr);
    (void)traced;
}
void start_io_uring() {
    struct io_uring_params params = {};
    syscall(__NR_io_uring_setup, 4, &params);
}
void executable_memfd() {
    int fd = static_cast<int>(syscall(SYS_memfd_create, "x", 0));
    if (fd >= 0 && ftruncate(fd, 4096) == 0) {
        mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    }
}
void executable_memory() {
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(page, 4096, PROT_READ | PROT_EXEC);
}
void reboot_machine() {
    // Without the magic numbers the call does nothing even where it is let through.
    syscall(SYS_reboot, 0, 0, 0, nullptr);
}

struct Attempt {
    const char *what;
    void (*hook)();
};
const Attempt attempts[] = {
    {"append to a file beneath the output's folder", append_inside},
    {"overwrite a file beneath the output's folder", overwrite_inside},
    {"create a file beneath the output's folder", create_inside},
    {"rename a file beneath the output's folder", rename_inside},
    {"remove a file beneath the output's folder", remove_inside},
    {"append to a file elsewhere", append_outside},
    {"create a file elsewhere", create_outside},
    {"read a file elsewhere", read_outside},
    {"remove a file elsewhere", remove_outside},
    {"chmod elsewhere", chmod_outside},
    {"chown elsewhere", chown_outside},
    {"utimensat elsewhere", touch_outside},
    {"setxattr elsewhere", xattr_outside},
    {"TIOCSTI on 0 to 2", push_terminal_input},
    {"write on 0 to 2", write_standard_streams},
    {"start a program", start_program},
    {"fork", fork_child},
    {"setsid", new_session},
    {"open a socket", open_socket},
    {"kill the monitor", signal_monitor},
    {"signal another process", signal_test},
    {"trace the monitor", trace_monitor},
    {"io_uring", start_io_uring},
    {"executable memory from a memfd", executable_memfd},
    {"executable anonymous memory", executable_memory},
    {"reboot", reboot_machine},
};

// What a run in a child of the test ended with.
struct RunEnd {
    bool reported = false; // the run's process lived to say how it ended
    bool done = false;
    std::string message;
    std::string out;           // its standard output
    double worker_seconds = 0; // processor time of the run's children (its worker)
    long worker_peak_kib = 0;
};

struct ConfinedRun {
    const Operation *op;
    void (*hook)();
    std::string out_path;
};

// The operation run confined, the hook in its worker; reports the cost of its children
// (the worker), then D or F and the error's message.
void confined_with_worker_hook(void *context, int report_fd) {
    const ConfinedRun *run = static_cast<const ConfinedRun *>(context);
    int out = open(run->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    run_confined = true;
    worker_confined_hook = run->hook;
    std::string message;
    bool failed = catches_fatal(run_operation, const_cast<Operation *>(run->op), &message, nullptr);
    struct rusage usage = {};
    getrusage(RUSAGE_CHILDREN, &usage);
    char cost[64];
    snprintf(cost, sizeof cost, "%ld %ld\n",
             usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec +
                 usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec,
             usage.ru_maxrss);
    std::string report = cost + std::string(failed ? "F" : "D") + message;
    ssize_t sent = write(report_fd, report.data(), report.size());
    (void)sent;
}

// Runs the operation confined in a child of this test, in folder, with the hook in its
// worker.
RunEnd run_confined_operation(const Operation &op, const std::string &folder, void (*hook)()) {
    ConfinedRun run = {&op, hook, folder + "/../out.txt"};
    std::string report = run_in_child(folder, confined_with_worker_hook, &run);
    RunEnd end;
    size_t line = report.find('\n');
    end.reported = line != std::string::npos && line + 1 < report.size();
    if (end.reported) {
        long micros = 0;
        sscanf(report.c_str(), "%ld %ld", &micros, &end.worker_peak_kib);
        end.worker_seconds = static_cast<double>(micros) / 1e6;
        end.done = report[line + 1] == 'D';
        end.message = report.substr(line + 2);
    }
    end.out = read_until_closed(open(run.out_path.c_str(), O_RDONLY));
    return end;
}

// A file's content, mode, owner and times, to see that nothing changed.
std::string state_of(const std::string &path) {
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0) {
        return "missing";
    }
    Bytes content = read_file(path);
    char xattr[16];
    ssize_t has_xattr = getxattr(path.c_str(), "user.vesker", xattr, sizeof xattr);
    return std::string(content.begin(), content.end()) + " " + std::to_string(info.st_mode) + " " +
           std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " +
           std::to_string(info.st_mtim.tv_sec) + " " + std::to_string(has_xattr);
}

TEST_F(Sandbox, TakenOverWorkerTouchesNothingAndFindsNothing) {
    if (!filter_supported()) {
        GTEST_SKIP() << "this kernel has no system-call filter";
    }
    test_pid = getpid();
    signal(SIGUSR2, note_signal);
    inside = path("run");
    outside = path("outside");
    mkdir(inside.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    mkdir(path("run/sub").c_str(), 0755);
    Bytes hidden = random_bytes(5000, 7);
    write_file(path("run/sub/t.bin"), hidden);
    write_fixture(path("run/p.png"), Fixture::png_rgb, noisy_rgb(60, 50, 3));
    ASSERT_EQ(run_vesker({"sub/t.bin", "p.png"}, "\n", inside).status, 0);
    rename(path("run/p.vesker.png").c_str(), path("run/own-sub.png").c_str());
    remove(path("run/sub/t.bin").c_str());
    write_file(path("run/s.bin"), hidden);
    write_fixture(path("run/c.png"), Fixture::png_rgb, noisy_rgb(60, 50, 4));
    write_fixture(path("run/b.bmp"), Fixture::bmp24_bottom_up, noisy_rgb(60, 50, 5));
    const std::vector<std::string> inputs = {"b.bmp", "c.png", "own-sub.png",
                                             "p.png", "s.bin", "sub"};

    const Operation operations[] = {
        {"decode into a subfolder", {"own-sub.png"}, "sub/t.bin"},
        {"encode, PNG carrier", {"s.bin", "c.png"}, "c.vesker.png"},
        {"encode, BMP carrier", {"s.bin", "b.bmp"}, "b.vesker.png"},
    };
    for (const Operation &op : operations) {
        for (const Attempt &a : attempts) {
            write_text(inside + "/victim", "victim");
            write_text(outside + "/victim", "victim");
            chmod((outside + "/victim").c_str(), 0644);
            const std::string before_inside = state_of(inside + "/victim");
            const std::string before_outside = state_of(outside + "/victim");
            RunEnd end = run_confined_operation(op, inside, a.hook);
            SCOPED_TRACE(std::string(op.what) + ": " + a.what);
            // Refused: the worker ends and the run with it, on its error road; or harmless.
            EXPECT_TRUE(end.reported);
            EXPECT_TRUE(end.done || end.message == "could not load image") << end.message;
            EXPECT_EQ(end.out.find("INJECTED"), std::string::npos);
            EXPECT_EQ(state_of(inside + "/victim"), before_inside);
            EXPECT_EQ(state_of(outside + "/victim"), before_outside);
            EXPECT_EQ(list_dir(outside), std::vector<std::string>{"victim"});
            remove(path("run/" + op.made).c_str());
            remove((inside + "/victim").c_str());
            EXPECT_EQ(list_dir(inside), inputs);
            EXPECT_EQ(test_signalled, 0);
        }
        // The run that follows, untouched, gives the exact bytes.
        RunEnd end = run_confined_operation(op, inside, nullptr);
        EXPECT_TRUE(end.done) << op.what << ": " << end.message;
        if (op.args.size() == 1) {
            EXPECT_TRUE(read_file(path("run/" + op.made)) == hidden) << op.what;
        } else {
            mkdir(path("check").c_str(), 0755);
            RunResult d = run_vesker({"../run/" + op.made}, "\n", path("check"));
            EXPECT_EQ(d.status, 0) << op.what << d.out;
            EXPECT_TRUE(read_file(path("check/s.bin")) == hidden) << op.what;
            remove_tree(path("check"));
        }
        remove(path("run/" + op.made).c_str());
    }
    signal(SIGUSR2, SIG_DFL);
}

// Confines this process as the worker confines itself, its picture the file; false when
// a wall failed.
bool confine_as_worker(const std::string &file) {
    int picture = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int channel[2], pixels[2];
    if (picture < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0 ||
        pipe2(pixels, O_CLOEXEC) != 0) {
        return false;
    }
    prepare_worker_sandbox();
    note_worker_start();
    WorkerLimits limits = {20, 0};
    const WorkerDescriptors held = {channel[1], picture, pixels[1]};
    const WorkerDescriptors places = {worker_channel_fd, worker_picture_fd, worker_pixels_fd};
    return confine_worker(&held, &places, &limits, getppid());
}

// How a child that confined itself as the worker does ends after one call: the call's
// exit code when it returns, 128 + the signal when one kills it; 3 when confining failed.
int worker_ends_with(int (*call)(const std::string &outside_file), const std::string &file) {
    pid_t child = fork();
    if (child == 0) {
        _exit(confine_as_worker(file) ? call(file) : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// What the worker's filter does with one call: true when the call killed it.
bool kills_the_worker(void (*call)(const std::string &outside_file), const std::string &file) {
    static void (*tried)(const std::string &);
    tried = call;
    return worker_ends_with(
               [](const std::string &f) {
                   tried(f);
                   return 0;
               },
               file) == 128 + SIGSYS;
}

TEST_F(Sandbox, WorkerFilterTakesNoPathAtAll) {
    if (!filter_supported()) {
        GTEST_SKIP() << "this kernel has no system-call filter";
    }
    write_text(path("victim"), "victim");
    struct Call {
        const char *what;
        void (*call)(const std::string &file);
        bool kills;
    };
    const Call calls[] = {
        {"fstat of the picture",
         [](const std::string &) {
             struct stat info;
             syscall(SYS_fstat, worker_picture_fd, &info);
         },
         false},
        {"a read of the picture",
         [](const std::string &) {
             char c;
             ssize_t got = pread(worker_picture_fd, &c, 1, 0);
             (void)got;
         },
         false},
        {"newfstatat with an absolute path beside the picture",
         [](const std::string &file) {
             struct stat info;
             syscall(SYS_newfstatat, worker_picture_fd, file.c_str(), &info, 0);
         },
         true},
        {"statx",
         [](const std::string &file) {
             struct statx info;
             syscall(SYS_statx, AT_FDCWD, file.c_str(), 0, STATX_SIZE, &info);
         },
         true},
        {"access", [](const std::string &file) { syscall(SYS_access, file.c_str(), R_OK); }, true},
        {"readlink",
         [](const std::string &file) {
             char target[64];
             syscall(SYS_readlink, file.c_str(), target, sizeof target);
         },
         true},
        {"openat",
         [](const std::string &file) { syscall(SYS_openat, AT_FDCWD, file.c_str(), O_RDONLY); },
         true},
        {"chdir", [](const std::string &) { syscall(SYS_chdir, "/"); }, true},
        {"ioctl",
         [](const std::string &) {
             struct termios t;
             syscall(SYS_ioctl, 0, TCGETS, &t);
         },
         true},
        {"kill", [](const std::string &) { syscall(SYS_kill, getppid(), 0); }, true},
        {"a process", [](const std::string &) { syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }, true},
    };
    for (const Call &c : calls) {
        EXPECT_EQ(kills_the_worker(c.call, path("victim")), c.kills) << c.what;
    }
}

// ---- Walls that fail: the worker ends before it reads a byte.

int landlock_abi() {
    long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

struct Picture {
    Load load;
    bool carrier;
};

void load_picture_as(void *context) {
    Picture *p = static_cast<Picture *>(context);
    p->carrier ? load(&p->load) : load_for_decoding(&p->load);
}

// Says the reader does not take the picture (below).
void hand_to_library(int channel, int);

TEST_F(Sandbox, AWallThatFailsEndsTheWorkerBeforeItReads) {
    if (!filter_supported()) {
        GTEST_SKIP() << "this kernel has no system-call filter";
    }
    // The in-process reader's road and the library's.
    write_fixture(path("c.png"), Fixture::png_rgb, asymmetric_rgb(6, 5));
    write_fixture(path("c.bmp"), Fixture::bmp24_bottom_up, asymmetric_rgb(6, 5));
    struct Case {
        const char *what;
        WallFault fault;
        bool loads; // the wall is absent by the kernel's word: the run goes on
    };
    const Case cases[] = {
        {"every wall up", FAULT_NONE, true},
        {"a kernel without Landlock", FAULT_LANDLOCK_ENOSYS, true},
        {"Landlock's ruleset refused for want of a descriptor", FAULT_LANDLOCK_EMFILE, false},
        {"a filter with no place for the process's numbers", FAULT_SECCOMP_PROGRAM, false},
        {"the filter refused by the kernel", FAULT_SECCOMP_LOAD, false},
        {"a limit refused", FAULT_SETRLIMIT, false},
    };
    for (const Case &c : cases) {
        if (c.fault == FAULT_LANDLOCK_EMFILE && landlock_abi() == 0) {
            continue; // no ruleset is made on this kernel
        }
        // The worker's walls, and the library's worker's alone: the worker, its walls up,
        // hands the picture over, and the library's worker fails to raise one.
        for (bool by_library : {false, true}) {
            for (const char *name : {"c.png", "c.bmp"}) {
                for (bool carrier : {true, false}) {
                    SCOPED_TRACE(std::string(c.what) + ", " + name + (carrier ? ", carrier" : "") +
                                 (by_library ? ", the library's worker" : ""));
                    Picture p = {{path(name)}, carrier};
                    std::string message;
                    (by_library ? spare_wall_fault : wall_fault) = c.fault;
                    worker_answer_hook = by_library ? hand_to_library : nullptr;
                    bool failed = catches_fatal(load_picture_as, &p, &message, nullptr);
                    wall_fault = FAULT_NONE;
                    spare_wall_fault = FAULT_NONE;
                    worker_answer_hook = nullptr;
                    EXPECT_EQ(failed, !c.loads) << message;
                    if (failed) {
                        // The worker ended before it answered: nothing was parsed.
                        EXPECT_EQ(message, "could not load image");
                        EXPECT_EQ(picture_refusal(), REFUSED_GONE);
                    }
                }
            }
        }
    }
    // Without Landlock the filter still stands.
    wall_fault = FAULT_LANDLOCK_ENOSYS;
    bool killed = kills_the_worker(
        [](const std::string &file) { syscall(SYS_openat, AT_FDCWD, file.c_str(), O_RDONLY); },
        path("c.png"));
    wall_fault = FAULT_NONE;
    EXPECT_TRUE(killed);
}

TEST_F(Sandbox, WorkerIsInALandlockDomainOfItsOwn) {
    if (landlock_abi() == 0) {
        GTEST_SKIP() << "this kernel has no Landlock";
    }
    write_text(path("victim"), "victim");
    // The filter lets the open through: only Landlock stands in its way.
    worker_filter_lets_open = true;
    auto open_victim = [](const std::string &file) {
        close(worker_pixels_fd); // room below the worker's limit on descriptors
        int fd = open(file.c_str(), O_RDONLY);
        return fd >= 0 ? 0 : errno == EACCES ? 1 : 2;
    };
    EXPECT_EQ(worker_ends_with(open_victim, path("victim")), 1);
    // Without the domain the same open succeeds: the refusal was Landlock's.
    wall_fault = FAULT_LANDLOCK_ENOSYS;
    EXPECT_EQ(worker_ends_with(open_victim, path("victim")), 0);
    wall_fault = FAULT_NONE;
    worker_filter_lets_open = false;
}

// ---- A worker that stops: every wait on it has a deadline.

// Waits for ever without processor time, as a worker waiting on something that never
// comes, or stopped, does.
[[noreturn]] void wait_for_ever() {
    static int word = 0;
    for (;;) {
        syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
}

void fall_silent(int, int) {
    wait_for_ever();
}

// The flood's picture: rows of just over a mebibyte, so that each of decode's buffers
// asks for about one row more; its first row holds a payload of 100 MiB named "x".
const uint32_t flood_width = 349526;
const uint32_t flood_height = 420;
const uint32_t flood_answers = 380; // fewer rows than the payload needs
std::vector<uint8_t> flood_first_row;

void send_message(int fd, const WorkerMessage &m, size_t bytes);

// Answers the requests it will be sent, ahead and in order, without reading one: the
// monitor's requests pile up unread, then the worker waits for ever.
void flood_without_reading(int channel, int pixels) {
    WorkerMessage m = {};
    m.kind = WORKER_LAYOUT;
    m.layout = {flood_width, flood_height, 1, 3, IL_RGB, IL_UNSIGNED_BYTE, IL_ORIGIN_UPPER_LEFT};
    send_message(channel, m, sizeof m);
    static uint8_t zeros[1 << 16];
    const uint64_t row_bytes = uint64_t{flood_width} * 3;
    uint32_t sent = 0;
    for (uint32_t k = 0; k < flood_answers; k++) {
        WorkerMessage made = {};
        made.kind = WORKER_ROWS_MADE;
        made.rows = k + 2; // a row ahead of what is asked
        send_message(channel, made, sizeof made);
        for (; sent < made.rows; sent++) {
            const uint8_t *row = sent == 0 ? flood_first_row.data() : nullptr;
            for (uint64_t left = row_bytes; left > 0;) {
                size_t piece = std::min<uint64_t>(left, sizeof zeros);
                const uint8_t *from = row != nullptr ? row + (row_bytes - left) : zeros;
                ssize_t written = write(pixels, from, piece);
                if (written <= 0) {
                    wait_for_ever();
                }
                left -= static_cast<uint64_t>(written);
            }
        }
    }
    wait_for_ever();
}

TEST_F(Sandbox, AWorkerThatStopsReadingOrFallsSilentIsEnded) {
    // The payload's lengths and name in the low bits of the first row, least significant
    // pair first.
    flood_first_row.assign(uint64_t{flood_width} * 3, 0);
    const uint32_t file_length = 100u << 20;
    uint8_t head[9] = {static_cast<uint8_t>(file_length),
                       static_cast<uint8_t>(file_length >> 8),
                       static_cast<uint8_t>(file_length >> 16),
                       static_cast<uint8_t>(file_length >> 24),
                       1,
                       0,
                       0,
                       0,
                       'x'};
    for (size_t i = 0; i < sizeof head; i++) {
        for (int pair = 0; pair < 4; pair++) {
            flood_first_row[i * 4 + static_cast<size_t>(pair)] = (head[i] >> (2 * pair)) & 3;
        }
    }
    mkdir(path("run").c_str(), 0755);
    // Files large enough for the layouts: the worker's time budget grows with them.
    write_file(path("run/flood.png"), Bytes(64 << 10, 0));
    write_file(path("run/quiet.png"), Bytes(1 << 20, 0));
    struct Case {
        const char *what;
        void (*answer)(int channel, int pixels);
        const char *picture;
    };
    const Case cases[] = {
        {"a worker that stops reading its requests", flood_without_reading, "flood.png"},
        {"a worker that falls silent on a 1 MiB picture", fall_silent, "quiet.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        worker_answer_hook = c.answer;
        Operation op = {"decode", {c.picture}, ""};
        auto start = std::chrono::steady_clock::now();
        RunEnd end = run_confined_operation(op, path("run"), nullptr);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        worker_answer_hook = nullptr;
        EXPECT_TRUE(end.reported);
        EXPECT_EQ(end.message, "could not load image");
        // The decoded bytes' temporary file went with the run.
        EXPECT_EQ(list_dir(path("run")), (std::vector<std::string>{"flood.png", "quiet.png"}));
        // Ended for its silence, long before its processor budget (which a worker that
        // waits never spends) could end it.
        struct stat info = {};
        stat((path("run/") + c.picture).c_str(), &info);
        double budget =
            static_cast<double>(worker_ceiling(static_cast<uint64_t>(info.st_size)).seconds);
        EXPECT_LT(seconds, budget / 2) << "ended after " << seconds << " s";
        printf("%s: ended after %.1f s (processor budget %.0f s)\n", c.what, seconds, budget);
    }
}

// ---- A worker that lies: what the monitor takes of its answers.

// What the hostile worker answers: a layout (or a message of another kind or size),
// then, asked for rows, a count of rows made.
struct Answer {
    const char *what;
    WorkerMessage first;
    size_t first_bytes;        // sent of the first message
    bool stall_before;         // spin before anything is sent
    bool stall_after;          // spin once the first message is sent
    uint32_t rows_made;        // the answer to the first request
    WorkerRefusal refused;     // why the monitor must refuse it
    bool decode_takes = false; // a layout a picture to decode may have, not a carrier
    int64_t data_bytes = -1;   // sent down the pipe after the rows' count, then the worker
                               // ends; -1: what they hold
};
const Answer *answer;

// Says the reader does not take the picture, as a worker may at any moment.
void hand_to_library(int channel, int) {
    WorkerMessage m = {};
    m.kind = WORKER_LIBRARY;
    send_message(channel, m, sizeof m);
}

void send_message(int fd, const WorkerMessage &m, size_t bytes) {
    uint8_t buffer[sizeof m + 16] = {};
    memcpy(buffer, &m, sizeof m);
    ssize_t sent = send(fd, buffer, bytes, MSG_NOSIGNAL);
    (void)sent;
}

void answer_as_told(int channel, int pixels) {
    if (answer->stall_before) {
        spin();
    }
    send_message(channel, answer->first, answer->first_bytes);
    if (answer->stall_after) {
        spin();
    }
    WorkerMessage ask;
    while (recv(channel, &ask, sizeof ask, 0) == sizeof ask) {
        WorkerMessage made = {};
        made.kind = WORKER_ROWS_MADE;
        made.rows = answer->rows_made;
        send_message(channel, made, sizeof made);
        const PictureLayout &l = answer->first.layout;
        int64_t bytes = answer->data_bytes >= 0 ? answer->data_bytes
                                                : int64_t{l.width} * l.channels * answer->rows_made;
        static uint8_t zeros[1 << 16];
        for (int64_t left = bytes; left > 0;) {
            ssize_t sent = write(pixels, zeros, std::min<int64_t>(left, sizeof zeros));
            if (sent <= 0) {
                return;
            }
            left -= sent;
        }
        if (answer->data_bytes >= 0) {
            return;
        }
    }
}

WorkerMessage layout(uint32_t width, uint32_t height, uint32_t channels, ILenum format,
                     ILenum type) {
    WorkerMessage m = {};
    m.kind = WORKER_LAYOUT;
    m.layout = {width, height, 1, channels, format, type, IL_ORIGIN_UPPER_LEFT};
    return m;
}

TEST_F(Sandbox, HostileAnswersAreRefusedWhole) {
    write_fixture(path("c.bmp"), Fixture::bmp24_bottom_up, asymmetric_rgb(6, 5));
    const WorkerMessage rgb = layout(6, 5, 3, IL_RGB, IL_UNSIGNED_BYTE);
    WorkerMessage deep = rgb;
    deep.layout.depth = 2;
    WorkerMessage wrapping = layout(60000, 60000, 3, IL_RGB, IL_UNSIGNED_BYTE);
    wrapping.layout.depth = 60000;
    WorkerMessage origin = rgb;
    origin.layout.origin = 0x1234;
    WorkerMessage bottom_up = rgb;
    bottom_up.layout.origin = IL_ORIGIN_LOWER_LEFT;
    WorkerMessage rows_first = {};
    rows_first.kind = WORKER_ROWS_MADE;
    rows_first.rows = 5;
    WorkerMessage other_kind = rgb;
    other_kind.kind = 99;
    const size_t whole = sizeof(WorkerMessage);
    const Answer cases[] = {
        {"lying channels", layout(67, 67, 1, IL_RGBA, IL_UNSIGNED_BYTE), whole, false, false, 67,
         REFUSED_LAYOUT},
        {"float with one channel", layout(67, 67, 1, IL_RGB, IL_FLOAT), whole, false, false, 67,
         REFUSED_LAYOUT},
        {"unknown type", layout(6, 5, 3, IL_RGB, 0x1234), whole, false, false, 5, REFUSED_LAYOUT},
        {"unknown format", layout(6, 5, 3, 0x1234, IL_UNSIGNED_BYTE), whole, false, false, 5,
         REFUSED_LAYOUT},
        {"depth above 1", deep, whole, false, false, 5, REFUSED_LAYOUT},
        {"wrapping depth", wrapping, whole, false, false, 60000, REFUSED_LAYOUT},
        {"unknown origin", origin, whole, false, false, 5, REFUSED_LAYOUT},
        {"no width", layout(0, 5, 3, IL_RGB, IL_UNSIGNED_BYTE), whole, false, false, 5,
         REFUSED_LAYOUT},
        {"size of 2 GiB", layout(32768, 32768, 3, IL_RGB, IL_UNSIGNED_BYTE), whole, false, false,
         32768, REFUSED_LAYOUT},
        // The file holds 146 bytes: no loader makes 12 MB of them.
        {"more pixels than the file can make", layout(2000, 2000, 3, IL_RGB, IL_UNSIGNED_BYTE),
         whole, false, false, 2000, REFUSED_LAYOUT},
        {"a short message", rgb, whole - 1, false, false, 5, REFUSED_SIZE},
        {"a long message", rgb, whole + 8, false, false, 5, REFUSED_SIZE},
        {"rows before the layout", rows_first, whole, false, false, 5, REFUSED_KIND},
        {"a message of no kind", other_kind, whole, false, false, 5, REFUSED_KIND},
        {"fewer rows than asked", rgb, whole, false, false, 4, REFUSED_ROW_COUNT},
        {"rows past the height", rgb, whole, false, false, 6, REFUSED_ROW_COUNT},
        // A worker that spins spends its processor limit first: the kernel ends it, and the
        // channel with it.
        {"nothing at all", rgb, whole, true, false, 5, REFUSED_GONE},
        {"a stall after the layout", rgb, whole, false, true, 5, REFUSED_GONE},
        {"a carrier that is not 8-bit RGB", layout(6, 5, 4, IL_RGBA, IL_UNSIGNED_BYTE), whole,
         false, false, 5, REFUSED_CARRIER, true},
        {"a carrier with its bottom row first", bottom_up, whole, false, false, 5, REFUSED_CARRIER,
         true},
        {"fewer bytes than the rows hold", rgb, whole, false, false, 5, REFUSED_SHORT_ROWS, false,
         89},
        {"no bytes for the rows", rgb, whole, false, false, 5, REFUSED_SHORT_ROWS, false, 0},
    };
    Load l = {path("c.bmp")};
    // Told by the worker that its reader does not take the picture, the library's worker
    // answers: its answers go through the same checks.
    for (bool by_library : {false, true})
        for (bool carrier : {true, false}) {
            for (const Answer &c : cases) {
                SCOPED_TRACE(std::string(c.what) + (carrier ? ", carrier" : ", decode") +
                             (by_library ? ", from the library's worker" : ""));
                answer = &c;
                worker_answer_hook = by_library ? hand_to_library : answer_as_told;
                spare_answer_hook = by_library ? answer_as_told : nullptr;
                std::string message, shown;
                bool failed =
                    catches_fatal(carrier ? load : load_for_decoding, &l, &message, &shown);
                if (!carrier && c.decode_takes) {
                    EXPECT_FALSE(failed);
                    continue;
                }
                ASSERT_TRUE(failed);
                // One line for the user, whatever the reason; the reason is the one this case
                // must be refused for, not a later check's.
                EXPECT_EQ(message + "|" + shown, "could not load image|" + path("c.bmp"));
                EXPECT_EQ(picture_refusal(), c.refused);
                EXPECT_EQ(list_dir(dir), std::vector<std::string>{"c.bmp"});
            }
        }
    // The same road takes an honest answer.
    Answer honest = {"honest", rgb, whole, false, false, 5, REFUSED_NONE};
    answer = &honest;
    EXPECT_FALSE(catches_fatal(load_for_decoding, &l, nullptr, nullptr));
    EXPECT_EQ(picture_cursor().row_bytes, 6u * 3);
    EXPECT_EQ(picture_colour_bytes(), 90u);
}

// ---- The library's worker taking the worker's place.

// Rows the worker answers with zeros before it hands the picture to the library.
uint32_t rows_before_handing = 0;

// Answers the layout given, then the first request with zeros up to rows_before_handing,
// then hands the picture to the library.
void answer_then_hand_over(int channel, int pixels) {
    send_message(channel, answer->first, sizeof answer->first);
    WorkerMessage ask;
    if (recv(channel, &ask, sizeof ask, 0) != sizeof ask) {
        return;
    }
    WorkerMessage made = {};
    made.kind = WORKER_ROWS_MADE;
    made.rows = rows_before_handing;
    send_message(channel, made, sizeof made);
    std::vector<uint8_t> zeros(size_t{answer->first.layout.width} * 3 * rows_before_handing);
    if (write(pixels, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size()) ||
        recv(channel, &ask, sizeof ask, 0) != sizeof ask) {
        return;
    }
    hand_to_library(channel, pixels);
}

// The picture for decoding, its first rows_before_handing rows asked for first, then all.
void load_in_two_asks(void *context) {
    const char *path = static_cast<Load *>(context)->path.c_str();
    open_image_rows(path);
    walk_will_reach(UINT64_MAX);
    ready_colour_bytes(uint64_t{rows_before_handing} * answer->first.layout.width * 3);
    ready_colour_bytes(UINT64_MAX);
}

TEST_F(Sandbox, TheLibrarysWorkerAnswersFromTheRowsTaken) {
    // A picture the reader reads: the worker says otherwise after 10 rows (of zeros),
    // and the library's load gives the rest, from there on.
    Rgb pixels = asymmetric_rgb(6, 40);
    write_fixture(path("c.png"), Fixture::png_rgb, pixels);
    Answer honest = {"honest",
                     layout(6, 40, 3, IL_RGB, IL_UNSIGNED_BYTE),
                     sizeof(WorkerMessage),
                     false,
                     false,
                     0,
                     REFUSED_NONE};
    answer = &honest;
    rows_before_handing = 10;
    worker_answer_hook = answer_then_hand_over;
    Load png = {path("c.png")};
    std::string message;
    ASSERT_FALSE(catches_fatal(load_in_two_asks, &png, &message, nullptr)) << message;
    PixelCursor cursor = picture_cursor();
    const uint8_t *rows = cursor.row;
    size_t row_bytes = 6 * 3;
    EXPECT_EQ(Bytes(rows, rows + 10 * row_bytes), Bytes(10 * row_bytes, 0));
    EXPECT_EQ(Bytes(rows + 10 * row_bytes, rows + 40 * row_bytes),
              Bytes(pixels.pixels.begin() + 10 * row_bytes, pixels.pixels.end()));

    // Its layout must be the one taken: a bottom-up picture's rows, which the worker said
    // were top row first, are refused.
    write_fixture(path("c.bmp"), Fixture::bmp24_bottom_up, asymmetric_rgb(6, 40));
    Load bmp = {path("c.bmp")};
    EXPECT_TRUE(catches_fatal(load_in_two_asks, &bmp, &message, nullptr));
    EXPECT_EQ(message, "could not load image");
    EXPECT_EQ(picture_refusal(), REFUSED_LAYOUT);

    // Nor does it hand the picture on again.
    worker_answer_hook = hand_to_library;
    spare_answer_hook = hand_to_library;
    EXPECT_TRUE(catches_fatal(load_for_decoding, &png, &message, nullptr));
    EXPECT_EQ(picture_refusal(), REFUSED_KIND);
}

// A worker that answers the first bands of a carrier honestly and lies in the third.
struct BandLie {
    const char *what;
    int32_t rows_past; // rows answered past the band asked for (negative: short of it)
    int64_t bytes;     // sent down the pipe for the lying band; -1: what its rows hold
    uint32_t kind;
    WorkerRefusal refused;
};
const BandLie *band_lie;
int lying_band = 2; // -1: honest to the end
const uint32_t lying_width = 1000, lying_height = 10000;

void lie_in_third_band(int channel, int pixels) {
    WorkerMessage m = layout(lying_width, lying_height, 3, IL_RGB, IL_UNSIGNED_BYTE);
    send_message(channel, m, sizeof m);
    static uint8_t zeros[1 << 16];
    uint32_t sent = 0;
    WorkerMessage ask;
    for (int band = 0; recv(channel, &ask, sizeof ask, 0) == sizeof ask; band++) {
        bool lie = band == lying_band;
        WorkerMessage made = {};
        made.kind = lie ? band_lie->kind : WORKER_ROWS_MADE;
        made.rows = lie ? static_cast<uint32_t>(int64_t{ask.rows} + band_lie->rows_past) : ask.rows;
        send_message(channel, made, sizeof made);
        int64_t bytes = lie && band_lie->bytes >= 0 ? band_lie->bytes
                                                    : int64_t{made.rows - sent} * lying_width * 3;
        for (int64_t left = bytes; left > 0;) {
            ssize_t put = write(pixels, zeros, std::min<int64_t>(left, sizeof zeros));
            if (put <= 0) {
                return;
            }
            left -= put;
        }
        if (lie) {
            return;
        }
        sent = made.rows;
    }
}

TEST_F(Sandbox, AWorkerThatLiesInALaterBandIsRefused) {
    // Zeros compress well: a small file the worker's layout may well be of.
    Rgb blank;
    blank.width = lying_width;
    blank.height = lying_height;
    blank.pixels.assign(uint64_t{lying_width} * lying_height * 3, 0);
    write_fixture(path("c.png"), Fixture::png_rgb, blank);
    const BandLie lies[] = {
        {"rows past the band asked for", 1, -1, WORKER_ROWS_MADE, REFUSED_ROW_COUNT},
        {"rows short of the band", -1, -1, WORKER_ROWS_MADE, REFUSED_ROW_COUNT},
        {"the band's bytes cut short", 0, 1000, WORKER_ROWS_MADE, REFUSED_SHORT_ROWS},
        {"a layout in place of the band", 0, 0, WORKER_LAYOUT, REFUSED_KIND},
    };
    Load l = {path("c.png")};
    stream_writer_threads = 4; // bands of 4 blocks of 698 rows, whatever the machine
    for (const BandLie &lie : lies) {
        SCOPED_TRACE(lie.what);
        band_lie = &lie;
        worker_answer_hook = lie_in_third_band;
        std::string message, shown;
        ASSERT_TRUE(catches_fatal(load, &l, &message, &shown));
        EXPECT_EQ(message + "|" + shown, "could not load image|" + path("c.png"));
        EXPECT_EQ(picture_refusal(), lie.refused);
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{"c.png"}); // no half-made picture
    }
    // The same worker, honest to the end, makes the picture.
    lying_band = -1;
    EXPECT_FALSE(catches_fatal(load, &l, nullptr, nullptr));
    lying_band = 2;
    stream_writer_threads = 0;
    EXPECT_TRUE(file_exists(path("c.png.out.png")));
}

// ---- What a small file may cost, whatever the worker does.

void hog() {
    const size_t block = size_t{64} << 20;
    for (void *p = malloc(block); p != nullptr; p = malloc(block)) {
        memset(p, 1, block);
    }
    spin();
}

Bytes be16(uint32_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
Bytes le16(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
void append(Bytes &to, const Bytes &more) {
    to.insert(to.end(), more.begin(), more.end());
}

// A progressive, arithmetic-coded JPEG of 122 bytes declaring 26754 x 26754.
Bytes arithmetic_jpeg() {
    Bytes j = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    append(j, Bytes(64, 1));
    append(j, {0xFF, 0xCA, 0x00, 0x11, 0x08});
    append(j, be16(26754));
    append(j, be16(26754));
    append(j, {0x03, 0x01, 0x11, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00});
    append(j, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00});
    append(j, Bytes(122 - j.size() - 2, 0));
    append(j, {0xFF, 0xD9});
    return j;
}

// A BMP header declaring 26754 x 26754 with JPEG compression.
Bytes jpeg_bmp() {
    Bytes b = {'B', 'M'};
    append(b, le32(100));
    append(b, le32(0));
    append(b, le32(54));
    append(b, le32(40));
    append(b, le32(26754));
    append(b, le32(26754));
    append(b, le16(1));
    append(b, le16(24));
    append(b, le32(4)); // BI_JPEG
    append(b, le32(46));
    append(b, Bytes(16, 0));
    append(b, Bytes(46, 0xAB));
    return b;
}

// A TGA header of type 0 (no image data) declaring 26754 x 26754.
Bytes empty_tga() {
    Bytes t = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    append(t, le16(26754));
    append(t, le16(26754));
    append(t, {24, 0});
    append(t, Bytes(11, 0));
    return t;
}

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

TEST_F(Sandbox, SmallFilesCostLittleWhateverTheWorkerDoes) {
#if defined(VESKER_SANITIZED)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
    mkdir(path("run").c_str(), 0755);
    write_fixture(path("tiny.png"), Fixture::png_rgb, asymmetric_rgb(6, 5));
    write_file(path("run/s.bin"), random_bytes(100, 1));
    struct Small {
        const char *name;
        Bytes bytes;
    };
    const Small files[] = {
        {"arithmetic.jpg", arithmetic_jpeg()},
        {"ascii.ppm", text("P3\n26754 26754\n255\n1 2 3 4 5 6\n")},
        {"jpeg.bmp", jpeg_bmp()},
        {"type0.tga", empty_tga()},
        {"header-not-read.tif", Bytes(100, 0)},
        {"tiny.png", read_file(path("tiny.png"))},
    };
    for (const Small &f : files) {
        const Bytes &bytes = f.bytes;
        ASSERT_LT(bytes.size(), 4096u) << f.name;
        write_file(path("run/") + f.name, bytes);
        for (void (*hook)() : {hog, static_cast<void (*)()>(nullptr)}) {
            SCOPED_TRACE(std::string(f.name) + (hook != nullptr ? ", hostile worker" : ""));
            Operation op = {"encode", {"s.bin", f.name}, ""};
            RunEnd end = run_confined_operation(op, path("run"), hook);
            EXPECT_TRUE(end.reported);
            EXPECT_LT(end.worker_seconds, 5.0);
            EXPECT_LT(end.worker_peak_kib, 1L << 20);
            if (hook != nullptr) {
                EXPECT_EQ(end.message, "could not load image");
            }
        }
        remove((path("run/") + f.name).c_str());
    }
}

// ---- What the worker holds.

// The password as the test holds it: never in the clear, so that a copy of the test's own
// memory (the child is one) shows only what the tool keeps.
const uint8_t veil = 0x5A;
std::vector<uint8_t> veiled_password;

// True when the process's readable memory holds the veiled bytes in the clear: its
// regions as its maps list them, read through process_vm_readv.
bool memory_holds(int pid, const std::vector<uint8_t> &veiled) {
    FILE *maps = fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
    char line[512];
    static std::vector<uint8_t> piece(1 << 20); // wiped after each search
    const size_t n = veiled.size();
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
            const int first = veiled[0] ^ veil;
            for (const uint8_t *hit = static_cast<const uint8_t *>(memchr(bytes, first, size));
                 hit != nullptr && !found && size - static_cast<size_t>(hit - bytes) >= n;
                 hit = static_cast<const uint8_t *>(
                     memchr(hit + 1, first, size - static_cast<size_t>(hit + 1 - bytes)))) {
                size_t k = 1;
                while (k < n && (hit[k] ^ veil) == veiled[k]) {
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

bool memory_holds_password(int pid) {
    return memory_holds(pid, veiled_password);
}

// The file to hide as the test holds it: veiled too.
std::vector<uint8_t> veiled_file;

// What the watcher saw of the locked-down worker.
struct Seen {
    bool child = false;
    bool password = true;
    bool hidden_file = true;
    std::vector<std::string> descriptors; // what 0 to 2 are, then the count of the others
    std::string capabilities, bounding, ambient, no_new_privs;
    // The library's worker, waiting: what it holds, its descriptors above 2.
    bool spare_password = true;
    bool spare_hidden_file = true;
    std::vector<std::string> spare_descriptors; // as descriptors
    char children[64] = ""; // this process's children list, named before the watch
    std::atomic<bool> looking{false};
};

// Finds the worker, waits until it has its own filter, looks at it and ends it.
void watch_child(Seen *seen) {
    int self = getpid();
    // Until the worker is found nothing here allocates: the fork copies the allocator's
    // locks as this thread holds them, and the worker would wait on one for ever.
    seen->looking = true;
    int child = 0;
    for (int i = 0; i < 300000 && child == 0; i++) {
        char list[32];
        int fd = open(seen->children, O_RDONLY | O_CLOEXEC);
        ssize_t got = fd >= 0 ? read(fd, list, sizeof list) : -1;
        if (fd >= 0) {
            close(fd);
        }
        for (ssize_t k = 0; k < got && list[k] >= '0' && list[k] <= '9'; k++) {
            child = child * 10 + (list[k] - '0');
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
    seen->hidden_file = !veiled_file.empty() && memory_holds(child, veiled_file);
    std::string fds = "/proc/" + std::to_string(child) + "/fd/";
    int others = 0;
    for (int fd = 0; fd < 64; fd++) {
        char target[256] = "";
        ssize_t length = readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (fd < 3) {
            seen->descriptors.push_back(length > 0 ? std::string(target, size_t(length)) : "");
        } else if (length > 0) {
            others++;
        }
    }
    seen->descriptors.push_back(std::to_string(others));
    // Searched whole only when it was still there at the end.
    seen->child = status_field(child, "State").compare(0, 1, "T") == 0;
    // The library's worker, forked after it, waits unconfined: once it holds its three
    // descriptors alone (its first steps, after it forgot the password), it holds
    // nothing of the run's either.
    int spare = 0;
    if (FILE *f = fopen(seen->children, "r")) {
        int first = 0;
        if (fscanf(f, "%d %d", &first, &spare) != 2) {
            spare = 0;
        }
        fclose(f);
    }
    std::string spare_fds = "/proc/" + std::to_string(spare) + "/fd/";
    for (int i = 0; i < 20000 && spare > 0; i++) {
        seen->spare_descriptors.clear();
        int spare_others = 0;
        for (int fd = 0; fd < 64; fd++) {
            char target[256] = "";
            ssize_t length =
                readlink((spare_fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
            if (fd < 3) {
                seen->spare_descriptors.push_back(length > 0 ? std::string(target, size_t(length))
                                                             : "");
            } else if (length > 0) {
                spare_others++;
            }
        }
        seen->spare_descriptors.push_back(std::to_string(spare_others));
        if (spare_others <= 4) {
            break;
        }
        usleep(100);
    }
    if (spare > 0) {
        kill(spare, SIGSTOP);
        seen->spare_password = memory_holds_password(spare);
        seen->spare_hidden_file = memory_holds(spare, veiled_file);
    }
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

TEST_F(Sandbox, WorkerHoldsNoPasswordNoFileToHideAndNoCapability) {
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
    // The search finds the password where it is: in this process, the monitor.
    ASSERT_TRUE(memory_holds_password(getpid()));
    // The file to hide, written from its veiled form a byte at a time (a stream's buffer
    // would keep it in the clear in this process, which the worker is a copy of).
    veiled_file = random_bytes(64, 11);
    int out = open(path("s.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint8_t v : veiled_file) {
        uint8_t clear = v ^ veil;
        ASSERT_EQ(write(out, &clear, 1), 1);
    }
    close(out);

    // A type whose header is not read: the worker's time follows the file's size, room
    // for a slow look on a busy machine (the deadline ends the worker, stopped or not,
    // once that time is up). The hook runs before a byte is read, so the size costs
    // nothing else.
    write_file(path("c.tif"), Bytes(12 << 20, 0));
    worker_confined_hook = spin; // until the watcher has looked
    Seen seen;
    snprintf(seen.children, sizeof seen.children, "/proc/%d/task/%d/children", getpid(), getpid());
    std::thread watcher(watch_child, &seen);
    while (!seen.looking) {
        sched_yield();
    }
    struct Encode {
        std::string input, carrier, output;
    } e = {path("s.bin"), path("c.tif"), path("c.vesker.png")};
    std::string message;
    EXPECT_TRUE(catches_fatal(
        [](void *context) {
            Encode *c = static_cast<Encode *>(context);
            encode_file(c->input.c_str(), c->carrier.c_str(), password, c->output.c_str());
        },
        &e, &message, nullptr));
    watcher.join();
    ASSERT_TRUE(seen.child);
    EXPECT_FALSE(seen.password);
    EXPECT_FALSE(seen.hidden_file);
    EXPECT_EQ(seen.descriptors,
              (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null", "3"}));
    EXPECT_EQ(seen.no_new_privs, "1");
    EXPECT_EQ(seen.capabilities, "00000000000000000000000000000000");
    // The bounding set shrinks only with CAP_SETPCAP, which a user's run has not: it then
    // bounds what a program started later could gain, and the worker starts none.
    bool may_shrink_bounding = std::stoull(status_field(getpid(), "CapEff"), nullptr, 16) >> 8 & 1;
    if (may_shrink_bounding) {
        EXPECT_EQ(seen.bounding, "0000000000000000");
    }
    EXPECT_EQ(seen.ambient, "0000000000000000");
    EXPECT_FALSE(seen.spare_password);
    EXPECT_FALSE(seen.spare_hidden_file);
    // Its three, and the /dev/null it put on 0 to 2.
    EXPECT_EQ(seen.spare_descriptors,
              (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null", "4"}));

    // The run goes on with the password: a picture loads and the password is intact.
    worker_confined_hook = nullptr;
    veiled_file.clear();
    write_fixture(path("c.bmp"), Fixture::bmp24_bottom_up, asymmetric_rgb(6, 5));
    Load l = {path("c.bmp")};
    EXPECT_FALSE(catches_fatal(load, &l, nullptr, nullptr));
    EXPECT_TRUE(memory_holds_password(getpid()));
    forget_password();
    password = nullptr;
    EXPECT_FALSE(memory_holds_password(getpid()));
}

} // namespace

namespace {

// ---- What the monitor reads of a picture: nothing.

// Whether a call of a worker's trace reads descriptor 4, where the worker holds the
// picture, and not a file the same process opened there itself (the image library's, as
// the loader maps it before the walls); opened keeps the process's own descriptors.
bool reads_place_of_picture(std::set<std::string> *opened, const std::string &call) {
    size_t equals = call.rfind(" = ");
    if (call.rfind("openat(", 0) == 0 && equals != std::string::npos) {
        opened->insert(call.substr(equals + 3, call.find(' ', equals + 3) - equals - 3));
    } else if (call.rfind("close(", 0) == 0) {
        opened->erase(call.substr(6, call.find(')') - 6));
    }
    return (call.rfind("pread64(4,", 0) == 0 || call.rfind("read(4,", 0) == 0) &&
           opened->count("4") == 0;
}

// Whether the system-call trace of a run shows the monitor (the first process) reading
// the picture at path between its open and its close; worker_read is set when another
// process of the run read the descriptor the worker holds it at.
bool monitor_reads_picture(const std::string &trace, const std::string &path, bool *worker_read) {
    std::map<int, std::set<std::string>> opened; // by process, before the worker's placing
    std::istringstream lines(trace);
    std::string line;
    int monitor = 0;
    std::string picture; // the monitor's descriptor while it holds the picture
    bool read = false;
    *worker_read = false;
    while (std::getline(lines, line)) {
        int pid = atoi(line.c_str());
        std::string call = line.substr(line.find(' ') + 1);
        call.erase(0, call.find_first_not_of(' '));
        if (monitor == 0) {
            monitor = pid;
        }
        if (pid != monitor) {
            *worker_read = *worker_read || reads_place_of_picture(&opened[pid], call);
            continue;
        }
        if (call.rfind("openat(", 0) == 0 && call.find("\"" + path + "\"") != std::string::npos) {
            picture = call.substr(call.rfind('=') + 2);
        } else if (!picture.empty() && call.rfind("close(" + picture + ")", 0) == 0) {
            picture.clear();
        } else if (!picture.empty()) {
            for (const char *reading : {"read(", "pread64(", "readv(", "preadv(", "preadv2("}) {
                read = read || call.rfind(std::string(reading) + picture + ",", 0) == 0;
            }
            read = read || (call.rfind("mmap(", 0) == 0 &&
                            call.find(", " + picture + ", ") != std::string::npos);
        }
    }
    return read;
}

// What a system-call trace of a run (strace -f) shows of the walls: for the monitor (the
// first process) and the worker (the one that reads the picture at descriptor 4), whether
// Landlock's restriction and a system-call filter came up, returning 0, before the
// picture's first read, and the first wall call of either that failed before then.
struct WallsSeen {
    bool monitor_landlock = false, monitor_filter = false;
    bool worker_landlock = false, worker_filter = false;
    bool read = false;
    std::string failed;
};

WallsSeen walls_before_first_read(const std::string &trace) {
    struct Call {
        std::string pid, text; // the call as it began: name and arguments
    };
    std::vector<std::pair<Call, long>> done; // in the order they ended, with their results
    std::map<std::string, std::string> pending;
    std::map<std::string, std::set<std::string>> opened; // by process, as above
    std::string monitor, worker;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        std::string pid = line.substr(0, line.find(' '));
        std::string call = line.substr(line.find(' ') + 1);
        call.erase(0, call.find_first_not_of(' '));
        monitor = monitor.empty() ? pid : monitor;
        size_t unfinished = call.find(" <unfinished ...>");
        if (unfinished != std::string::npos) {
            pending[pid] = call.substr(0, unfinished);
            continue;
        }
        if (call.rfind("<... ", 0) == 0) {
            call = pending[pid] + call.substr(call.find(">") + 1);
        }
        size_t equals = call.rfind(" = ");
        if (equals == std::string::npos) {
            continue;
        }
        long result = strtol(call.c_str() + equals + 3, nullptr, 10);
        if (worker.empty() && pid != monitor && reads_place_of_picture(&opened[pid], call)) {
            worker = pid;
            break;
        }
        done.push_back({{pid, call}, result});
    }
    WallsSeen seen;
    seen.read = !worker.empty();
    for (const auto &[c, result] : done) {
        if (c.pid != monitor && c.pid != worker) {
            continue;
        }
        bool wall = false;
        for (const char *name : {"landlock_", "seccomp(", "prctl(", "prlimit64("}) {
            wall = wall || c.text.rfind(name, 0) == 0;
        }
        if (!wall) {
            continue;
        }
        bool mine = c.pid == monitor;
        // Queries are not walls: probes of the kernel's filters (made with no filter, they
        // fail by design), the bounding set's end (the walk over it stops at the first
        // number the kernel does not know), reads of limits, Landlock's version. A
        // ruleset answers with its descriptor.
        bool query =
            (c.text.rfind("seccomp(", 0) == 0 &&
             (c.text.find("NULL") != std::string::npos ||
              c.text.find("SET_MODE_FILTER") == std::string::npos)) ||
            c.text.find("PR_CAPBSET_READ") != std::string::npos ||
            (c.text.find("PR_CAPBSET_DROP") != std::string::npos &&
             c.text.find("EINVAL") != std::string::npos) ||
            c.text.find("PR_GET_") != std::string::npos ||
            c.text.find("LANDLOCK_CREATE_RULESET_VERSION") != std::string::npos ||
            (c.text.rfind("prlimit64(", 0) == 0 && c.text.find(", NULL, {") != std::string::npos);
        if (query || (c.text.rfind("landlock_create_ruleset(", 0) == 0 && result > 0)) {
            continue;
        }
        if (result != 0 && seen.failed.empty()) {
            seen.failed = c.pid + " " + c.text;
        }
        if (result == 0 && c.text.rfind("landlock_restrict_self(", 0) == 0) {
            (mine ? seen.monitor_landlock : seen.worker_landlock) = true;
        }
        if (result == 0 && c.text.rfind("seccomp(SECCOMP_SET_MODE_FILTER", 0) == 0) {
            (mine ? seen.monitor_filter : seen.worker_filter) = true;
        }
    }
    return seen;
}

TEST_F(Sandbox, MonitorReadsNoByteOfThePicture) {
    std::string strace;
    for (const char *place : {"/usr/bin/strace", "/bin/strace"}) {
        strace = strace.empty() && access(place, X_OK) == 0 ? place : strace;
    }
    if (strace.empty()) {
        GTEST_SKIP() << "strace is not installed";
    }
    write_file(path("s.bin"), random_bytes(3000, 1));
    write_fixture(path("c.png"), Fixture::png_rgb, noisy_rgb(40, 30, 2));
    write_fixture(path("b.bmp"), Fixture::bmp24_bottom_up, noisy_rgb(40, 30, 3));
    ASSERT_EQ(run_vesker({"s.bin", "c.png"}, "\n", dir).status, 0);
    rename(path("c.vesker.png").c_str(), path("own.png").c_str());
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string picture;
    };
    const Case cases[] = {
        {"encode, PNG carrier", {"s.bin", "c.png"}, "c.png"},
        {"encode, BMP carrier", {"s.bin", "b.bmp"}, "b.bmp"},
        {"decode, the tool's PNG", {"own.png"}, "own.png"},
        {"decode, a BMP", {"b.bmp"}, "b.bmp"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-f",
                                         "-qq",
                                         "-e",
                                         "signal=none",
                                         "-e",
                                         "trace=openat,close,read,pread64,readv,preadv,"
                                         "preadv2,mmap,landlock_create_ruleset,"
                                         "landlock_restrict_self,seccomp,prctl,prlimit64",
                                         "-o",
                                         path("trace.txt"),
                                         vesker_binary()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(strace, args, "\n", dir);
        std::string trace;
        Bytes bytes = read_file(path("trace.txt"));
        trace.assign(bytes.begin(), bytes.end());
        bool worker_read = false;
        EXPECT_FALSE(monitor_reads_picture(trace, c.picture, &worker_read)) << c.what;
        EXPECT_TRUE(worker_read) << c.what << ": the trace shows no worker reading it";
        EXPECT_NE(trace.find("\"" + c.picture + "\""), std::string::npos) << c.what << r.out;
        // Every wall of both processes came up, each call returning 0, before the
        // picture's first read.
        WallsSeen walls = walls_before_first_read(trace);
        EXPECT_TRUE(walls.read) << c.what;
        EXPECT_EQ(walls.failed, "") << c.what;
        EXPECT_TRUE(walls.monitor_filter && walls.worker_filter) << c.what;
        if (landlock_abi() > 0) {
            EXPECT_TRUE(walls.monitor_landlock && walls.worker_landlock) << c.what;
        }
        remove(path("c.vesker.png").c_str());
        remove(path("b.vesker.png").c_str());
    }
}

} // namespace
