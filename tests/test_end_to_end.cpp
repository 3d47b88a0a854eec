// The tool as a user runs it: files in a folder, the password line on standard input.
#include "payload.h"
#include "stored_names.h"
#include "support.h"

#include <cctype>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the tool in a throwaway folder and judges it by exit status, printed text and the files
// left behind. Encoding tests put a carrier and a file to hide into dir, run there, then read
// c.vesker.png with libpng or decode it again; several decode from the subfolder out, so that a
// restored file cannot land on its own original. Other tests build pictures from payload_layout
// and pack_payload, which checks decoding without the encoder. SetUp must call the base class
// first, because out is made inside its dir.
class EndToEnd : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        out = dir + "/out";
        mkdir(out.c_str(), 0755);
    }
    std::string out;
};

// The newline ends the password, so an empty password is sent as a lone newline.
std::string line(const Bytes &password) {
    return std::string(password.begin(), password.end()) + "\n";
}

// 7 is odd, so i * 7 passes through all 256 byte values before it repeats. The i >> 8 term shifts
// the second half by one (byte 0 is 0, byte 256 is 1), so the halves differ.
Bytes every_value() {
    Bytes b;
    for (int i = 0; i < 512; i++) {
        b.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
    }
    return b;
}

// The prompt ends without a newline and the error starts on a line of its own. Beginning with the
// prompt also proves that nothing was printed between the two.
std::string error_tail(const std::string &message, const std::string &shown) {
    return "enter password: \nerror: " + message + " \"" + shown + "\"\n";
}

// Odd places hold 0x80 to 0xFE and even places hold lowercase letters, so no byte is a newline
// that would end the password early.
Bytes longest_password() {
    Bytes longest;
    for (int i = 0; i < 255; i++) {
        longest.push_back(static_cast<uint8_t>(i % 2 ? 0x80 + i / 2 : 'a' + i % 26));
    }
    return longest;
}

// Carrier format, side (5 x 5 must grow, 40 x 40 holds every case), password: one case
// each, so that one failing case does not hide the others.
class RoundTrip : public EndToEnd,
                  public ::testing::WithParamInterface<std::tuple<Fixture, uint32_t, size_t>> {};

TEST_P(RoundTrip, FileComesBackWhole) {
    const std::vector<Bytes> passwords = {
        {}, {'z'}, {'8', 'b', 'y', 't', 'e', 's', '!', '?'}, longest_password()};
    const std::vector<Bytes> files = {{}, every_value()};
    Fixture format = std::get<0>(GetParam());
    uint32_t side = std::get<1>(GetParam());
    size_t p = std::get<2>(GetParam());
    std::string carrier = std::string("c") + fixture_extension(format);
    write_fixture(path(carrier), format, few_colours(side, side));
    // Passwords 0 and 2 hide the empty file, 1 and 3 the 512 bytes, so the longest password meets
    // real data.
    const Bytes &file = files[p % 2];
    write_file(path("secret.bin"), file);
    RunResult e = run_vesker({"secret.bin", carrier}, line(passwords[p]), dir);
    ASSERT_EQ(e.status, 0) << fixture_name(format) << " " << side << e.out;
    // With the original gone, the file read back below can only come from the picture.
    remove(path("secret.bin").c_str());
    RunResult d = run_vesker({"c.vesker.png"}, line(passwords[p]), dir);
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(read_file(path("secret.bin")), file)
        << fixture_name(format) << " side " << side << " password " << p;
    Rgb encoded;
    ASSERT_TRUE(read_png_with_libpng(path("c.vesker.png"), &encoded));
    // A payload byte takes four channel bytes. The two lengths and the name make 8 + 10 = 18
    // bytes, or 72 channel bytes, which fit the 75 of a 5 x 5 picture. With 512 bytes more it is
    // 530, or 2120 channel bytes: side 26 has 2028, side 27 has 2187.
    uint32_t grown = side == 5 ? (file.empty() ? 5u : 27u) : 40u;
    EXPECT_EQ(encoded.width, grown);
}

// GoogleTest accepts only letters, digits and underscores here, and the names must differ. The
// cast matters because isalnum is undefined for negative values.
std::string round_trip_name(const ::testing::TestParamInfo<RoundTrip::ParamType> &info) {
    std::string name = fixture_name(std::get<0>(info.param));
    for (char &c : name) {
        c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name + "_" + std::to_string(std::get<1>(info.param)) + "_password" +
           std::to_string(std::get<2>(info.param));
}

// 9 formats, 2 sides and 4 passwords make 72 cases.
INSTANTIATE_TEST_SUITE_P(
    EndToEnd, RoundTrip,
    ::testing::Combine(::testing::Values(Fixture::png_rgb, Fixture::png_gray, Fixture::png_palette,
                                         Fixture::png_rgba, Fixture::png_rgb16,
                                         Fixture::bmp24_bottom_up, Fixture::jpeg, Fixture::gif,
                                         Fixture::tga_bottom_left),
                       ::testing::Values(5u, 40u), ::testing::Range(size_t{0}, size_t{4})),
    round_trip_name);

TEST_F(EndToEnd, OutputHoldsTheLayoutFromTheTopLeftPixel) {
    // A bottom-up carrier: the payload still starts at the picture's top-left pixel.
    write_fixture(path("c.bmp"), Fixture::bmp24_bottom_up, asymmetric_rgb(9, 8));
    write_text(path("note.txt"), "Hi!");
    ASSERT_EQ(run_vesker({"note.txt", "c.bmp"}, "\n", dir).status, 0);
    Rgb encoded;
    ASSERT_TRUE(read_png_with_libpng(path("c.vesker.png"), &encoded));
    // The file's length (3) and the name's length (8) come first, each in four bytes with the
    // lowest first, then the name and the file: 4 + 4 + 8 + 3 = 19 bytes. The empty password
    // leaves the file's bytes as they are.
    EXPECT_EQ(payload_bytes(encoded.pixels, 19), (Bytes{3, 0, 0, 0, 8, 0, 0, 0, 'n', 'o', 't', 'e',
                                                        '.', 't', 'x', 't', 'H', 'i', '!'}));
    Rgb original = asymmetric_rgb(9, 8);
    for (size_t i = 0; i < original.pixels.size(); i++) {
        // Only the two lowest bits of a channel byte may change; from byte 19 * 4 = 76 on, past
        // the payload, nothing may.
        ASSERT_EQ(encoded.pixels[i] & 0xFC, original.pixels[i] & 0xFC) << i;
        if (i >= 19 * 4) {
            ASSERT_EQ(encoded.pixels[i], original.pixels[i]) << i;
        }
    }
}

TEST_F(EndToEnd, HandWrittenPictureDecodes) {
    // The zero in the middle shows that the file's end comes from its recorded length, not from a
    // terminator.
    Bytes file = {'p', 'a', 'y', 0, 'l', 'o', 'a', 'd', 0xFF};
    write_png_raw(path("hand.png"), 10, 4, 2, 8,
                  pack_payload(payload_layout("got.bin", file, 9), 120));
    RunResult d = run_vesker({"hand.png"}, "\n", dir);
    EXPECT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(read_file(path("got.bin")), file);

    // A zero byte inside the stored name ends it there.
    write_png_raw(path("zero.png"), 10, 4, 2, 8,
                  pack_payload(payload_layout("a.txt\0junk", {}, 0), 120));
    // The explicit 10 keeps the bytes after the zero, which a plain C string would lose. The
    // recorded name length is then 10, and the file's one byte must still be found after all ten,
    // not after "a.txt".
    Bytes name_with_zero = payload_layout(std::string("a.txt\0junk", 10), {'!'}, 1);
    write_png_raw(path("zero.png"), 10, 4, 2, 8, pack_payload(name_with_zero, 120));
    ASSERT_EQ(run_vesker({"zero.png"}, "\n", dir).status, 0);
    EXPECT_EQ(read_file(path("a.txt")), Bytes{'!'});
}

TEST_F(EndToEnd, WrongPasswordGivesTheUnscrambleOfTheStoredBytes) {
    Bytes file = every_value();
    write_file(path("s.bin"), file);
    write_fixture(path("c.png"), Fixture::png_rgb, noisy_rgb(40, 40, 2));
    ASSERT_EQ(run_vesker({"s.bin", "c.png"}, "right\n", dir).status, 0);
    RunResult d = run_vesker({"../c.vesker.png"}, "wrong!\n", out);
    EXPECT_EQ(d.out, banner() + "arguments:\ninput: ../c.vesker.png\nenter password: ");
    // A wrong password is not detected: the run succeeds, and the file even gets its right name,
    // since only its contents depend on the password.
    EXPECT_EQ(d.status, 0);
    Bytes got = read_file(out + "/s.bin");
    ASSERT_EQ(got.size(), file.size());
    const std::string right = "right", wrong = "wrong!";
    for (size_t i = 0; i < file.size(); i++) {
        // The rotation is the password's length, 5 when hiding and 6 when decoding here. For i =
        // 0: 0 ^ 'r' is 0x72, rotated right by 5 it is stored as 0x93, rotated left by 6 that is
        // 0xE4, and ^ 'w' gives 0x93.
        uint8_t stored = rotr8(static_cast<uint8_t>(file[i] ^ right[i % 5]), 5);
        ASSERT_EQ(got[i], rotl8(stored, 6) ^ static_cast<uint8_t>(wrong[i % 6])) << i;
    }
}

TEST_F(EndToEnd, StoredNamesStayInsideTheCurrentFolder) {
    mkdir((out + "/sub").c_str(), 0755);
    // Leading slashes and a leading "../" are dropped, but a ".." further inside refuses the name.
    // "..hidden" is an ordinary name. Folders are not created, so "nosuch/x.txt" fails while names
    // under the existing sub work.
    expect_stored_names(path("n.png"), out,
                        {
                            {"../escape.txt", "escape.txt", "", ""},
                            {"sub/../../x", "", "unsafe file name", "sub/../../x"},
                            {"/abs.txt", "abs.txt", "", ""},
                            {"//sub/deep.txt", "sub/deep.txt", "", ""},
                            {"sub/in.txt", "sub/in.txt", "", ""},
                            {"..hidden", "..hidden", "", ""},
                            {"nosuch/x.txt", "", "could not create file", "nosuch/x.txt"},
                            {"", "", "could not create file", ""},
                        });
    // Looking at the parent folder as well catches a file that climbed out of out.
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"n.png", "out"}));
    EXPECT_EQ(list_dir(out),
              (std::vector<std::string>{"..hidden", "abs.txt", "escape.txt", "sub"}));
    EXPECT_EQ(list_dir(out + "/sub"), (std::vector<std::string>{"deep.txt", "in.txt"}));
}

TEST_F(EndToEnd, PicturesThatHoldNoPayloadAreRefused) {
    write_fixture(path("gray.png"), Fixture::png_gray, asymmetric_rgb(30, 30));
    write_fixture(path("palette.gif"), Fixture::gif, asymmetric_rgb(10, 10));
    // 2 x 2 pixels have 12 channel bytes, room for 3 payload bytes, fewer than the 8 of the two
    // lengths.
    write_fixture(path("tiny.png"), Fixture::png_rgb, asymmetric_rgb(2, 2));
    // Lengths recorded past the end of the picture.
    write_png_raw(path("long.png"), 10, 4, 2, 8, pack_payload(payload_layout("x", {}, 100), 120));
    // In 32-bit arithmetic 8 + 1 + 0xFFFFFFFF wraps to 8, which would seem to fit the 30 bytes
    // this picture holds.
    write_png_raw(path("huge.png"), 10, 4, 2, 8,
                  pack_payload(payload_layout("x", {}, 0xFFFFFFFF), 120));
    Bytes max_name = payload_layout("", {}, 0);
    // Bytes 4 to 7 are the name's length; here 8 + 0xFFFFFFFF would wrap to 7.
    max_name[4] = max_name[5] = max_name[6] = max_name[7] = 0xFF;
    write_png_raw(path("name.png"), 10, 4, 2, 8, pack_payload(max_name, 120));
    for (const char *name :
         {"gray.png", "palette.gif", "tiny.png", "long.png", "huge.png", "name.png"}) {
        RunResult d = run_vesker({std::string("../") + name}, "\n", out);
        EXPECT_EQ(d.status, 1) << name;
        EXPECT_TRUE(
            ends_with(d.out, error_tail("no hidden file in image", std::string("../") + name)))
            << d.out;
    }
    EXPECT_TRUE(list_dir(out).empty());
}

TEST_F(EndToEnd, EncodeErrorRoadsWriteNothing) {
    write_fixture(path("c.png"), Fixture::png_rgb, asymmetric_rgb(8, 8));
    write_text(path("f.txt"), "x");
    mkdir(path("folder").c_str(), 0755);
    // Sparse files: sizes past what the format and the library hold, at no disk cost.
    for (const char *big : {"big", "huge"}) {
        // Opening for writing creates the empty file that truncate then stretches; truncate does
        // not create one.
        FILE *f = fopen(path(big).c_str(), "wb");
        fclose(f);
    }
    ASSERT_EQ(truncate(path("big").c_str(), 600000000), 0);
    // This size does not fit 32 bits: cut down to them it would read as 705032704.
    ASSERT_EQ(truncate(path("huge").c_str(), 5000000000LL), 0);
    write_fixture(path("photo.png"), Fixture::png_rgb, asymmetric_rgb(8, 8));
    write_text(path("photo.vesker.png"), "precious");
    // A hard link is the same file under another name, so comparing names would not notice that
    // the output replaces it. The message shows the output's name, not the alias.
    ASSERT_EQ(link(path("photo.vesker.png").c_str(), path("alias").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message, shown;
    };
    const Case cases[] = {
        {{"missing", "c.png"}, "could not open file", "missing"},
        {{"folder", "c.png"}, "could not open file", "folder"},
        {{"/dev/zero", "c.png"}, "could not open file", "/dev/zero"},
        {{"f.txt", "nothing.png"}, "could not load image", "nothing.png"},
        {{"f.txt", "f.txt"}, "could not load image", "f.txt"},
        {{"big", "c.png"}, "file is too large to hide", "big"},
        {{"huge", "c.png"}, "file is too large to hide", "huge"},
        {{"photo.vesker.png", "photo.png"},
         "output image would overwrite the file to hide",
         "photo.vesker.png"},
        {{"alias", "photo.png"},
         "output image would overwrite the file to hide",
         "photo.vesker.png"},
    };
    // Taken once the whole setup is in place, so a leftover from a failing run shows up as a
    // difference.
    std::vector<std::string> before = list_dir(dir);
    for (const Case &c : cases) {
        RunResult e = run_vesker(c.args, "\n", dir);
        EXPECT_EQ(e.status, 1) << c.args[0];
        EXPECT_TRUE(ends_with(e.out, error_tail(c.message, c.shown))) << e.out;
        // Errors belong to standard output, after the prompt; standard error stays empty.
        EXPECT_EQ(e.err, "");
    }
    EXPECT_EQ(list_dir(dir), before);
    EXPECT_EQ(read_file(path("photo.vesker.png")), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));

    // The output name is taken by a folder: the save fails, nothing else is left.
    mkdir(path("c.vesker.png").c_str(), 0755);
    RunResult e = run_vesker({"f.txt", "c.png"}, "\n", dir);
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(ends_with(e.out, error_tail("could not save image to", "c.vesker.png"))) << e.out;
    before.push_back("c.vesker.png");
    // The comparison depends on order, and list_dir gives sorted names.
    std::sort(before.begin(), before.end());
    EXPECT_EQ(list_dir(dir), before);
}

TEST_F(EndToEnd, ExistingFilesAreReplaced) {
    write_fixture(path("c.png"), Fixture::png_rgb, asymmetric_rgb(20, 20));
    write_text(path("c.vesker.png"), "old");
    write_text(path("s.txt"), "new content");
    ASSERT_EQ(run_vesker({"s.txt", "c.png"}, "\n", dir).status, 0);
    // Longer than the hidden text, so a decode that wrote over it without cutting it would leave a
    // tail.
    write_text(path("s.txt"), "an older and much longer file of that name");
    ASSERT_EQ(run_vesker({"c.vesker.png"}, "\n", dir).status, 0);
    EXPECT_EQ(read_file(path("s.txt")),
              (Bytes{'n', 'e', 'w', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}));
}

TEST_F(EndToEnd, StoredNameKeepsTheDirectoriesTyped) {
    mkdir(path("docs").c_str(), 0755);
    // Decoding does not create folders, so docs must already exist where the file is restored.
    mkdir((out + "/docs").c_str(), 0755);
    write_text(path("docs/plan.txt"), "plan");
    write_fixture(path("c.png"), Fixture::png_rgb, asymmetric_rgb(20, 20));
    ASSERT_EQ(run_vesker({"docs/plan.txt", "c.png"}, "\n", dir).status, 0);
    ASSERT_EQ(run_vesker({"../c.vesker.png"}, "\n", out).status, 0);
    EXPECT_EQ(read_file(out + "/docs/plan.txt"), (Bytes{'p', 'l', 'a', 'n'}));
}

} // namespace
