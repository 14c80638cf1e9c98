// The index file's gzip reader gives a member's exact bytes whether saving
// wrote it (pieces joined at markers, inflated by libdeflate) or another
// writer did: one deflate stream, or one with sync flushes whose pieces refer
// back across their markers (handed to zlib with the window).
#include "file/gzip_source.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "file/byte_source.h"
#include "file/persistence.h"
#include "file/record_codec.h"
#include "graph/hnsw_index.h"
#include "test_data.h"

using namespace quarvo_index;

namespace {

using Bytes = std::vector<unsigned char>;

// zlib's gzip member of `data`, with a sync flush after every `flush_every`
// bytes (0: none).
Bytes zlib_member(const Bytes& data, size_t flush_every) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + data.size() / 1000 + 1024);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const size_t step = flush_every == 0 ? data.size() : flush_every;
    for (size_t at = 0; at < data.size(); at += step) {
        const size_t take = std::min(step, data.size() - at);
        z.next_in = const_cast<unsigned char*>(data.data() + at);
        z.avail_in = static_cast<uInt>(take);
        const bool last = at + take == data.size();
        EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH), last ? Z_STREAM_END : Z_OK);
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Read {
    Bytes bytes;
    std::string failure;
    bool took_pieces = false;
};

Read read_member(const Bytes& member, size_t read_size) {
    MemorySource raw(std::as_bytes(std::span(member)));
    GzipSource gzip(raw);
    Read out;
    Bytes chunk(read_size);
    for (;;) {
        const ssize_t r = gzip.read_some(chunk.data(), chunk.size(), out.failure);
        if (r <= 0) break;
        out.bytes.insert(out.bytes.end(), chunk.data(), chunk.data() + r);
    }
    out.took_pieces = gzip.took_pieces();
    return out;
}

}  // namespace

TEST(GzipSource, EveryWritersMemberInflatesToItsExactBytes) {
    HnswIndex index(32, HnswConfig::for_build(8, 40));
    // About 380 bytes of record a row: well past the 3 MiB below whatever the
    // level draws.
    const size_t n = 10000;
    auto rows = quarvo_test::clustered_vectors(n, 32, 8, 5);
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = i;
    ASSERT_TRUE(index.insert_batch_contiguous(ids, rows, 32).ok());
    auto saved = save_index_to_memory(index);
    ASSERT_TRUE(saved.ok()) << saved.error();
    const auto* first = reinterpret_cast<const unsigned char*>(saved->data());
    const Bytes by_saving(first, first + saved->size());
    // The record saved, its time of saving included, is what every member holds.
    const Read reference = read_member(by_saving, size_t{1} << 20);
    ASSERT_EQ(reference.failure, "");
    ASSERT_GT(reference.bytes.size(), size_t{3} << 20);  // several pieces
    EXPECT_TRUE(reference.took_pieces);
    const Bytes record = reference.bytes;
    const auto encoded = encode_index_record(index);
    ASSERT_EQ(record.size(), encoded.size());
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end() - 12, record.begin()));

    struct Case {
        const char* name;
        Bytes member;
    };
    const Case cases[] = {
        {"saved by the index", by_saving},
        {"one deflate stream", zlib_member(record, 0)},
        {"sync flushes every 64 KiB", zlib_member(record, size_t{1} << 16)},
        {"sync flushes every 1 MiB", zlib_member(record, size_t{1} << 20)},
    };
    for (const Case& c : cases) {
        for (size_t read_size : {size_t{4093}, size_t{1} << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(read_size));
            const Read read = read_member(c.member, read_size);
            EXPECT_EQ(read.failure, "");
            EXPECT_TRUE(read.bytes == record);
        }
    }
}
