// The inflater on raw bytes beside zlib: a stream it takes must be one zlib takes, with the
// same bytes made from the same bytes used, on both roads of its tables; it reads and
// writes nothing past its slack. The first two bytes set the room for the output.
#include "inflater.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <zlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    uint64_t room = (uint64_t{data[0]} << 8 | data[1]) * 4;
    const uint8_t *stream = data + 2;
    uint64_t stream_size = size - 2;

    std::vector<uint8_t> theirs(room + 1);
    z_stream z = {};
    inflateInit2(&z, -15);
    z.next_in = const_cast<uint8_t *>(stream);
    z.avail_in = static_cast<uInt>(stream_size);
    z.next_out = theirs.data();
    z.avail_out = static_cast<uInt>(theirs.size());
    bool zlib_ended = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out <= room;
    uint64_t zlib_made = z.total_out, zlib_used = z.total_in;
    inflateEnd(&z);

    // Exactly the slack past each end, in blocks of exactly that size (a vector may keep
    // spare capacity behind its size, where ASan sees nothing), so that ASan sees any step
    // beyond it.
    uint8_t *in = static_cast<uint8_t *>(malloc(stream_size + inflater_input_slack));
    uint8_t *ours = static_cast<uint8_t *>(malloc(room + inflater_output_slack));
    if (in == nullptr || ours == nullptr) {
        free(in);
        free(ours);
        return 0;
    }
    memcpy(in, stream, stream_size);
    memset(in + stream_size, 0x5A, inflater_input_slack);
    for (bool avx2 : {true, false}) {
        Inflater *inflater = inflater_new(avx2);
        if (inflater == nullptr) {
            break;
        }
        uint64_t used_in = 0, made = 0;
        bool ok = inflater_run(inflater, in, stream_size, ours, room, &used_in, &made);
        inflater_free(inflater);
        if (ok && (!zlib_ended || made != zlib_made || used_in != zlib_used ||
                   memcmp(ours, theirs.data(), made) != 0)) {
            fprintf(stderr, "the inflater took a stream otherwise than zlib\n");
            abort();
        }
    }
    free(in);
    free(ours);
    return 0;
}
