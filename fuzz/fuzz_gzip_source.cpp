// Fuzzes the index file's gzip reader (GzipSource: pieces inflated by
// libdeflate, the rest handed to zlib), used as loading uses it (a read that
// fails after taking pieces is made again with zlib alone), against zlib's own
// gzip inflate: both give the same bytes and the same failure, if any. The one
// exception is data that zlib refuses and libdeflate reads on through, by
// design (a length code of 286, say): the reader may then take the member, but
// only when its trailer matches the bytes it gave. Inputs are members two ways:
// - the input's bytes as a member, as they are;
// - the input's bytes cut into pieces, each deflated on its own by libdeflate
//   at a level the input picks and joined as saving joins them, in a member
//   with the right trailer, then one byte changed where the input says (or
//   none), to reach the hand-over to zlib from inside a member of pieces.
// The first bytes choose the way, the pieces, the level, the change and the
// sizes of the reads.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "file/byte_source.h"
#include "file/deflate_join.h"
#include "file/gzip_source.h"
#include "libdeflate_pieces.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Outcome {
    Bytes bytes;
    std::optional<std::string> failure;
    bool operator==(const Outcome&) const = default;
};

// zlib's gzip inflate, in 256 KiB reads of the member: the bytes up to a
// failure, then the failure. An empty member ends at once.
Outcome inflate_with_zlib(const Bytes& member) {
    Outcome out;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) __builtin_trap();
    size_t fed = 0;
    bool started = false;
    unsigned char chunk[1 << 16];
    for (;;) {
        if (z.avail_in == 0) {
            const size_t take = std::min(member.size() - fed, size_t{1} << 18);
            if (take == 0) {
                if (started) out.failure = "unexpected end of file";
                break;
            }
            z.next_in = const_cast<unsigned char*>(member.data() + fed);
            z.avail_in = static_cast<uInt>(take);
            fed += take;
        }
        started = true;
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.bytes.insert(out.bytes.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            out.failure = z.msg != nullptr ? z.msg : "corrupt deflate stream";
            break;
        }
        if (out.bytes.size() > (size_t{64} << 20)) break;  // a bomb: not of interest
    }
    inflateEnd(&z);
    return out;
}

Outcome inflate_with_reader(const Bytes& member, size_t read_size, bool pieces_allowed,
                            bool& took_pieces) {
    Outcome out;
    quarvo_index::MemorySource raw(std::as_bytes(std::span(member)));
    quarvo_index::GzipSource gzip(raw, pieces_allowed);
    Bytes chunk(read_size);
    for (;;) {
        std::string error;
        const ssize_t r = gzip.read_some(chunk.data(), chunk.size(), error);
        if (r < 0) {
            out.failure = error;
            break;
        }
        if (r == 0) break;
        out.bytes.insert(out.bytes.end(), chunk.data(), chunk.data() + r);
        if (out.bytes.size() > (size_t{64} << 20)) break;
    }
    took_pieces = gzip.took_pieces();
    return out;
}

// Whether some 8 bytes of the member are the CRC-32 and length of `bytes` (a
// member may be followed by bytes that neither reader looks at).
bool matches_a_trailer(const Bytes& member, const Bytes& bytes) {
    unsigned char trailer[8];
    const auto crc = static_cast<uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()));
    const auto length = static_cast<uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
        trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
    }
    return std::search(member.begin(), member.end(), trailer, trailer + 8) != member.end();
}

void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes joined_member(const unsigned char* data, size_t size, size_t pieces, int level) {
    Bytes member = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    size_t start = 0;
    for (size_t p = 0; p < pieces; ++p) {
        const size_t end = p + 1 == pieces ? size : size * (p + 1) / pieces;
        Bytes piece = quarvo_fuzz::deflate_with_libdeflate(data + start, end - start, level);
        if (p + 1 < pieces && !quarvo_index::make_deflate_stream_continuable(piece)) {
            __builtin_trap();
        }
        member.insert(member.end(), piece.begin(), piece.end());
        start = end;
    }
    put_u32(member, static_cast<uint32_t>(libdeflate_crc32(0, data, size)));
    put_u32(member, static_cast<uint32_t>(size));
    return member;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const unsigned choice = data[0];
    const size_t read_size = 1 + (size_t{data[1]} << 8 | data[2]) * 16;
    const unsigned change = data[3];
    data += 4;
    size -= 4;
    Bytes member;
    if (choice & 1) {
        member.assign(data, data + size);
    } else {
        const size_t pieces = 1 + ((choice >> 1) & 7);
        const int level = static_cast<int>((choice >> 4) % 13);  // libdeflate takes 0 to 12
        member = joined_member(data, size, pieces, level);
        // Change one byte of the member (none when `change` is 0).
        if (change != 0) member[(size_t{change} * 7919) % member.size()] ^= change;
    }
    const Outcome by_zlib = inflate_with_zlib(member);
    bool took_pieces = false;
    Outcome by_reader = inflate_with_reader(member, read_size, true, took_pieces);
    if (by_reader.failure && took_pieces) {
        by_reader = inflate_with_reader(member, read_size, false, took_pieces);
        if (took_pieces) __builtin_trap();
    }
    const bool read_on = by_zlib.failure && !by_reader.failure;
    if (read_on ? !matches_a_trailer(member, by_reader.bytes) : by_reader != by_zlib) {
        __builtin_trap();
    }
    return 0;
}
