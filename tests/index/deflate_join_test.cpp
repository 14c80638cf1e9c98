// Streams deflated piece by piece and joined: zlib must inflate the joined
// stream to exactly the pieces' bytes, whatever blocks the compressor chose
// (stored, fixed or dynamic Huffman) and wherever a piece ends.
#include "file/deflate_join.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

using namespace quarvo_index;

namespace {

using Bytes = std::vector<unsigned char>;

// Gives one complete raw deflate stream. The buffer starts at libdeflate's worst-case bound,
// because compression returns 0 when the output does not fit, and is then cut to the bytes
// written.
Bytes deflate_whole(const Bytes& data, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_deflate_compress_bound(c, data.size()));
    out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// zlib's reading of a raw deflate stream; fails the test unless the stream ends
// exactly at the end of the bytes.
Bytes inflate_raw(const Bytes& stream, size_t expected_size) {
    z_stream z{};
    // Negative window bits select raw deflate with a 32 KiB window: no zlib header or checksum is
    // expected.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    // The spare byte lets a stream that yields too much show up as a wrong size or a missing
    // Z_STREAM_END.
    Bytes out(expected_size + 1);
    z.next_in = const_cast<unsigned char*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    // zlib stops after the first block marked final, so input left here means that a block before
    // the end still carried that mark.
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

Bytes sample(const std::string& kind, size_t size, std::mt19937& rng) {
    Bytes data(size);
    if (kind == "random") {
        for (auto& b : data) b = static_cast<unsigned char>(rng());
    } else if (kind == "zeros") {
        // all zero
    } else if (kind == "text") {
        const std::string words[] = {"graph ", "layer ", "node ", "vector ", "list ", "\n"};
        // Only the inner loop advances i, and its check cuts the last word off at size.
        for (size_t i = 0; i < size;) {
            for (char ch : words[rng() % 6]) {
                if (i < size) data[i++] = static_cast<unsigned char>(ch);
            }
        }
    } else {
        // Record-like: random floats, then 16-byte ids with twelve zero bytes.
        for (size_t i = 0; i < size; ++i) {
            // In each 1024-byte stretch, offset 512 starts an id: 512 to 515 get random values
            // below 64, and 516 to 527 are zero.
            const size_t in_node = i % 1024;
            const bool id_byte = in_node >= 512 && in_node % 16 >= 4;
            data[i] = id_byte ? 0 : static_cast<unsigned char>(rng() % (in_node < 512 ? 256 : 64));
        }
    }
    return data;
}

}  // namespace

TEST(DeflateJoin, JoinedPiecesInflateToTheWholeInput) {
    std::mt19937 rng(3);
    for (const std::string kind : {"random", "zeros", "text", "record"}) {
        for (int level : {1, 6, 9}) {
            for (size_t piece : {size_t{1}, size_t{777}, size_t{70000}, size_t{300000}}) {
                // Makes three full pieces and a shorter or equal last one that is never empty:
                // piece 777 gives 2591 bytes, so the last holds 260; piece 1 gives four single
                // bytes.
                const Bytes data = sample(kind, 3 * piece + piece / 3 + 1, rng);
                Bytes joined;
                for (size_t at = 0; at < data.size(); at += piece) {
                    const size_t end = std::min(data.size(), at + piece);
                    Bytes stream = deflate_whole(Bytes(data.begin() + static_cast<long>(at),
                                                       data.begin() + static_cast<long>(end)),
                                                 level);
                    // The last piece keeps its final block, which ends the joined stream.
                    if (end != data.size()) {
                        ASSERT_TRUE(make_deflate_stream_continuable(stream))
                            << kind << " level " << level << " piece " << piece;
                    }
                    joined.insert(joined.end(), stream.begin(), stream.end());
                }
                EXPECT_EQ(inflate_raw(joined, data.size()), data)
                    << kind << " level " << level << " piece " << piece;
            }
        }
    }
}

TEST(DeflateJoin, RefusesBytesThatAreNotOneWholeStream) {
    std::mt19937 rng(4);
    const Bytes data = sample("text", 50000, rng);
    const Bytes stream = deflate_whole(data, 6);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes cut(stream.begin(), stream.end() - 3);
    Bytes trailing = stream;
    trailing.push_back(0x55);
    Bytes reserved_type = stream;
    // Bit 0 is the final-block flag and bits 1 and 2 the type, so this sets type 3 whatever the
    // compressor chose and leaves the flag alone.
    reserved_type[0] |= 0x06;  // block type 3
    const Case cases[] = {{"empty", {}},
                          {"cut short", cut},
                          {"followed by a byte", trailing},
                          {"reserved block type", reserved_type}};
    for (const Case& c : cases) {
        // Works on a copy, since the call may modify its argument; comparing with the original
        // afterwards checks that a refusal leaves the bytes unchanged.
        Bytes bytes = c.bytes;
        EXPECT_FALSE(make_deflate_stream_continuable(bytes)) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
    }
}
