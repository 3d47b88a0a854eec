// The in-process PNG reader on raw file bytes: a file it takes must give the library's
// pixels, byte for byte; a file it refuses is left to the library (its child-process
// road, not run here); nothing it does reads or writes outside its buffers.
#include "fuzz_support.h"
#include "png_reader.h"

#include <IL/il.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {
// Pictures past this are skipped: the fuzzer's memory is bounded.
const uint64_t max_colour_bytes = uint64_t{64} << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    FILE *f = fopen("input.png", "wb");
    if (f == nullptr) {
        return 0;
    }
    fwrite(data, 1, size, f);
    fclose(f);
    int fd = open("input.png", O_RDONLY);
    uint32_t width = 0, height = 0;
    if (fd < 0 || !png_reader_open(fd, &width, &height)) {
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    uint64_t colour_bytes = uint64_t{width} * height * 3;
    if (colour_bytes > max_colour_bytes) {
        png_reader_close();
        close(fd);
        return 0;
    }
    std::vector<uint8_t> ours(colour_bytes);
    // All rows at once, as a carrier is read, or half the rows first and then the rest,
    // as a decode asks for them; the file's size picks which.
    uint32_t got = 0;
    bool made = size % 2 == 0 ? png_reader_rows(ours.data(), height, &got)
                              : png_reader_rows(ours.data(), height / 2, &got) &&
                                    png_reader_rows(ours.data(), height, &got);
    png_reader_close();
    close(fd);
    std::vector<uint8_t> theirs;
    bool loaded = fuzz_library_pixels(data, size, &theirs);
    if (made && (!loaded || theirs != ours)) {
        fprintf(stderr, "the reader took a file and made other pixels than the library\n");
        abort();
    }
    return 0;
}
