// Reference readers: what libpng and the image library make of a file.
#include "support.h"

#include "console.h"
#include "ending.h"
#include "output_file.h"

#include <IL/il.h>
#include <IL/ilu.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <png.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

// Two separate decoders bring a file to the same form, 8-bit R G B with the top row first, so
// their results can be compared byte for byte. The first reads the header and then the pixels
// through libpng's png_image interface; the second loads, converts and if necessary flips a
// temporary image. After a false return, out may already be partly filled.
bool read_png_with_libpng(const std::string &path, Rgb *out) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    out->width = image.width;
    out->height = image.height;
    out->pixels.assign(PNG_IMAGE_SIZE(image), 0);
    // Row stride 0 means tightly packed rows. With no background given, transparent pixels are
    // blended onto the buffer, here the zeros just assigned.
    bool ok = png_image_finish_read(&image, nullptr, out->pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

bool read_with_library(const std::string &path, Rgb *out) {
    init_library();
    ILuint image;
    ilGenImages(1, &image);
    ilBindImage(image);
    bool ok = ilLoadImage(path.c_str()) && ilConvertImage(IL_RGB, IL_UNSIGNED_BYTE);
    if (ok) {
        if (ilGetInteger(IL_IMAGE_ORIGIN) == IL_ORIGIN_LOWER_LEFT) {
            iluFlipImage();
        }
        out->width = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_WIDTH));
        out->height = static_cast<uint32_t>(ilGetInteger(IL_IMAGE_HEIGHT));
        const uint8_t *data = ilGetData();
        // The pointer belongs to the bound image, so the pixels are copied before it is deleted.
        // The size is computed in 64 bits.
        out->pixels.assign(data, data + uint64_t{out->width} * out->height * 3);
    }
    ilDeleteImages(1, &image);
    return ok;
}
