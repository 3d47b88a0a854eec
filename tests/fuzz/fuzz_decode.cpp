// The decode path on raw file bytes, as the command line runs it: the bytes become a
// picture file (the last byte picks its extension) decoded in a private folder.
#include "fuzz_support.h"
#include "ops.h"

#include <cstdio>

namespace {
const char *const names[] = {"input.png", "input.jpg", "input.bmp", "input.gif",
                             "input.tga", "input.ppm", "input.tif", "input"};

struct Decode {
    const char *path;
    const char *password;
};

void decode(void *context) {
    Decode *d = static_cast<Decode *>(context);
    decode_image(d->path, d->password);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0) {
        return 0;
    }
    const char *name = names[data[size - 1] % 8];
    FILE *f = fopen(name, "wb");
    if (f == nullptr) {
        return 0;
    }
    fwrite(data, 1, size - 1, f);
    fclose(f);
    Decode d = {name, (data[size - 1] & 8) ? "pw" : nullptr};
    fuzz_run(decode, &d);
    fuzz_release_images();
    fuzz_clean(nullptr, 0);
    return 0;
}
