// The writer's coders on arbitrary rows: the fast coder's piece, inflated by zlib, gives
// the bytes back exactly and ends as the layout says (the final block, or the marker);
// the whole writer's stream, inflated by zlib and unfiltered, gives the pixels back. The
// first byte sets the row length, the second the piece's place.
#include "fuzz_png.h"
#include "png_deflate.h"
#include "png_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <zlib.h>

namespace {

void check_piece(const uint8_t *rows, size_t size, uint64_t stride, bool last) {
    std::vector<uint8_t> piece(png_deflate_bound(size));
    uint64_t made = 0;
    if (!png_deflate_block(rows, size, stride, last, piece.data(), &made) || made > piece.size()) {
        finding("the fast coder refused rows");
    }
    std::vector<uint8_t> back(size + 1);
    z_stream z = {};
    inflateInit2(&z, -15);
    z.next_in = piece.data();
    z.avail_in = static_cast<uInt>(made);
    z.next_out = back.data();
    z.avail_out = static_cast<uInt>(back.size());
    int result = inflate(&z, Z_SYNC_FLUSH);
    bool same = z.avail_in == 0 && z.total_out == size && memcmp(back.data(), rows, size) == 0;
    inflateEnd(&z);
    static const uint8_t marker[4] = {0, 0, 0xFF, 0xFF};
    bool ends_right =
        last ? result == Z_STREAM_END
             : result == Z_OK && made >= 4 && memcmp(piece.data() + made - 4, marker, 4) == 0;
    if (!same || !ends_right) {
        finding("zlib does not give the fast coder's rows back");
    }
}

void check_writer(const uint8_t *rgb, uint32_t width, uint32_t height) {
    char *png = nullptr;
    size_t png_size = 0;
    FILE *stream = open_memstream(&png, &png_size);
    PngWriterOptions options = {2};
    bool ok = write_png_rgb8_with(stream, rgb, width, height, &options, nullptr);
    fclose(stream);
    if (!ok) {
        free(png);
        finding("the writer refused a picture");
    }
    Bytes file(reinterpret_cast<uint8_t *>(png), reinterpret_cast<uint8_t *>(png) + png_size);
    free(png);
    Bytes filtered((uint64_t{width} * 3 + 1) * height), pixels;
    if (!inflate_whole(idat_data(file), &filtered)) {
        finding("zlib does not take the writer's stream");
    }
    if (!unfilter_all(filtered, width, height, &pixels)) {
        finding("the writer wrote a filter the format does not have");
    }
    if (memcmp(pixels.data(), rgb, pixels.size()) != 0) {
        finding("the writer's picture does not read back");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) {
        return 0;
    }
    uint32_t width = data[0] % 64 + 1;
    bool last = (data[1] & 1) != 0;
    const uint8_t *rows = data + 2;
    size_t rows_size = size - 2;
    check_piece(rows, rows_size, uint64_t{width} * 3 + 1, last);
    uint32_t height = static_cast<uint32_t>(rows_size / (uint64_t{width} * 3));
    if (height > 0) {
        check_writer(rows, width, height);
    }
    return 0;
}
