// The console: banner, argument classification, echo, output names, password line.
#include "command_line.h"
#include "support.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// One target path and the output path that must be made from it.
struct NameCase {
    const char *target;
    const char *output;
};

// Only a dot inside the last path component starts an extension, and not when it is that
// component's first character. So old.pics/photo and .hidden keep their whole names, photo. loses
// its bare dot, and cover.vesker.png loses just .png.
TEST(OutputName, DropsOnlyTheLastComponentsExtension) {
    const NameCase cases[] = {
        {"photo.jpg", "photo.vesker.png"},
        {"pics/photo.large.bmp", "pics/photo.large.vesker.png"},
        {"photo.", "photo.vesker.png"},
        {"old.pics/photo", "old.pics/photo.vesker.png"},
        {"./photo", "./photo.vesker.png"},
        {"photo", "photo.vesker.png"},
        {"pics/.hidden", "pics/.hidden.vesker.png"},
        {".hidden", ".hidden.vesker.png"},
        {"cover.vesker.png", "cover.vesker.vesker.png"},
        {"/abs/dir.d/pic.PNG", "/abs/dir.d/pic.vesker.png"},
        {"", ".vesker.png"},
    };
    for (const NameCase &c : cases) {
        // The caller owns the returned string and releases it with free, so it has to come from
        // malloc or a relative of it.
        char *name = make_output_path(c.target);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.output) << "target " << c.target;
        free(name);
    }
}

class Console : public TempDirTest {};

TEST_F(Console, WrongArgumentCountGivesBannerAndErrorOnly) {
    // One argument means decode and two mean encode, so these are the counts on either side of the
    // valid ones.
    const std::vector<std::vector<std::string>> counts = {
        {}, {"a", "b", "c"}, {"a", "b", "c", "d"}};
    for (const auto &args : counts) {
        RunResult r = run_vesker(args, "secret\n", dir);
        EXPECT_EQ(r.status, 1) << args.size() << " arguments";
        // The password prompt is absent although a line is waiting on standard input: the count is
        // checked before anything is asked.
        EXPECT_EQ(r.out, banner() + "\nerror: incorrect number of command line arguments\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(list_dir(dir).empty());
}

TEST_F(Console, EchoesArgumentsLiterallyThenAsksBeforeOpeningAnything) {
    // '%' in an argument is printed as it stands; the missing file shows only after the
    // password line was read.
    RunResult decode = run_vesker({"100%s%n.png"}, "\n", dir);
    EXPECT_EQ(decode.out, banner() + "arguments:\ninput: 100%s%n.png\nenter password: " +
                              "\nerror: could not load image \"100%s%n.png\"\n");
    EXPECT_EQ(decode.status, 1);

    // Both files are missing, and the error names the input, so that one is reported first. The
    // output name is already worked out and printed before the prompt.
    RunResult encode = run_vesker({"no%dfile", "pic%x.jpg"}, "\n", dir);
    EXPECT_EQ(encode.out, banner() + "arguments:\ninput: no%dfile\ntarget: pic%x.jpg\n" +
                              "output: pic%x.vesker.png\nenter password: " +
                              "\nerror: could not open file \"no%dfile\"\n");
    EXPECT_EQ(encode.status, 1);
    EXPECT_EQ(encode.err, "");
    EXPECT_TRUE(list_dir(dir).empty());
}

TEST_F(Console, EmptyFirstArgumentIsAPath) {
    // An empty string still counts as an argument, so this is an encode run that fails on opening
    // the file, not on the argument count.
    RunResult r = run_vesker({"", "c.png"}, "\n", dir);
    EXPECT_EQ(r.out, banner() + "arguments:\ninput: \ntarget: c.png\noutput: c.vesker.png\n" +
                         "enter password: \nerror: could not open file \"\"\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Console, PasswordOf256CharactersIsRefusedInBothModes) {
    // 256 is the shortest length refused; 255 is accepted in PasswordLineIsTakenByteForByte. x.png
    // does not exist, yet the password error is the one shown, so the length is checked before the
    // image is loaded.
    std::string long_line = std::string(256, 'p') + "\n";
    RunResult decode = run_vesker({"x.png"}, long_line, dir);
    EXPECT_EQ(decode.out, banner() + "arguments:\ninput: x.png\nenter password: " +
                              "\nerror: password is too long, must be under 256 characters\n");
    EXPECT_EQ(decode.status, 1);

    write_text(dir + "/f.txt", "data");
    // Too long a line is refused even when input ends without a line feed. The listing below shows
    // that no output file was started.
    RunResult encode = run_vesker({"f.txt", "c.png"}, std::string(300, 'q'), dir);
    EXPECT_EQ(
        encode.out,
        banner() + "arguments:\ninput: f.txt\ntarget: c.png\noutput: c.vesker.png\n" +
            "enter password: " + "\nerror: password is too long, must be under 256 characters\n");
    EXPECT_EQ(encode.status, 1);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f.txt"});
}

// Hides a file with one password line and decodes it with another; true when the
// bytes came back unchanged.
bool round_trip_same(const std::string &dir, const std::string &encode_line,
                     const std::string &decode_line) {
    write_text(dir + "/in.txt", "the quick brown fox jumps over the lazy dog");
    write_fixture(dir + "/c.png", Fixture::png_rgb, asymmetric_rgb(20, 20));
    RunResult e = run_vesker({"in.txt", "c.png"}, encode_line, dir);
    EXPECT_EQ(e.status, 0) << e.out;
    std::string out = dir + "/out";
    // Tests call this helper several times in one folder, so the last decode's folder has to go
    // first, or mkdir would fail.
    remove_tree(out);
    EXPECT_EQ(system(("mkdir '" + out + "'").c_str()), 0);
    // Decoding runs in its own folder so that the recovered in.txt does not replace the original
    // it is compared with.
    RunResult d = run_vesker({"../c.vesker.png"}, decode_line, out);
    // Holds for a wrong password too: decoding then succeeds and gives different bytes, so callers
    // learn of the mismatch from the comparison alone.
    EXPECT_EQ(d.status, 0) << d.out;
    return read_file(out + "/in.txt") == read_file(dir + "/in.txt");
}

TEST_F(Console, PasswordLineIsTakenByteForByte) {
    // The longest password allowed, with two bytes above 0x7F in it, which would show up any
    // handling that is not byte for byte.
    std::string longest(255, 'k');
    longest[7] = '\x80';
    longest[100] = '\xff';
    // Each encode line against a decode line that must match it, and one that must not.
    struct Case {
        std::string encode, same, other;
    };
    // The wrong lines are near misses: the same length but shifted by one, a missing space, a
    // missing trailing space, plain letters for 0xE9, and one character short. The last case also
    // shows that the end of input closes a line as a line feed does.
    const Case cases[] = {
        {longest + "\n", longest + "\n", longest.substr(1) + "x\n"},
        {" \n", " \n", "\n"},
        {"\ttab \n", "\ttab \n", "\ttab\n"},
        {"\xe9t\xe9\n", "\xe9t\xe9\n", "ete\n"},
        {"no line feed", "no line feed\n", "no line fee\n"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(round_trip_same(dir, c.encode, c.same)) << c.encode;
        EXPECT_FALSE(round_trip_same(dir, c.encode, c.other)) << c.encode;
    }
    // An empty line and no input at all both mean no password.
    EXPECT_TRUE(round_trip_same(dir, "\n", ""));
    // The same pair the other way round, so neither mode treats an empty line and missing input
    // differently.
    EXPECT_TRUE(round_trip_same(dir, "", "\n"));
}

TEST_F(Console, SuccessfulRunsPrintNothingAfterThePrompt) {
    write_text(dir + "/in.txt", "abc");
    // 6 by 5 pixels give 90 colour bytes. The payload needs 68 of them: 8 bytes of lengths, 6 of
    // name and 3 of data, four pairs each.
    write_fixture(dir + "/c.png", Fixture::png_rgb, asymmetric_rgb(6, 5));
    RunResult e = run_vesker({"in.txt", "c.png"}, "\n", dir);
    EXPECT_EQ(e.out, banner() + "arguments:\ninput: in.txt\ntarget: c.png\n" +
                         "output: c.vesker.png\nenter password: ");
    EXPECT_EQ(e.status, 0);
    // Decoding writes in.txt into this same folder, so the original is taken away first.
    remove((dir + "/in.txt").c_str());
    RunResult d = run_vesker({"c.vesker.png"}, "\n", dir);
    EXPECT_EQ(d.out, banner() + "arguments:\ninput: c.vesker.png\nenter password: ");
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, "");
}

} // namespace
