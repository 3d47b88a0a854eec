// Round trip: a chosen carrier size, name, file and password, encoded then decoded, give
// back the name and the bytes.
#include "fuzz_support.h"
#include "ops.h"

#include <IL/il.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
struct Encode {
    const char *input, *target, *password, *output;
};

void encode(void *context) {
    Encode *e = static_cast<Encode *>(context);
    encode_file(e->input, e->target, e->password, e->output);
}

struct Decode {
    const char *path, *password;
};

void decode(void *context) {
    Decode *d = static_cast<Decode *>(context);
    decode_image(d->path, d->password);
}

std::vector<uint8_t> read_all(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        abort();
    }
    int c;
    while ((c = fgetc(f)) != EOF) {
        bytes.push_back(static_cast<uint8_t>(c));
    }
    fclose(f);
    return bytes;
}

// A carrier written as a binary PPM, which the library reads without help.
void write_carrier(const char *path, uint32_t width, uint32_t height, uint8_t shade) {
    FILE *f = fopen(path, "wb");
    fprintf(f, "P6\n%u %u\n255\n", width, height);
    for (uint64_t i = 0; i < uint64_t{width} * height * 3; i++) {
        fputc(static_cast<int>((i * 31 + shade) & 0xFF), f);
    }
    fclose(f);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size < 5) {
        return 0;
    }
    uint32_t width = data[0] % 40 + 1;
    uint32_t height = data[1] % 40 + 1;
    size_t name_length = data[2] % 12 + 1;
    size_t password_length = data[3] % 10;
    if (size < 5 + name_length + password_length) {
        return 0;
    }
    // Names from a safe alphabet, prefixed so they never meet the carrier's names.
    std::string name = "f_";
    for (size_t i = 0; i < name_length; i++) {
        name += "abcdefghijklmnopqrstuvwxyz0123456789_-"[data[5 + i] % 38];
    }
    std::string password(reinterpret_cast<const char *>(data + 5 + name_length), password_length);
    const uint8_t *file = data + 5 + name_length + password_length;
    size_t file_size = size - 5 - name_length - password_length;

    write_carrier("carrier.ppm", width, height, data[4]);
    FILE *f = fopen(name.c_str(), "wb");
    fwrite(file, 1, file_size, f);
    fclose(f);
    const char *typed = password_length > 0 && password[0] != '\0' ? password.c_str() : nullptr;
    Encode e = {name.c_str(), "carrier.ppm", typed, "carrier.vesker.png"};
    if (fuzz_run(encode, &e) != nullptr) {
        abort(); // a valid encode must not fail
    }
    std::string kept = name + ".orig";
    rename(name.c_str(), kept.c_str());
    Decode d = {"carrier.vesker.png", typed};
    if (fuzz_run(decode, &d) != nullptr) {
        abort();
    }
    if (read_all(name) != std::vector<uint8_t>(file, file + file_size)) {
        abort();
    }
    fuzz_release_images();
    fuzz_clean(nullptr, 0);
    return 0;
}
