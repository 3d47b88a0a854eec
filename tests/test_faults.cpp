// Failing disks, missing memory, races: every failure is an error line and status 1,
// and no existing file is damaged.
#include "support.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Provokes failures from outside the tool, through limits on the child process, a signal, a rival
// run or a file changed in mid-run, and then looks at what is left on disk. Where an older output
// file is in place, a failed run must leave its bytes unchanged. Comparing the whole folder
// listing also catches forgotten temporary files. Tests that need to act during a run use
// start_vesker and finish_vesker; the others wait for the run in a single call.
class Faults : public TempDirTest {};

// Neither a picture nor any hidden file, so a single byte written over it shows.
const Bytes older = {'o', 'l', 'd', 'e', 'r'};

TEST_F(Faults, FullDiskWhileEncodingKeepsTheOlderPicture) {
    write_fixture(path("c.png"), Fixture::png_rgb, noisy_rgb(300, 300, 1));
    write_file(path("s.bin"), random_bytes(20000, 2));
    write_file(path("c.vesker.png"), older);
    // A full disk, and a file-size limit (ulimit -f) whose signal ends a run by default.
    for (bool file_size_signal : {false, true}) {
        ChildLimits limits;
        limits.file_size = 50000; // the encoded picture needs about 270 kB
        limits.file_size_signal = file_size_signal;
        RunResult r = run_program(vesker_binary(), {"s.bin", "c.png"}, "\n", dir, limits);
        // A run killed by the signal would not end with status 1; the tool has to outlive it and
        // report the failed write.
        EXPECT_EQ(r.status, 1) << file_size_signal;
        EXPECT_TRUE(ends_with(r.out, "\nerror: could not save image to \"c.vesker.png\"\n"))
            << r.out;
        EXPECT_EQ(read_file(path("c.vesker.png")), older);
        // The part already written under a temporary name must be gone too.
        EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"c.png", "c.vesker.png", "s.bin"}));
    }
}

TEST_F(Faults, FullDiskWhileDecodingKeepsTheOlderFile) {
    write_fixture(path("c.png"), Fixture::png_rgb, noisy_rgb(300, 300, 1));
    // 60000 bytes plus lengths and name fit the 67500 that 300 x 300 pixels hold. The limit of
    // 20000 below therefore stops the decode a third of the way through the file.
    Bytes hidden = random_bytes(60000, 3);
    write_file(path("s.bin"), hidden);
    ASSERT_EQ(run_vesker({"s.bin", "c.png"}, "\n", dir).status, 0);
    mkdir(path("out").c_str(), 0755);
    write_file(path("out/s.bin"), older);
    for (bool file_size_signal : {false, true}) {
        ChildLimits limits;
        limits.file_size = 20000;
        limits.file_size_signal = file_size_signal;
        // The limit applies to this run alone; the encode above had none, so the picture is whole.
        RunResult r = run_program(vesker_binary(), {"../c.vesker.png"}, "\n", path("out"), limits);
        EXPECT_EQ(r.status, 1) << file_size_signal;
        EXPECT_TRUE(ends_with(r.out, "\nerror: could not write file \"s.bin\"\n")) << r.out;
        EXPECT_EQ(read_file(path("out/s.bin")), older);
        EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{"s.bin"});
    }
}

TEST_F(Faults, NoMemoryForTheGrownCarrierIsAnErrorNotACrash) {
#if defined(VESKER_SANITIZED)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
    write_fixture(path("dot.png"), Fixture::png_rgb, asymmetric_rgb(1, 1));
    const Bytes hidden = random_bytes(40 << 20, 4); // grows to about 160 MB of pixels
    write_file(path("s.bin"), hidden);
    for (uint64_t limit_mib : {24, 40}) {
        ChildLimits limits;
        limits.address_space = limit_mib << 20;
        RunResult r = run_program(vesker_binary(), {"s.bin", "dot.png"}, "\n", dir, limits);
        EXPECT_EQ(r.status, 1) << limit_mib << " MiB: " << r.out;
        EXPECT_NE(r.out.find("\nerror: "), std::string::npos) << r.out;
        EXPECT_FALSE(file_exists(path("dot.vesker.png")));
    }
    // The picture goes out a band at a time: well under its size is enough.
    ChildLimits limits;
    limits.address_space = uint64_t{160} << 20;
    RunResult r = run_program(vesker_binary(), {"s.bin", "dot.png"}, "\n", dir, limits);
    ASSERT_EQ(r.status, 0) << r.out;
    remove(path("s.bin").c_str());
    ASSERT_EQ(run_vesker({"dot.vesker.png"}, "\n", dir).status, 0);
    EXPECT_EQ(read_file(path("s.bin")), hidden);
}

TEST_F(Faults, MemoryPressureCostsThreadsNotTheRun) {
#if defined(VESKER_SANITIZED)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
    // Under this limit some of the writer's threads find no memory for their blocks on a
    // machine with many processors; the picture must still be written, and the same.
    write_fixture(path("c.png"), Fixture::png_rgb, noisy_rgb(3000, 2000, 21));
    write_file(path("s.bin"), random_bytes(3000000, 22));
    // This run without a limit sets the expected bytes: the picture must not depend on how many
    // threads took part.
    ASSERT_EQ(run_vesker({"s.bin", "c.png"}, "\n", dir).status, 0);
    const Bytes expected = read_file(path("c.vesker.png"));
    ChildLimits limits;
    limits.address_space = uint64_t{300000} << 10;
    // Which threads go without memory can change from run to run, so one success would prove
    // little.
    for (int run = 0; run < 12; run++) {
        // Otherwise a picture from the run before could pass for this one's.
        remove(path("c.vesker.png").c_str());
        RunResult r = run_program(vesker_binary(), {"s.bin", "c.png"}, "\n", dir, limits);
        ASSERT_EQ(r.status, 0) << "run " << run << r.out;
        ASSERT_EQ(read_file(path("c.vesker.png")), expected) << "run " << run;
    }
}

TEST_F(Faults, InterruptedEncodeLeavesNoHalfWrittenFile) {
    write_fixture(path("dot.png"), Fixture::png_rgb, asymmetric_rgb(1, 1));
    // 24 MiB to hide become 96 MiB of pixels, which keeps the write going long enough to be
    // interrupted.
    write_file(path("s.bin"), random_bytes(24 << 20, 12));
    write_file(path("dot.vesker.png"), older);
    int pid = start_vesker({"s.bin", "dot.png"}, dir);
    // Wait for the temporary picture to appear, then interrupt the run.
    bool seen = false;
    // Polls every 2 ms, for at least 6 seconds in all, so a run that never makes the file fails
    // the test instead of hanging it.
    for (int i = 0; i < 3000 && !seen; i++) {
        seen = has_temporary_file(dir);
        usleep(2000);
    }
    ASSERT_TRUE(seen);
    kill(pid, SIGINT);
    // SIGINT is 2, so this is 130, the shell's number for a run ended by that signal.
    EXPECT_EQ(finish_vesker(pid).status, 128 + SIGINT);
    EXPECT_EQ(read_file(path("dot.vesker.png")), older);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"dot.png", "dot.vesker.png", "s.bin"}));
}

TEST_F(Faults, SimultaneousEncodesLeaveOneWholePicture) {
    write_fixture(path("c.png"), Fixture::png_rgb, noisy_rgb(800, 600, 5));
    mkdir(path("a").c_str(), 0755);
    mkdir(path("b").c_str(), 0755);
    // Different contents and sizes, and different folders in the stored names, tell which run's
    // picture survived.
    Bytes first = random_bytes(300000, 6), second = random_bytes(200000, 7);
    write_file(path("a/s.bin"), first);
    write_file(path("b/s.bin"), second);
    for (int round = 0; round < 4; round++) {
        int one = start_vesker({"a/s.bin", "c.png"}, dir);
        int two = start_vesker({"b/s.bin", "c.png"}, dir);
        EXPECT_EQ(finish_vesker(one).status, 0);
        EXPECT_EQ(finish_vesker(two).status, 0);
        // A file restored in an earlier round would otherwise count for this one.
        remove_tree(path("out"));
        mkdir(path("out").c_str(), 0755);
        mkdir(path("out/a").c_str(), 0755);
        // Both folders must exist, since either run may have won and decoding creates none.
        mkdir(path("out/b").c_str(), 0755);
        ASSERT_EQ(run_vesker({"../c.vesker.png"}, "\n", path("out")).status, 0);
        bool got_first =
            read_file(path("out/a/s.bin")) == first && !file_exists(path("out/b/s.bin"));
        bool got_second =
            read_file(path("out/b/s.bin")) == second && !file_exists(path("out/a/s.bin"));
        // Exactly one must hold. A picture mixed from both runs would restore neither file whole,
        // and both would be false.
        EXPECT_TRUE(got_first != got_second) << "round " << round;
    }
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"a", "b", "c.png", "c.vesker.png", "out"}));
}

TEST_F(Faults, FileThatShrinksWhileItIsHiddenIsReported) {
    // The tool measures the file to hide before it opens the carrier; the moment the
    // carrier is opened, the file is cut short, well before its bytes are read.
    write_fixture(path("c.png"), Fixture::png_rgb, noisy_rgb(2000, 2000, 8));
    write_file(path("s.bin"), random_bytes(4 << 20, 9));
    write_file(path("c.vesker.png"), older);
    int watch = inotify_init1(IN_CLOEXEC);
    // The watch is set before the tool starts, so the opening cannot be missed.
    ASSERT_GE(inotify_add_watch(watch, path("c.png").c_str(), IN_OPEN), 0);
    int out_fd = -1;
    int pid = start_vesker({"s.bin", "c.png"}, dir, &out_fd);
    char event[4096];
    // Blocks until the carrier is opened.
    ASSERT_GT(read(watch, event, sizeof event), 0);
    ASSERT_EQ(truncate(path("s.bin").c_str(), 1000), 0);
    // Read to the end before the status is collected, so the child cannot be stuck on output that
    // nobody takes.
    std::string out_text = read_until_closed(out_fd);
    close(watch);
    EXPECT_EQ(finish_vesker(pid).status, 1);
    EXPECT_TRUE(ends_with(out_text, "\nerror: could not read file \"s.bin\"\n")) << out_text;
    EXPECT_EQ(read_file(path("c.vesker.png")), older);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"c.png", "c.vesker.png", "s.bin"}));
}

} // namespace
