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

// The library's 8-bit RGB pixels of the PNG in memory; false when it refuses it.
bool library_pixels(const uint8_t *data, size_t size, std::vector<uint8_t> *pixels) {
    static bool ready = false;
    if (!ready) {
        ilInit();
        ready = true;
    }
    ILuint image;
    ilGenImages(1, &image);
    ilBindImage(image);
    bool ok = ilLoadL(IL_PNG, data, static_cast<ILuint>(size)) &&
              ilGetInteger(IL_IMAGE_FORMAT) == IL_RGB &&
              ilGetInteger(IL_IMAGE_TYPE) == IL_UNSIGNED_BYTE;
    if (ok) {
        const uint8_t *p = ilGetData();
        pixels->assign(p, p + static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA)));
    }
    ilDeleteImages(1, &image);
    return ok;
}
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
    bool made = size % 2 == 0 ? png_reader_rows(ours.data(), height)
                              : png_reader_rows(ours.data(), height / 2) &&
                                    png_reader_rows(ours.data(), height);
    png_reader_close();
    close(fd);
    std::vector<uint8_t> theirs;
    bool loaded = library_pixels(data, size, &theirs);
    if (made && (!loaded || theirs != ours)) {
        fprintf(stderr, "the reader took a file and made other pixels than the library\n");
        abort();
    }
    return 0;
}
