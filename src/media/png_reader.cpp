#include "png_reader.h"

#include "image_header.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

const size_t read_piece = size_t{1} << 20; // file bytes read at a time
const uint32_t max_idat_chunks = 1u << 22;

struct Span {
    uint64_t offset; // of the chunk's data in the file
    uint32_t length;
};

// The one picture being read: its IDAT chunks, the stream and the rows done.
struct Reader {
    int fd = -1;
    uint32_t width = 0, height = 0;
    uint64_t row_bytes = 0; // width * 3
    Span *idat = nullptr;
    uint32_t idat_count = 0;
    uint32_t next_idat = 0;   // the chunk the next input comes from
    uint64_t idat_taken = 0;  // bytes of that chunk already read
    uint8_t *input = nullptr; // read_piece bytes
    uint8_t *filtered = nullptr; // one filtered row: filter byte and row_bytes
    uint64_t filtered_used = 0;
    z_stream z;
    bool z_ready = false;
    bool z_ended = false;
    uint32_t rows_done = 0;
};

Reader reader;

uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool read_exactly(int fd, uint64_t offset, uint8_t *buffer, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = pread(fd, buffer + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// CRC of a chunk's type and data, read from the file in pieces.
bool chunk_crc_ok(int fd, uint64_t type_offset, uint32_t length, uint8_t *buffer) {
    uLong crc = crc32(0, nullptr, 0);
    uint64_t left = uint64_t{length} + 4;
    uint64_t at = type_offset;
    while (left > 0) {
        size_t take = left < read_piece ? static_cast<size_t>(left) : read_piece;
        if (!read_exactly(fd, at, buffer, take)) {
            return false;
        }
        crc = crc32(crc, buffer, static_cast<uInt>(take));
        at += take;
        left -= take;
    }
    uint8_t stored[4];
    return read_exactly(fd, at, stored, 4) && be32(stored) == static_cast<uint32_t>(crc);
}

bool is_critical(const uint8_t *type) {
    return (type[0] & 0x20) == 0;
}

// Walks every chunk to IEND, checking lengths and CRCs; records the IDAT chunks.
bool check_structure(int fd, uint64_t file_size, uint8_t *buffer) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t head[8];
    if (!read_exactly(fd, 0, head, 8) || memcmp(head, signature, 8) != 0) {
        return false;
    }
    uint64_t at = 8;
    bool seen_header = false, idat_done = false;
    size_t capacity = 0;
    for (;;) {
        if (at + 12 > file_size || !read_exactly(fd, at, head, 8)) {
            return false;
        }
        uint32_t length = be32(head);
        const uint8_t *type = head + 4;
        if (length > 0x7FFFFFFFu || at + 12 + length > file_size ||
            !chunk_crc_ok(fd, at + 4, length, buffer)) {
            return false;
        }
        if (!seen_header) {
            uint8_t h[13];
            if (memcmp(type, "IHDR", 4) != 0 || length != 13 || !read_exactly(fd, at + 8, h, 13)) {
                return false;
            }
            reader.width = be32(h);
            reader.height = be32(h + 4);
            // 8-bit RGB, deflate, adaptive filtering, no interlace.
            if (h[8] != 8 || h[9] != 2 || h[10] != 0 || h[11] != 0 || h[12] != 0 ||
                reader.width == 0 || reader.height == 0 || reader.width > 0x7FFFFFFFu ||
                reader.height > 0x7FFFFFFFu ||
                uint64_t{reader.width} * reader.height * 3 >= image_data_limit) {
                return false;
            }
            seen_header = true;
        } else if (memcmp(type, "IDAT", 4) == 0) {
            if (idat_done || reader.idat_count == max_idat_chunks) {
                return false; // IDAT chunks must follow each other
            }
            if (reader.idat_count == capacity) {
                capacity = capacity == 0 ? 64 : capacity * 2;
                Span *grown = static_cast<Span *>(realloc(reader.idat, capacity * sizeof(Span)));
                if (grown == nullptr) {
                    return false;
                }
                reader.idat = grown;
            }
            reader.idat[reader.idat_count++] = {at + 8, length};
        } else if (memcmp(type, "IEND", 4) == 0) {
            return reader.idat_count > 0;
        } else if (memcmp(type, "tRNS", 4) == 0 || is_critical(type)) {
            return false; // alpha added, a palette, or a chunk the reader does not know
        } else if (reader.idat_count > 0) {
            idat_done = true;
        }
        at += 12 + uint64_t{length};
    }
}

inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    int p = a + b - c;
    int pa = abs(p - a);
    int pb = abs(p - b);
    int pc = abs(p - c);
    if (pa <= pb && pa <= pc) {
        return a;
    }
    return pb <= pc ? b : c;
}

// Reconstructs one row from its filtered bytes; up is the row above (zeros for the first).
bool unfilter(uint8_t filter, const uint8_t *in, const uint8_t *up, uint8_t *out, uint64_t n) {
    switch (filter) {
    case 0:
        memcpy(out, in, n);
        return true;
    case 1:
        for (uint64_t i = 0; i < n; i++) {
            out[i] = static_cast<uint8_t>(in[i] + (i >= 3 ? out[i - 3] : 0));
        }
        return true;
    case 2: {
        uint64_t i = 0;
#if defined(__SSE2__)
        for (; i + 16 <= n; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(up + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_add_epi8(x, b));
        }
#endif
        for (; i < n; i++) {
            out[i] = static_cast<uint8_t>(in[i] + up[i]);
        }
        return true;
    }
    case 3:
        for (uint64_t i = 0; i < n; i++) {
            uint32_t a = i >= 3 ? out[i - 3] : 0;
            out[i] = static_cast<uint8_t>(in[i] + ((a + up[i]) >> 1));
        }
        return true;
    case 4:
        for (uint64_t i = 0; i < 3 && i < n; i++) {
            out[i] = static_cast<uint8_t>(in[i] + up[i]);
        }
        for (uint64_t i = 3; i < n; i++) {
            out[i] = static_cast<uint8_t>(in[i] + paeth(out[i - 3], up[i], up[i - 3]));
        }
        return true;
    default:
        return false;
    }
}

// Feeds the stream its next piece of IDAT data; false when there is none left.
bool refill() {
    while (reader.next_idat < reader.idat_count &&
           reader.idat_taken == reader.idat[reader.next_idat].length) {
        reader.next_idat++;
        reader.idat_taken = 0;
    }
    if (reader.next_idat == reader.idat_count) {
        return false;
    }
    const Span &span = reader.idat[reader.next_idat];
    uint64_t left = span.length - reader.idat_taken;
    size_t take = left < read_piece ? static_cast<size_t>(left) : read_piece;
    if (!read_exactly(reader.fd, span.offset + reader.idat_taken, reader.input, take)) {
        return false;
    }
    reader.idat_taken += take;
    reader.z.next_in = reader.input;
    reader.z.avail_in = static_cast<uInt>(take);
    return true;
}

// Inflates the next filtered row into reader.filtered; false when the stream cannot give it.
bool next_filtered_row() {
    uint64_t stride = reader.row_bytes + 1;
    while (reader.filtered_used < stride) {
        if (reader.z_ended) {
            return false;
        }
        if (reader.z.avail_in == 0 && !refill()) {
            return false;
        }
        uint64_t want = stride - reader.filtered_used;
        reader.z.next_out = reader.filtered + reader.filtered_used;
        reader.z.avail_out = static_cast<uInt>(want < (1u << 30) ? want : (1u << 30));
        uInt before = reader.z.avail_out;
        int result = inflate(&reader.z, Z_NO_FLUSH);
        reader.filtered_used += before - reader.z.avail_out;
        if (result == Z_STREAM_END) {
            reader.z_ended = true;
        } else if (result != Z_OK && !(result == Z_BUF_ERROR && reader.z.avail_in == 0)) {
            return false;
        }
    }
    reader.filtered_used = 0;
    return true;
}

} // namespace

bool png_reader_open(int fd, uint32_t *width, uint32_t *height) {
    png_reader_close();
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size < 0) {
        return false;
    }
    reader.input = static_cast<uint8_t *>(malloc(read_piece));
    if (reader.input == nullptr ||
        !check_structure(fd, static_cast<uint64_t>(info.st_size), reader.input)) {
        png_reader_close();
        return false;
    }
    reader.fd = fd;
    reader.row_bytes = uint64_t{reader.width} * 3;
    reader.filtered = static_cast<uint8_t *>(malloc(reader.row_bytes + 1));
    memset(&reader.z, 0, sizeof reader.z);
    if (reader.filtered == nullptr || inflateInit(&reader.z) != Z_OK) {
        png_reader_close();
        return false;
    }
    reader.z_ready = true;
    *width = reader.width;
    *height = reader.height;
    return true;
}

bool png_reader_rows(uint8_t *image, uint32_t row_end) {
    if (!reader.z_ready || row_end > reader.height) {
        return false;
    }
    static const uint8_t zero_row[64] = {0};
    while (reader.rows_done < row_end) {
        if (!next_filtered_row()) {
            return false;
        }
        uint8_t *out = image + uint64_t{reader.rows_done} * reader.row_bytes;
        const uint8_t *up = reader.rows_done > 0 ? out - reader.row_bytes : nullptr;
        uint8_t filter = reader.filtered[0];
        if (up == nullptr) {
            // Above the first row lies a row of zeros: Up is None, Avg and Paeth lean left.
            if (filter == 2) {
                filter = 0;
            } else if (filter == 4) {
                filter = 1;
            } else if (filter == 3) {
                for (uint64_t i = 0; i < reader.row_bytes; i++) {
                    uint32_t a = i >= 3 ? out[i - 3] : 0;
                    out[i] = static_cast<uint8_t>(reader.filtered[1 + i] + (a >> 1));
                }
                reader.rows_done++;
                continue;
            }
            up = zero_row;
        }
        if (!unfilter(filter, reader.filtered + 1, up, out, reader.row_bytes)) {
            return false;
        }
        reader.rows_done++;
    }
    return true;
}

void png_reader_close() {
    if (reader.z_ready) {
        inflateEnd(&reader.z);
    }
    free(reader.idat);
    free(reader.input);
    free(reader.filtered);
    reader = Reader();
}
