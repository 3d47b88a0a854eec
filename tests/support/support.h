// Helpers shared by the tests: temporary folders, running the tool, fixture pictures.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

using Bytes = std::vector<uint8_t>;

// A fresh private folder under the system's temporary folder.
std::string make_temp_dir();
void remove_tree(const std::string &path);
void write_file(const std::string &path, const Bytes &bytes);
void write_text(const std::string &path, const std::string &text);
Bytes read_file(const std::string &path);
bool file_exists(const std::string &path);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &path);

struct RunResult {
    int status;      // exit status, or 128 + signal
    std::string out; // standard output
    std::string err; // standard error
    long peak_kib;   // the child's peak resident memory
};

// Runs build/vesker with the arguments in cwd, standard input fed from input.
RunResult run_vesker(const std::vector<std::string> &args, const std::string &input,
                     const std::string &cwd);
// The same for any program, with optional resource limits applied in the child.
struct ChildLimits {
    uint64_t file_size = 0;           // RLIMIT_FSIZE when nonzero
    bool file_size_signal = false;    // SIGXFSZ left at its default with it (else ignored)
    uint64_t address_space = 0;       // RLIMIT_AS when nonzero
    unsigned alarm_seconds = 0;       // SIGALRM ends a run that hangs
    bool core_unlimited = false;      // RLIMIT_CORE raised as far as it goes
    std::vector<int> ignored_signals; // SIG_IGN when the program starts
};
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &input, const std::string &cwd,
                      const ChildLimits &limits = ChildLimits());
// Starts the tool without waiting; finish_vesker collects it. Standard input is empty;
// standard output goes to /dev/null, or to a pipe whose read end lands in out_fd.
int start_vesker(const std::vector<std::string> &args, const std::string &cwd,
                 int *out_fd = nullptr, const ChildLimits &limits = ChildLimits());
RunResult finish_vesker(int pid);
std::string read_until_closed(int fd);
// An operation as the command line starts it: one argument decodes, two encode; made is
// the file it makes, beneath its folder.
struct Operation {
    const char *what;
    std::vector<std::string> args;
    std::string made;
};
// Runs the Operation at context in this process, with no password.
void run_operation(void *context);

// Runs fn in a forked child of the test, in folder, with a pipe to report on; returns
// what it wrote there once it ended (it ends with _exit when fn returns).
std::string run_in_child(const std::string &folder, void (*fn)(void *context, int report_fd),
                         void *context);
// In a child process: replaces it with the program; exits 127 when that fails.
[[noreturn]] void exec_program(const std::string &program, const std::vector<std::string> &args);

// A test with a fresh private folder, removed afterwards.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = make_temp_dir();
    }
    void TearDown() override {
        remove_tree(dir);
    }
    std::string path(const std::string &name) const {
        return dir + "/" + name;
    }
    std::string dir;
};

// Pseudo-random bytes, the same for the same seed.
Bytes random_bytes(size_t size, uint32_t seed);

// size bytes (zeros) that end where an unreadable page begins: a read or write one byte
// past them faults, with or without a sanitizer. Free with free_guarded.
struct Guarded {
    uint8_t *data;
    size_t size;
    void *map;
    size_t map_size;
};
Guarded guarded_bytes(size_t size);
void free_guarded(Guarded *g);

// Writes a stream's bits, first bit lowest; Huffman codes go most significant bit first.
struct BitWriter {
    std::vector<uint8_t> bytes;
    unsigned bits = 0;
    void put(uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; i++, bits++) {
            if (bits % 8 == 0) {
                bytes.push_back(0);
            }
            bytes.back() = static_cast<uint8_t>(bytes.back() | ((value >> i) & 1) << (bits % 8));
        }
    }
    void code(uint32_t code, unsigned length) {
        for (unsigned i = length; i-- > 0;) {
            put(code >> i & 1, 1);
        }
    }
};

// raw compressed by zlib at once, with deflateInit2's settings (window_bits below 0 for a
// raw stream), ended by deflate's flush (Z_SYNC_FLUSH leaves the stream open).
Bytes zlib_deflate(const Bytes &raw, int level, int window_bits, int mem_level, int strategy,
                   int flush = Z_FINISH);
std::string vesker_binary();

// The console text every run starts with.
std::string banner();

// In-process: runs fn, catching the tool's fatal road. Returns true when it was taken and
// fills message and path ("(null)" for none).
bool catches_fatal(void (*fn)(void *), void *context, std::string *message, std::string *path);

// Pictures. Pixel (x, y), y = 0 the top row: every pixel of the asymmetric fixture
// differs, so a flipped row order or swapped channels show at once.
struct Rgb {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes pixels; // top row first, R G B
};
Rgb asymmetric_rgb(uint32_t width, uint32_t height);
Rgb noisy_rgb(uint32_t width, uint32_t height, uint32_t seed);
// The benchmark's pictures: gradients and sines, and the same with blobs and noise of
// +-12 like a photograph.
Rgb smooth_rgb(uint32_t width, uint32_t height);
Rgb photo_rgb(uint32_t width, uint32_t height);
// A clean synthetic gradient: each channel a ramp, across, down and along the diagonal.
Rgb gradient_rgb(uint32_t width, uint32_t height);
// At most 251 colours, for the palette forms.
Rgb few_colours(uint32_t width, uint32_t height);

enum class Fixture {
    png_rgb,
    png_gray,
    png_gray_alpha,
    png_palette,
    png_rgba,
    png_rgb16,
    bmp24_bottom_up,
    bmp24_top_down,
    bmp8_palette,
    tga_bottom_left,
    gif,
    jpeg,
    ppm,
};
const char *fixture_extension(Fixture kind);
const char *fixture_name(Fixture kind);
// Writes the picture in the given form (gray forms take the red channel, palettes hold
// the picture's colours exactly; JPEG is lossy).
void write_fixture(const std::string &path, Fixture kind, const Rgb &picture);

// A PNG written directly from rows of the given colour type and depth (raw samples,
// big-endian for 16 bits), with an optional palette (R G B triples).
void write_png_raw(const std::string &path, uint32_t width, uint32_t height, int colour_type,
                   int depth, const Bytes &samples, const Bytes &palette = Bytes());

// A big-endian 32-bit value, and a whole PNG chunk (length, type, data, CRC), appended.
void put_be32(Bytes &b, uint32_t v);
void png_chunk(Bytes &file, const char *type, const Bytes &data);
// The signature and the IHDR chunk of a picture without interlace.
Bytes png_start(uint32_t width, uint32_t height, int colour_type, int depth);

// Decodes a PNG to 8-bit RGB with libpng; false when libpng refuses it.
bool read_png_with_libpng(const std::string &path, Rgb *out);
// Initialises the image library in the test's process, once.
void init_library();

// Loads a picture with the image library and converts it to 8-bit RGB, top row first.
bool read_with_library(const std::string &path, Rgb *out);

// Payload bytes held by 8-bit RGB colour bytes from the first on.
Bytes payload_bytes(const Bytes &colour_bytes, size_t count, size_t first_byte = 0);

// Colour bytes of 0x90 whose low bits hold payload from the first byte on.
Bytes pack_payload(const Bytes &payload, size_t colour_bytes);
// The payload layout: recorded file length, name length, name, file bytes.
Bytes payload_layout(const std::string &name, const Bytes &file, uint32_t recorded_length);

bool ends_with(const std::string &text, const std::string &tail);

// True when the folder holds a temporary file of the tool (".vesker-" and six more).
bool has_temporary_file(const std::string &folder);
