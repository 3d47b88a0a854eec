// The in-process PNG reader on files whose structure always holds: the input describes a
// picture (its size, its filtered rows or pixels, how it is compressed and cut into IDAT
// chunks, one byte of the stream changed), and the target builds a PNG with every CRC and
// the Adler-32 right, so that the reader's row and block roads are reached, not its
// checksums. The rows it makes after every partial request must be the rows unfiltered
// independently, and the library must load the same pixels; a valid file the reader
// takes at open and then fails, while the library loads it, is a finding too.
#include "fuzz_png.h"
#include "fuzz_support.h"
#include "png_reader.h"
#include "png_writer.h"

#include <IL/il.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// The rows' filtered bytes compressed as one zlib stream, with a sync flush every
// flush_rows rows where that is not 0. Each call of deflate is given room until it is
// done (stored blocks and flushes can outgrow any bound given at the start).
Bytes compress_rows(const Bytes &filtered, uint64_t stride, uint32_t level, uint32_t flush_rows) {
    z_stream z = {};
    deflateInit(&z, static_cast<int>(level));
    Bytes out;
    uint8_t piece[1 << 16];
    auto run = [&](int flush) {
        int result;
        do {
            z.next_out = piece;
            z.avail_out = sizeof piece;
            result = deflate(&z, flush);
            out.insert(out.end(), piece, piece + (sizeof piece - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    };
    for (uint64_t at = 0, row = 0; at < filtered.size(); at += stride, row++) {
        z.next_in = const_cast<uint8_t *>(filtered.data() + at);
        z.avail_in = static_cast<uInt>(stride);
        bool flush = flush_rows != 0 && (row + 1) % flush_rows == 0;
        run(flush ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    }
    run(Z_FINISH);
    deflateEnd(&z);
    return out;
}

// A changed byte of the deflate data, its Adler-32 made right again: the stream is
// inflated as far as it goes and the trailer set to what came out, when that is a whole
// picture's rows. False when it is not (the file would only test the checksum).
bool change_byte(Bytes *stream, uint32_t where, uint8_t value, uint64_t raw_size) {
    if (stream->size() < 8) {
        return false;
    }
    (*stream)[2 + where % (stream->size() - 6)] ^= value | 1;
    z_stream z = {};
    inflateInit2(&z, -15);
    Bytes raw(raw_size + 1);
    z.next_in = stream->data() + 2;
    z.avail_in = static_cast<uInt>(stream->size() - 6);
    z.next_out = raw.data();
    z.avail_out = static_cast<uInt>(raw.size());
    int result = inflate(&z, Z_FINISH);
    uint64_t made = z.total_out;
    inflateEnd(&z);
    if (result != Z_STREAM_END || made != raw_size) {
        return false;
    }
    uint32_t adler = static_cast<uint32_t>(adler32(1, raw.data(), static_cast<uInt>(raw_size)));
    for (int i = 0; i < 4; i++) {
        (*stream)[stream->size() - 4 + static_cast<size_t>(i)] =
            static_cast<uint8_t>(adler >> (24 - 8 * i));
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    Input in = {data, size, 0};
    uint32_t flags = take(&in, 1);
    uint32_t road = flags & 3; // 0 one stream, 1 the writer's blocks, 2 sync flushes, 3 wide
    bool changed = (flags & 4) != 0;
    bool big_chunks = (flags & 8) != 0;
    uint32_t level = (flags >> 4) & 7;
    bool large = (flags & 0xC0) == 0xC0; // several of the writer's blocks: rarely
    uint32_t width = 1 + take(&in, 2) % (large ? 1024 : 96);
    uint32_t height = 1 + take(&in, 2) % (large ? 1500 : 96);
    if (road == 3) {
        width = 699051 + width % 64; // rows past a block's 2 MiB: a row a block
        height = 1 + height % 3;
    }
    uint32_t chunk_seed = take(&in, 2);
    uint32_t requests = 1 + take(&in, 1) % 4;
    uint32_t flush_rows = 1 + take(&in, 1) % 64;
    uint32_t change_at = take(&in, 3);
    uint8_t change_value = static_cast<uint8_t>(take(&in, 1));
    uint64_t row_bytes = uint64_t{width} * 3;
    uint64_t stride = row_bytes + 1;

    Bytes filtered(stride * height);
    Bytes stream;
    if (road == 1 || road == 3) {
        // The writer's own file of these pixels, its stream taken out to be cut anew.
        Bytes pixels(row_bytes * height);
        fill(&in, pixels.data(), pixels.size());
        char *written = nullptr;
        size_t written_size = 0;
        FILE *memory = open_memstream(&written, &written_size);
        PngWriterOptions options = {1 + chunk_seed % 4};
        bool ok = write_png_rgb8_with(memory, pixels.data(), width, height, &options, nullptr);
        fclose(memory);
        Bytes png(written, written + (ok ? written_size : 0));
        free(written);
        stream = idat_data(png);
        if (!ok || !inflate_whole(stream, &filtered)) {
            finding("the writer's stream does not inflate to its rows");
        }
    } else {
        fill(&in, filtered.data(), filtered.size());
        for (uint64_t y = 0; y < height; y++) {
            filtered[y * stride] %= 5;
        }
        stream = compress_rows(filtered, stride, level, road == 2 ? flush_rows : 0);
    }
    if (changed && !change_byte(&stream, change_at, change_value, filtered.size())) {
        return 0;
    }
    Bytes expected;
    if (!changed && !unfilter_all(filtered, width, height, &expected)) {
        finding("a filter byte out of range was built");
    }
    if (changed) {
        if (!inflate_whole(stream, &filtered) ||
            !unfilter_all(filtered, width, height, &expected)) {
            expected.clear(); // a filter byte out of range, or a window the header refuses
        }
    }

    // The file: the stream cut into IDAT chunks of sizes the input picks (from 1 byte to
    // past the reader's 256 KiB pieces), an empty one among them.
    Bytes file = png_start_rgb8(width, height);
    uint64_t piece = big_chunks ? (uint64_t{chunk_seed} << 5) + 1 : chunk_seed % 4096 + 1;
    for (uint64_t at = 0, n = 0; at < stream.size(); n++) {
        uint64_t length = n == 1 ? 0 : std::min<uint64_t>(piece + n % 7, stream.size() - at);
        chunk(file, "IDAT", stream.data() + at, length);
        at += length;
    }
    chunk(file, "IEND", nullptr, 0);

    FILE *f = fopen("input.png", "wb");
    if (f == nullptr) {
        return 0;
    }
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
    int fd = open("input.png", O_RDONLY);
    uint32_t got_width = 0, got_height = 0;
    bool taken = fd >= 0 && png_reader_open(fd, &got_width, &got_height);
    Bytes theirs;
    bool loaded = fuzz_library_pixels(file.data(), file.size(), &theirs);
    if (!changed && !loaded) {
        finding("the library refused a valid file");
    }
    if (!taken) {
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    if (got_width != width || got_height != height) {
        finding("the reader read another size");
    }
    // The rows in a few requests, each checked against the independent rows.
    Bytes ours(row_bytes * height);
    bool made = true;
    for (uint32_t r = 1; r <= requests && made; r++) {
        uint32_t end =
            r == requests ? height : static_cast<uint32_t>(uint64_t{height} * r / requests);
        // Every second request lets the reader go on to the end of its batch.
        png_reader_reach(r % 2 == 0 ? height : 0);
        uint32_t got = 0;
        made = png_reader_rows(ours.data(), end, &got);
        if (made && !expected.empty() &&
            memcmp(ours.data(), expected.data(), got * row_bytes) != 0) {
            finding("the reader's rows differ from the rows unfiltered independently");
        }
    }
    png_reader_close();
    close(fd);
    if (made && (!loaded || theirs != ours)) {
        finding("the reader took a file and made other pixels than the library");
    }
    if (!made && !changed && loaded) {
        finding("the reader took a valid file at open, failed its rows, and the library loads it");
    }
    return 0;
}
