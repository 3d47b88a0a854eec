// The block road against zlib on the whole stream: a PNG in this tool's block layout
// (every block in an IDAT chunk of its own that ends on a sync-flush marker) whose
// pieces' ends the input changes: bytes before a marker replaced, inserted or taken out,
// a final stored block begun before one. The reader must give the verdict zlib gives
// on the whole stream, and where zlib takes it, the same rows. The Adler-32 is set to
// what zlib makes of the whole stream where it ends there, so that only the structure
// decides.
#include "fuzz_png.h"
#include "fuzz_support.h"
#include "png_layout.h"
#include "png_reader.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Raw DEFLATE of data, ended with flush (Z_SYNC_FLUSH or Z_FINISH).
Bytes raw_deflate(const uint8_t *data, size_t size, int level, int strategy, int flush) {
    z_stream z = {};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
    Bytes out(deflateBound(&z, size) + 64);
    z.next_in = const_cast<uint8_t *>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// What zlib makes of the whole raw stream: true when it ends exactly at its last byte
// with want bytes.
bool whole_stream(const Bytes &deflate_data, uint64_t want, Bytes *raw) {
    raw->assign(want + 1, 0);
    z_stream z = {};
    inflateInit2(&z, -15);
    z.next_in = const_cast<uint8_t *>(deflate_data.data());
    z.avail_in = static_cast<uInt>(deflate_data.size());
    z.next_out = raw->data();
    z.avail_out = static_cast<uInt>(raw->size());
    bool ended = inflate(&z, Z_FINISH) == Z_STREAM_END;
    bool whole = ended && z.avail_in == 0 && z.total_out == want;
    inflateEnd(&z);
    raw->resize(want);
    return whole;
}

const uint8_t marker[4] = {0x00, 0x00, 0xFF, 0xFF};

// Changes the end of piece before its marker as the input says; the marker stays last.
void change_end(Bytes *piece, Input *in) {
    uint32_t how = take(in, 1) % 5;
    uint32_t count = 1 + take(in, 1) % 24;
    Bytes extra(count);
    fill(in, extra.data(), extra.size());
    piece->resize(piece->size() - 4); // the marker, put back last
    if (how == 0 && piece->size() > count) {
        memcpy(piece->data() + piece->size() - count, extra.data(), count); // replaced
    } else if (how == 1) {
        piece->insert(piece->end(), extra.begin(), extra.end()); // inserted
    } else if (how == 2) {
        piece->resize(piece->size() > count ? piece->size() - count : 0); // taken out
    } else if (how == 3) {
        // A stored block begun here, final or not, whose length runs past the marker.
        uint32_t length = count + 4 + take(in, 1) % 12;
        piece->push_back(static_cast<uint8_t>(take(in, 1) & 1));
        piece->push_back(static_cast<uint8_t>(length));
        piece->push_back(static_cast<uint8_t>(length >> 8));
        piece->push_back(static_cast<uint8_t>(~length));
        piece->push_back(static_cast<uint8_t>(~length >> 8));
        piece->insert(piece->end(), extra.begin(), extra.end());
    } else {
        // The flush's own empty stored block made final.
        if (piece->size() > 0) {
            piece->back() = static_cast<uint8_t>(piece->back() | 1);
        }
    }
    piece->insert(piece->end(), marker, marker + 4);
}

// A block whose last bytes are a stored block begun before the marker: the block's rows
// end with the marker and the final empty block the block road closes a piece with, and
// the stored block, final or not, holds them, its length as the input says (the length
// that runs to the closing's end reads the same block by block as the rows). data is
// changed in place.
Bytes stored_tail(uint8_t *data, size_t size, int level, int strategy, Input *in) {
    const uint8_t closing[5] = {0x01, 0x00, 0x00, 0xFF, 0xFF};
    uint32_t held = 9 + take(in, 1) % 24; // bytes of the rows after the compressed part
    memcpy(data + size - 9, marker, 4);
    memcpy(data + size - 5, closing, 5);
    Bytes piece = raw_deflate(data, size - held, level, strategy, Z_SYNC_FLUSH);
    uint32_t length = held - 4 + take(in, 1) % 9; // held: through the closing's end
    piece.push_back(static_cast<uint8_t>(take(in, 1) & 1));
    piece.push_back(static_cast<uint8_t>(length));
    piece.push_back(static_cast<uint8_t>(length >> 8));
    piece.push_back(static_cast<uint8_t>(~length));
    piece.push_back(static_cast<uint8_t>(~length >> 8));
    piece.insert(piece.end(), data + size - held, data + size - 5);
    return piece;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    Input in = {data, size, 0};
    uint32_t flags = take(&in, 1);
    int level = (flags & 1) != 0 ? 6 : 1;
    int strategy = (flags >> 1) % 5;
    uint32_t changed = take(&in, 1); // a bit a piece
    uint32_t width = 800 + take(&in, 1) % 200;
    uint64_t row_bytes = uint64_t{width} * 3;
    uint64_t stride = row_bytes + 1;
    uint32_t rows_per_block = png_rows_per_block(row_bytes);
    uint32_t blocks = 2 + take(&in, 1) % 2;
    uint32_t height = rows_per_block * (blocks - 1) + 1 + take(&in, 1) % rows_per_block;

    // Filtered rows of a short pattern from the input: cheap to compress.
    Bytes filtered(stride * height);
    Bytes pattern(64 + take(&in, 1));
    fill(&in, pattern.data(), pattern.size());
    for (uint64_t i = 0; i < filtered.size(); i++) {
        filtered[i] = pattern[i % pattern.size()];
    }
    for (uint64_t y = 0; y < height; y++) {
        filtered[y * stride] %= 5;
    }

    Bytes file = png_start_rgb8(width, height);
    std::vector<Bytes> pieces;
    Bytes deflate_data;
    for (uint32_t k = 0; k < blocks; k++) {
        uint64_t first = uint64_t{k} * rows_per_block * stride;
        uint64_t end = k + 1 == blocks ? filtered.size() : first + rows_per_block * stride;
        bool last = k + 1 == blocks;
        bool change = !last && (changed >> k & 1) != 0;
        Bytes piece;
        if (change && take(&in, 1) % 3 == 0) {
            piece = stored_tail(filtered.data() + first, end - first, level, strategy, &in);
        } else {
            piece = raw_deflate(filtered.data() + first, end - first, level, strategy,
                                last ? Z_FINISH : Z_SYNC_FLUSH);
            if (change) {
                change_end(&piece, &in);
            }
        }
        deflate_data.insert(deflate_data.end(), piece.begin(), piece.end());
        pieces.push_back(piece);
    }
    Bytes raw;
    bool whole = whole_stream(deflate_data, filtered.size(), &raw);
    uLong adler = adler32(1, (whole ? raw : filtered).data(), static_cast<uInt>(filtered.size()));
    Bytes expected;
    bool zlib_takes = whole && unfilter_all(raw, width, height, &expected);
    for (uint32_t k = 0; k < blocks; k++) {
        Bytes idat = k == 0 ? Bytes{0x78, 0x01} : Bytes();
        idat.insert(idat.end(), pieces[k].begin(), pieces[k].end());
        if (k + 1 == blocks) {
            put32(idat, static_cast<uint32_t>(adler));
        }
        chunk(file, "IDAT", idat.data(), idat.size());
    }
    chunk(file, "IEND", nullptr, 0);

    int fd = memfd_create("input.png", MFD_CLOEXEC);
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
        finding("no memory file");
    }
    uint32_t got_width = 0, got_height = 0;
    if (!png_reader_open(fd, &got_width, &got_height)) {
        close(fd);
        return 0; // the library's, whose verdict is its own
    }
    Bytes ours(row_bytes * height);
    uint32_t got = 0;
    bool made = png_reader_rows(ours.data(), height, &got);
    png_reader_close();
    close(fd);
    if (made != zlib_takes) {
        finding(made ? "the reader took a stream zlib refuses whole"
                     : "the reader refused a stream zlib takes whole");
    }
    if (made && ours != expected) {
        finding("the reader made other rows than zlib on the whole stream");
    }
    return 0;
}
