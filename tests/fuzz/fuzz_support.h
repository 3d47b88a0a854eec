// Shared by the fuzz targets: a private working folder and the fatal road caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Creates a private folder with a "work" folder inside, makes "work" the current folder
// and sends standard output to /dev/null; once per process.
void fuzz_setup();

// Runs fn(context); the fatal road's message when it ended there (caught, not exited),
// otherwise null.
const char *fuzz_run(void (*fn)(void *), void *context);

// Removes everything in the working folder but the entries named in keep, and aborts when
// anything appeared beside it, outside the working folder.
void fuzz_clean(const char *const *keep, size_t keep_count);

// Deletes the bound image, so that runs do not pile up.
void fuzz_release_images();

// The library's 8-bit RGB pixels of the PNG in memory; false when it refuses it or loads
// it in another layout.
bool fuzz_library_pixels(const uint8_t *data, size_t size, std::vector<uint8_t> *pixels);
