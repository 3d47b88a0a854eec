// The payload reader on a chosen pixel buffer, geometry, layout and password: whatever
// the buffer holds, no byte outside it is read.
#include "fuzz_support.h"
#include "ops.h"

#include <IL/il.h>
#include <cstring>
#include <string>
#include <vector>

namespace {
// A pixel takes channels times channel_bytes bytes, so the 16-bit RGB entry needs 3 * 2 = 6.
struct Layout {
    ILubyte channels;
    ILenum format;
    ILenum type;
    uint32_t channel_bytes;
};
const Layout layouts[] = {
    {3, IL_RGB, IL_UNSIGNED_BYTE, 1},       {4, IL_RGBA, IL_UNSIGNED_BYTE, 1},
    {1, IL_LUMINANCE, IL_UNSIGNED_BYTE, 1}, {2, IL_LUMINANCE_ALPHA, IL_UNSIGNED_BYTE, 1},
    {3, IL_RGB, IL_UNSIGNED_SHORT, 2},      {3, IL_BGR, IL_UNSIGNED_BYTE, 1},
};

struct Read {
    const char *password;
};

// Fits decode_bound_image to the callback fuzz_run expects; the image to read must already be
// bound.
void read_bound(void *context) {
    decode_bound_image("fuzz-image", static_cast<Read *>(context)->password);
}
} // namespace

// The first four bytes pick the width, height, layout and password length; the password follows,
// and what remains is pixel data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size < 4) {
        return 0;
    }
    static bool ready = false;
    if (!ready) {
        ilInit();
        ready = true;
    }
    uint32_t width = data[0] % 64 + 1;
    uint32_t height = data[1] % 64 + 1;
    const Layout &layout = layouts[data[2] % 6];
    size_t password_length = data[3] % 8;
    if (size < 4 + password_length) {
        return 0;
    }
    std::string password(reinterpret_cast<const char *>(data + 4), password_length);
    const uint8_t *pixels = data + 4 + password_length;
    size_t available = size - 4 - password_length;
    size_t needed = size_t{width} * height * layout.channels * layout.channel_bytes;
    std::vector<uint8_t> buffer(needed, 0);
    // Missing pixel bytes stay zero and surplus ones are ignored, so a short input still gives a
    // full buffer of at most 64 * 64 * 6 bytes.
    memcpy(buffer.data(), pixels, available < needed ? available : needed);
    ILuint image;
    ilGenImages(1, &image);
    ilBindImage(image);
    if (ilTexImage(width, height, 1, layout.channels, layout.format, layout.type, buffer.data())) {
        // A length of zero is passed as null, so the read without a password is reached too.
        Read r = {password_length > 0 ? password.c_str() : nullptr};
        fuzz_run(read_bound, &r);
    }
    // fuzz_run comes back after a caught fatal as well, so the image is deleted on both roads.
    ilDeleteImages(1, &image);
    fuzz_clean(nullptr, 0);
    return 0;
}
