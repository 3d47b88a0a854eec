// The promise on pictures from strangers and on inputs that are not what they seem:
// nothing written outside the folder or through a link, no file loosened, nothing left
// behind, no hang; one error line and status 1 when the run cannot do its job.
#include "stored_names.h"
#include "support.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace {

class Safety : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        out = path("out");
        mkdir(out.c_str(), 0755);
    }
    // A picture in dir whose payload stores the name and the two bytes "ok".
    void write_named(const std::string &png, const std::string &stored) {
        write_png_raw(path(png), 40, 40, 2, 8,
                      pack_payload(payload_layout(stored, {'o', 'k'}, 2), 40 * 40 * 3));
    }
    std::string out;
};

std::string error_line(const std::string &message, const std::string &shown) {
    return "\nerror: " + message + " \"" + shown + "\"\n";
}

ChildLimits ending_within(unsigned seconds) {
    ChildLimits limits;
    limits.alarm_seconds = seconds;
    return limits;
}

TEST_F(Safety, StoredNamesResolveInsideTheFolderWithoutFollowingLinks) {
    mkdir(path("outside").c_str(), 0755);
    write_text(path("outside/target"), "keep");
    mkdir((out + "/sub").c_str(), 0755);
    mkdir((out + "/etc").c_str(), 0755);
    mkdir((out + "/taken").c_str(), 0755);
    ASSERT_EQ(symlink("../outside", (out + "/link").c_str()), 0);
    ASSERT_EQ(symlink("../..", (out + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("../outside/target", (out + "/lastlink").c_str()), 0);
    const std::string long_component(300, 'n');
    expect_stored_names(
        path("n.png"), out,
        {
            {"link/f", "", "unsafe file name", "link/f"},
            {"./link/f", "", "unsafe file name", "./link/f"},
            {"sub/up/outside/f", "", "unsafe file name", "sub/up/outside/f"},
            {"a/../b", "", "unsafe file name", "a/../b"},
            {"../plans.txt", "plans.txt", "", ""},
            {"../../etc/x", "etc/x", "", ""},
            {"./.././/sub/./in.txt", "sub/in.txt", "", ""},
            {"lastlink", "lastlink", "", ""},
            {long_component, "", "could not create file", long_component},
            {"sub/" + long_component, "", "could not create file", "sub/" + long_component},
            {"taken", "", "could not create file", "taken"},
            {"sub/", "", "could not create file", "sub/"},
            {"..", "", "could not create file", ""},
        });
    struct stat info;
    ASSERT_EQ(lstat((out + "/lastlink").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)); // the link was replaced, not followed
    EXPECT_EQ(list_dir(path("outside")), std::vector<std::string>{"target"});
    EXPECT_EQ(read_file(path("outside/target")), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(list_dir(out),
              (std::vector<std::string>{"etc", "lastlink", "link", "plans.txt", "sub", "taken"}));
    EXPECT_EQ(list_dir(out + "/sub"), (std::vector<std::string>{"in.txt", "up"}));
    EXPECT_TRUE(list_dir(out + "/taken").empty());
}

TEST_F(Safety, StoredNamesReachTheTerminalEscaped) {
    struct Case {
        std::string stored;
        std::string message;
        std::string shown;
    };
    const Case cases[] = {
        {"\x1b]0;owned\x07/x", "could not create file", "\\x1b]0;owned\\a/x"},
        {"\x1b[2J\x1b[H/x", "could not create file", "\\x1b[2J\\x1b[H/x"},
        {"two\nerror: forged/../x", "unsafe file name", "two\\nerror: forged/../x"},
        {"back\\slash\t\r\x7f/../x", "unsafe file name", "back\\\\slash\\t\\r\\x7f/../x"},
        {"plain name/../x", "unsafe file name", "plain name/../x"},
        // C1 controls, as UTF-8 (NEL, CSI) and raw; bytes that are no valid UTF-8 (a
        // lone continuation, a cut sequence, an overlong '/', a surrogate, past U+10FFFF).
        {"nel\xc2\x85"
         "csi\xc2\x9b"
         "2J/../x",
         "unsafe file name", "nel\\xc2\\x85csi\\xc2\\x9b2J/../x"},
        {"raw\x9b"
         "2J/../x",
         "unsafe file name", "raw\\x9b2J/../x"},
        {"\x80\xc3/../x", "unsafe file name", "\\x80\\xc3/../x"},
        {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80/../x", "unsafe file name",
         "\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80/../x"},
        // Printable UTF-8 stays as it is.
        {"r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 \xc2\xa0/../x", "unsafe file name",
         "r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 \xc2\xa0/../x"},
    };
    for (const Case &c : cases) {
        write_named("n.png", c.stored);
        RunResult d = run_vesker({"../n.png"}, "\n", out);
        EXPECT_EQ(d.status, 1);
        EXPECT_TRUE(ends_with(d.out, error_line(c.message, c.shown))) << d.out;
        size_t error_at = d.out.rfind("\nerror: ");
        ASSERT_NE(error_at, std::string::npos);
        EXPECT_EQ(d.out.find('\n', error_at + 1), d.out.size() - 1) << "one line";
    }
    // The file itself is made under the stored bytes.
    write_named("n.png", "tab\there");
    EXPECT_EQ(run_vesker({"../n.png"}, "\n", out).status, 0);
    EXPECT_EQ(read_file(out + "/tab\there"), (Bytes{'o', 'k'}));
}

TEST_F(Safety, ReplacedFilesKeepTheirModeAndOwner) {
    write_text(out + "/secret.txt", "old secret");
    chmod((out + "/secret.txt").c_str(), 0600);
    ASSERT_EQ(link((out + "/secret.txt").c_str(), (out + "/alias").c_str()), 0);
    write_text(out + "/given.txt", "old");
    chmod((out + "/given.txt").c_str(), 0640);
    bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(chown((out + "/given.txt").c_str(), 65534, 65534), 0);
    }
    for (const char *name : {"secret.txt", "given.txt", "fresh.txt"}) {
        write_named("n.png", name);
        ASSERT_EQ(run_vesker({"../n.png"}, "\n", out).status, 0) << name;
        EXPECT_EQ(read_file(out + "/" + name), (Bytes{'o', 'k'}));
    }
    struct stat info;
    ASSERT_EQ(stat((out + "/secret.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((out + "/given.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (as_root) {
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
    }
    mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat((out + "/fresh.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
    // A hard link to the old file keeps the old content: the new file took the name.
    std::string old_secret = "old secret";
    EXPECT_EQ(read_file(out + "/alias"), Bytes(old_secret.begin(), old_secret.end()));

    // The encoded picture that replaces an older one keeps its mode too.
    write_fixture(path("c.png"), Fixture::png_rgb, asymmetric_rgb(20, 20));
    write_text(path("c.vesker.png"), "older");
    chmod(path("c.vesker.png").c_str(), 0600);
    write_text(path("m.txt"), "m");
    ASSERT_EQ(run_vesker({"m.txt", "c.png"}, "\n", dir).status, 0);
    ASSERT_EQ(stat(path("c.vesker.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(Safety, SpecialFilesEndAtOnce) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(path("fifo.png").c_str(), 0644), 0);
    write_fixture(path("c.png"), Fixture::png_rgb, asymmetric_rgb(20, 20));
    write_text(path("m.txt"), "m");
    struct Case {
        std::vector<std::string> args;
        std::string message, shown;
    };
    const Case cases[] = {
        {{"fifo", "c.png"}, "could not open file", "fifo"},
        {{"m.txt", "fifo.png"}, "could not load image", "fifo.png"},
        {{"fifo.png"}, "could not load image", "fifo.png"},
        {{"m.txt", "/dev/zero"}, "could not load image", "/dev/zero"},
        {{"/dev/stdin", "c.png"}, "could not open file", "/dev/stdin"},
    };
    for (const Case &c : cases) {
        RunResult r = run_program(vesker_binary(), c.args, "\n", dir, ending_within(10));
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_TRUE(ends_with(r.out, error_line(c.message, c.shown))) << r.out;
    }
    EXPECT_FALSE(file_exists(path("c.vesker.png")));
}

TEST_F(Safety, FileToHideIsReadWholeAsMeasured) {
    write_fixture(path("c.png"), Fixture::png_rgb, asymmetric_rgb(200, 200));
    // Size 0, yet it has bytes.
    RunResult r = run_vesker({"/proc/self/status", "c.png"}, "\n", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, error_line("could not read file", "/proc/self/status"))) << r.out;
    EXPECT_FALSE(file_exists(path("c.vesker.png")));

    // A file that grows once it was measured, the moment the carrier is opened.
    write_fixture(path("big.png"), Fixture::png_rgb, noisy_rgb(2000, 2000, 8));
    write_file(path("s.bin"), random_bytes(1000, 9));
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, path("big.png").c_str(), IN_OPEN), 0);
    int out_fd = -1;
    int pid = start_vesker({"s.bin", "big.png"}, dir, &out_fd);
    char event[4096];
    ASSERT_GT(read(watch, event, sizeof event), 0);
    FILE *grow = fopen(path("s.bin").c_str(), "ab");
    fputs("more bytes", grow);
    fclose(grow);
    std::string text = read_until_closed(out_fd);
    close(watch);
    EXPECT_EQ(finish_vesker(pid).status, 1);
    EXPECT_TRUE(ends_with(text, error_line("could not read file", "s.bin"))) << text;
    EXPECT_FALSE(file_exists(path("big.vesker.png")));
}

TEST_F(Safety, StandardInputWithoutALineEndCannotHang) {
    write_fixture(path("c.png"), Fixture::png_rgb, asymmetric_rgb(20, 20));
    write_text(path("m.txt"), "m");
    RunResult r =
        run_program("/bin/sh", {"-c", "exec \"$0\" m.txt c.png < /dev/zero", vesker_binary()}, "",
                    dir, ending_within(10));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, "enter password: \nerror: password is too long, must be under "
                                 "256 characters\n"))
        << r.out.substr(0, 400);
    EXPECT_FALSE(file_exists(path("c.vesker.png")));
}

// A progressive JPEG whose header declares 46000 x 46000 gray, with one Huffman code of
// one bit and 22 kB of scan data: far less than the first scan of such a picture needs.
Bytes small_jpeg_declaring_a_huge_picture() {
    Bytes j = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    j.insert(j.end(), 64, 1);
    Bytes frame = {0xFF, 0xC2, 0x00, 0x0B, 8, 0xB3, 0xB0, 0xB3, 0xB0, 1, 1, 0x11, 0};
    j.insert(j.end(), frame.begin(), frame.end());
    Bytes table = {0xFF, 0xC4, 0x00, 0x14, 0x00, 1};
    table.insert(table.end(), 15, 0);
    table.push_back(0);
    j.insert(j.end(), table.begin(), table.end());
    Bytes scan = {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 0, 0};
    j.insert(j.end(), scan.begin(), scan.end());
    j.insert(j.end(), 22000, 0);
    j.push_back(0xFF);
    j.push_back(0xD9);
    return j;
}

// Encoding into the picture and decoding it both end in "could not load image" within
// the seconds; m.txt is written as the file to hide.
void expect_load_refused(const std::string &dir, const std::string &picture, unsigned seconds) {
    write_text(dir + "/m.txt", "m");
    RunResult e =
        run_program(vesker_binary(), {"m.txt", picture}, "\n", dir, ending_within(seconds));
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(ends_with(e.out, error_line("could not load image", picture))) << e.out;
    RunResult d = run_program(vesker_binary(), {picture}, "\n", dir, ending_within(seconds));
    EXPECT_EQ(d.status, 1);
    EXPECT_TRUE(ends_with(d.out, error_line("could not load image", picture))) << d.out;
}

TEST_F(Safety, SmallFileDeclaringAHugePictureIsRefusedAtOnce) {
    write_file(path("bomb.jpg"), small_jpeg_declaring_a_huge_picture());
    expect_load_refused(dir, "bomb.jpg", 10);
}

TEST_F(Safety, PictureOfMoreThanTwoGibibytesIsRefused) {
    // A small picture at the start of a sparse 3 GiB file: the library's stream positions
    // are signed 32-bit, so a loader past 2 GiB would read a wrapped position.
    Rgb small = asymmetric_rgb(16, 16);
    write_fixture(path("big.bmp"), Fixture::bmp24_bottom_up, small);
    ASSERT_EQ(truncate(path("big.bmp").c_str(), off_t{3} << 30), 0);
    expect_load_refused(dir, "big.bmp", 30);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"big.bmp", "m.txt", "out"}));
}

// The children of a process, from /proc.
std::vector<int> children_of(int pid) {
    std::vector<int> found;
    std::string list =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    FILE *f = fopen(list.c_str(), "r");
    int child;
    while (f != nullptr && fscanf(f, "%d", &child) == 1) {
        found.push_back(child);
    }
    if (f != nullptr) {
        fclose(f);
    }
    return found;
}

// The children of a process once it has any, polled for two seconds at the most.
std::vector<int> children_appearing(int pid) {
    std::vector<int> found;
    for (int i = 0; i < 20000 && found.empty(); i++) {
        found = children_of(pid);
        usleep(100);
    }
    return found;
}

// True when the process is gone or only a zombie waiting for its new parent.
bool process_gone(int pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) {
        return true;
    }
    char state = '?';
    int ignored = fscanf(f, "%*d (%*[^)]) %c", &state);
    (void)ignored;
    fclose(f);
    return state == 'Z' || state == 'X';
}

// The count of system-call filters a process has installed or inherited; -1 when unknown.
int filters_of(int pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    char line[256];
    int count = -1;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "Seccomp_filters:", 16) == 0) {
            count = atoi(line + 16);
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return count;
}

TEST_F(Safety, PictureWorkerEndsWithTheRun) {
    // Gray: the library's load, slower than the reader's.
    write_png_raw(path("big.png"), 4000, 4000, 0, 8, random_bytes(4000 * 4000, 4));
    write_text(path("m.txt"), "m");
    for (int sig : {SIGTERM, SIGKILL}) {
        int pid = start_vesker({"m.txt", "big.png"}, dir);
        ASSERT_FALSE(children_appearing(pid).empty()) << "no worker seen";
        // Stopped before it armed its death signal, a worker would never learn of the
        // monitor's end: wait until every child has its filter, which comes after that
        // (where the kernel has filters at all). The worker's reader does not read this
        // picture: the library's worker, which takes its place, then loads it.
        std::vector<int> loaders;
        for (int i = 0; i < 20000; i++) {
            loaders = children_of(pid);
            bool all = !loaders.empty();
            for (int child : loaders) {
                all = all && (filters_of(pid) < 0 || filters_of(child) >= 1);
            }
            if (all) {
                break;
            }
            usleep(100);
        }
        ASSERT_FALSE(loaders.empty());
        for (int child : loaders) {
            kill(child, SIGSTOP); // however long its load would still take
        }
        kill(pid, sig);
        EXPECT_EQ(finish_vesker(pid).status, 128 + sig);
        for (int child : loaders) {
            bool gone = false;
            for (int i = 0; i < 500 && !gone; i++) {
                gone = process_gone(child);
                usleep(10000);
            }
            EXPECT_TRUE(gone) << "signal " << sig;
            if (!gone) {
                kill(child, SIGKILL);
            }
        }
    }
}

// The run reaps its worker on every road, so that the worker's cost is the run's: a
// caller's wait accounts its peak memory. Were it left to die with the monitor, it would
// outlive it for a moment as an orphan, which this test, as the subreaper, would inherit.
TEST_F(Safety, PictureWorkerIsReapedOnEveryRoad) {
    write_file(path("m.bin"), random_bytes(2000, 3));
    write_fixture(path("c.png"), Fixture::png_rgb, noisy_rgb(1500, 1000, 6));
    ASSERT_EQ(run_vesker({"m.bin", "c.png"}, "\n", dir).status, 0);
    rename(path("c.vesker.png").c_str(), path("own.png").c_str());
    write_fixture(path("plain.png"), Fixture::png_rgb, noisy_rgb(1500, 1000, 7));
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
    };
    // A decode walks the first rows only: its worker still runs when the file is written.
    const Case cases[] = {
        {"a decode", {"own.png"}, 0},
        {"an encode", {"m.bin", "c.png"}, 0},
        {"a decode that fails", {"plain.png"}, 1},
    };
    for (const Case &c : cases) {
        int pid = start_vesker(c.args, dir);
        EXPECT_EQ(finish_vesker(pid).status, c.status) << c.what;
        int orphan = 0;
        for (int i = 0; i < 100 && orphan == 0; i++) {
            orphan = waitpid(-1, nullptr, WNOHANG); // -1: no child is left at all
            usleep(orphan == 0 ? 10000 : 0);
        }
        EXPECT_EQ(orphan, -1) << c.what;
        remove(path("c.vesker.png").c_str());
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(Safety, PictureIsNotOpenedAgainByName) {
    // A 16-bit picture, so the library loads it, whose data ends half-way: its load fails
    // after a while, and the type is then looked for by content.
    const uint32_t side = 4000;
    Bytes rows;
    Bytes samples = random_bytes(size_t{side} * side * 2, 19);
    for (uint32_t y = 0; y < side; y++) {
        rows.push_back(0);
        rows.insert(rows.end(), samples.begin() + y * side * 2,
                    samples.begin() + (y + 1) * side * 2);
    }
    uLongf packed_size = compressBound(rows.size());
    Bytes packed(packed_size);
    ASSERT_EQ(compress2(packed.data(), &packed_size, rows.data(), rows.size(), 1), Z_OK);
    packed.resize(packed_size / 2);
    Bytes file = png_start(side, side, 0, 16);
    png_chunk(file, "IDAT", packed);
    png_chunk(file, "IEND", Bytes());
    write_file(path("pic.png"), file);
    write_text(path("m.txt"), "m");
    mkfifo(path("fifo").c_str(), 0644);
    int pid = start_vesker({"m.txt", "pic.png"}, dir);
    ASSERT_FALSE(children_appearing(pid).empty()) << "no loader child seen";
    // The name now leads to a FIFO that nobody writes: opening it would block the run.
    ASSERT_EQ(rename(path("fifo").c_str(), path("pic.png").c_str()), 0);
    int status = -1;
    for (int i = 0; i < 1000; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            break;
        }
        status = -1;
        usleep(10000);
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "still waiting after 10 s";
}

TEST_F(Safety, CrashingLoaderStaysQuiet) {
    // Regression files that crash the library's loaders (the last byte picks the name).
    const char *const names[] = {"input.png", "input.jpg", "input.bmp", "input.gif",
                                 "input.tga", "input.ppm", "input.tif", "input"};
    for (const char *regression :
         {"regression-ppm-truncated-retry", "regression-gif-frame-outside.gif"}) {
        Bytes bytes = read_file(std::string(VESKER_CORPUS) + "/decode/" + regression);
        ASSERT_FALSE(bytes.empty());
        std::string name = names[bytes.back() % 8];
        bytes.pop_back();
        write_file(out + "/" + name, bytes);
        ChildLimits limits = ending_within(30);
        limits.core_unlimited = true;
        RunResult r = run_program(vesker_binary(), {name}, "\n", out, limits);
        EXPECT_EQ(r.status, 1) << regression;
        EXPECT_TRUE(ends_with(r.out, error_line("could not load image", name))) << r.out;
        EXPECT_EQ(r.err, "") << regression;
        EXPECT_EQ(list_dir(out), std::vector<std::string>{name}) << regression;
        remove((out + "/" + name).c_str());
    }
}

// Starts a large encode, waits for its temporary picture and sends the signal.
int signal_during_encode(const std::string &dir, int sig) {
    int pid = start_vesker({"s.bin", "dot.png"}, dir);
    bool seen = false;
    for (int i = 0; i < 5000 && !seen; i++) {
        seen = has_temporary_file(dir);
        usleep(1000);
    }
    EXPECT_TRUE(seen) << "no temporary file seen";
    kill(pid, sig);
    return finish_vesker(pid).status;
}

TEST_F(Safety, NoTemporaryFileSurvivesAnEndingSignal) {
    write_fixture(path("dot.png"), Fixture::png_rgb, asymmetric_rgb(1, 1));
    write_file(path("s.bin"), random_bytes(24 << 20, 12));
    write_text(path("dot.vesker.png"), "older");
    const std::vector<std::string> before = list_dir(dir);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                    SIGXFSZ, SIGVTALRM, SIGPROF}) {
        EXPECT_EQ(signal_during_encode(dir, sig), 128 + sig) << strsignal(sig);
        EXPECT_EQ(list_dir(dir), before) << strsignal(sig);
    }
    EXPECT_EQ(read_file(path("dot.vesker.png")), (Bytes{'o', 'l', 'd', 'e', 'r'}));
}

} // namespace
