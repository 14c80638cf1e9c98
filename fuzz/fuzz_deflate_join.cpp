// Fuzzes the joining of deflate streams two ways, each checked against zlib's
// inflate:
// - the input's bytes cut into pieces, each compressed on its own by libdeflate
//   at a level the input picks, made continuable and concatenated (as the index
//   file's writer joins its blocks): the joined stream must inflate to the
//   input's bytes exactly;
// - the input itself taken as a deflate stream: the joiner either refuses it
//   and leaves it as it was, or, when zlib reads it as one complete stream, its
//   joined form followed by another stream must inflate to the same bytes.
// The first byte chooses the mode, the number of pieces and the level.
#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "file/deflate_join.h"
#include "libdeflate_pieces.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The whole output of inflating a raw deflate stream, or nothing when zlib
// finds it malformed, truncated or followed by bytes past its final block.
std::optional<Bytes> inflate_raw(const Bytes& stream) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) __builtin_trap();
    Bytes out;
    unsigned char chunk[1 << 14];
    z.next_in = const_cast<unsigned char*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // ran out of input
        if (out.size() > (size_t{64} << 20)) break;       // a bomb: not of interest
    }
    const bool complete = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!complete) return std::nullopt;
    return out;
}

// The pieces' joined stream must inflate to exactly the bytes they held.
void join_pieces(const unsigned char* data, size_t size, size_t pieces, int level) {
    Bytes joined;
    size_t start = 0;
    for (size_t p = 0; p < pieces; ++p) {
        const size_t end = p + 1 == pieces ? size : size * (p + 1) / pieces;
        Bytes piece = quarvo_fuzz::deflate_with_libdeflate(data + start, end - start, level);
        if (p + 1 < pieces && !quarvo_index::make_deflate_stream_continuable(piece)) {
            __builtin_trap();  // libdeflate's own output must always be joinable
        }
        joined.insert(joined.end(), piece.begin(), piece.end());
        start = end;
    }
    const auto inflated = inflate_raw(joined);
    if (!inflated || *inflated != Bytes(data, data + size)) __builtin_trap();
}

// Arbitrary bytes: the joiner either refuses them untouched, or its
// continuable form of a stream zlib reads inflates to the same bytes. (The
// joiner walks the block structure only, so it may accept streams that zlib
// refuses for their contents, such as a distance too far back.)
void join_arbitrary(const unsigned char* data, size_t size) {
    Bytes stream(data, data + size);
    if (!quarvo_index::make_deflate_stream_continuable(stream)) {
        if (stream != Bytes(data, data + size)) __builtin_trap();
        return;
    }
    const auto original = inflate_raw(Bytes(data, data + size));
    if (!original) return;
    Bytes followed = stream;
    const unsigned char nothing = 0;
    const Bytes empty = quarvo_fuzz::deflate_with_libdeflate(&nothing, 0, 1);
    followed.insert(followed.end(), empty.begin(), empty.end());
    const auto joined = inflate_raw(followed);
    if (!joined || *joined != *original) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned choice = data[0];
    if (choice & 1) {
        join_arbitrary(data + 1, size - 1);
    } else {
        const size_t pieces = 1 + ((choice >> 1) & 7);
        const int level = static_cast<int>((choice >> 4) % 13);  // libdeflate takes 0 to 12
        join_pieces(data + 1, size - 1, pieces, level);
    }
    return 0;
}
