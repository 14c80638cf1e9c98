// Index files that were truncated, bit-flipped or crafted to lie: loading either
// fails with "Failed to load index: ..." or gives an index whose info, queries
// and saving stay within bounds (the address sanitizer run checks the latter).
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>

#include "file/persistence.h"
#include "file/record_ids.h"
#include "graph/hnsw_index.h"
#include "scratch_dir.h"
#include "test_data.h"

using namespace quarvo_index;
namespace fs = std::filesystem;

namespace {

// Multiplied by the 4 bytes of a float or the 16 of an id, 2^62 wraps to 0 in 64 bits. A loader
// that checked only the byte count would take such a length for an empty one, so the count itself
// has to be checked.
constexpr uint64_t kHuge = uint64_t{1} << 62;

using quarvo_test::ScratchDir;

using Bytes = std::vector<unsigned char>;

// Truncates whatever the path held, so a test can reuse one name for each of its cases. The stream
// closes when the function returns, and so the bytes are written out before the test loads the
// file.
void write_file(const fs::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Goes through the stream buffer rather than formatted input, so bytes that look like white space
// are kept. A file that cannot be opened gives an empty result.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Compresses the whole record as one gzip member in a single call. The output is sized from
// deflateBound, so one Z_FINISH must reach the end of the stream; anything else fails the test.
// This lets a crafted record reach the loader through its compressed path as well.
Bytes gzip(const Bytes& record) {
    z_stream z{};
    // Window bits of 15 plus 16 ask zlib for a gzip wrapper instead of its own zlib header.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, record.size()) + 64);
    z.next_in = const_cast<unsigned char*>(record.data());
    z.avail_in = static_cast<uInt>(record.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Inflates one gzip member through a fixed buffer, so the size of the result need not be known
// beforehand. It reports no error: on damaged or short input it returns what was inflated up to
// that point.
Bytes gunzip(const Bytes& file) {
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    Bytes out;
    unsigned char buf[65536];
    z.next_in = const_cast<unsigned char*>(file.data());
    z.avail_in = static_cast<uInt>(file.size());
    int rc;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // The bytes of the last round are appended before the loop tests rc, because the call that
        // returns Z_STREAM_END usually delivers data too.
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (rc == Z_OK);
    inflateEnd(&z);
    return out;
}

// Writes index records value by value, so that a test can put any count,
// level or id where the format expects one.
class RecordWriter {
  public:
    // Public so that a chain can end in .bytes. The chained calls return a reference to the
    // writer, so a lambda returning .bytes copies the vector before the temporary writer is gone.
    Bytes bytes;
    RecordWriter& u8(uint8_t v) { return raw(&v, 1); }
    RecordWriter& u32(uint32_t v) { return raw(&v, 4); }
    RecordWriter& u64(uint64_t v) { return raw(&v, 8); }
    RecordWriter& id(VectorId v) { return raw(&v, 16); }
    RecordWriter& f32(float v) { return raw(&v, 4); }
    // Every other method ends here. Values are appended in the machine's own byte order with no
    // padding between them, so the offset of a field is the sum of the widths written before it.
    RecordWriter& raw(const void* p, size_t n) {
        auto* b = static_cast<const unsigned char*>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
    // Version 1, M (default 4; twice M on layer 0), cosine, float32, then the
    // node count.
    RecordWriter& header(uint64_t node_count, uint64_t max_connections = 4,
                         std::optional<uint64_t> layer0_limit = std::nullopt) {
        // The connection limit takes bytes 4 to 11 and the layer-0 limit bytes 12 to 19. With the
        // default, the doubling wraps for values of 2^63 and above, so a case with such a limit
        // has to pass the layer-0 limit itself.
        u32(1).u64(max_connections).u64(layer0_limit.value_or(2 * max_connections));
        f32(0.36067376f).u64(20).u64(10);
        u32(0).u8(1).u32(0);
        for (uint8_t flag : {1, 1, 1, 1, 0, 0, 0}) u8(flag);
        // The node count closes the header at bytes 80 to 87. It is written as given and never
        // compared with the nodes that follow, so it can claim any number.
        return u64(8).u64(8).u64(50000).u64(node_count);
    }
    // The vector length, the number of lists and the length of each list come from the arguments
    // and are therefore true; only the level is free to disagree with the lists. A false length
    // has to be written with the single-value methods instead. A node of one float with one empty
    // list takes 16 + 8 + 4 + 8 + 8 + 8 = 52 bytes.
    RecordWriter& node(VectorId node_id, const std::vector<float>& vector,
                       const std::vector<std::vector<VectorId>>& layers, uint64_t level) {
        id(node_id).u64(vector.size());
        for (float f : vector) f32(f);
        u64(layers.size());
        for (const auto& list : layers) {
            u64(list.size());
            for (VectorId n : list) id(n);
        }
        return u64(level);
    }
    // A flag byte says whether an entry id follows, so the tail takes 45 bytes with an entry point
    // and 29 without one. Neither the entry, the top layer nor the dimension is checked against
    // the nodes written before.
    RecordWriter& tail(std::optional<VectorId> entry, uint64_t max_layer, uint64_t dimension) {
        if (entry) {
            u8(1).id(*entry);
        } else {
            u8(0);
        }
        return u64(max_layer).u64(dimension).u64(1700000000).u32(0);
    }
};

// What a loaded index must survive: info, queries of several sizes, a copy of
// every node and a save. Query answers name only nodes of the index.
void exercise(HnswIndex& index, const fs::path& save_to) {
    (void)index.stats();
    // An empty index may carry a claimed dimension of 2^62, and a query of that length could not
    // be allocated. The bound of 2^21 still lets the case with vectors of 2^20 floats be queried.
    if (index.dimension() <= (uint64_t{1} << 21)) {
        std::vector<float> query(index.dimension(), 0.25f);
        for (uint64_t k : {1, 5, 50}) {
            auto hits = index.search(query, k);
            if (!hits.ok()) {
                // An entry point that names no node is a legal outcome of loading, so this one
                // error is accepted; any other search error fails the test.
                EXPECT_EQ(hits.error(), "Entry point not found");
                continue;
            }
            EXPECT_LE(hits->size(), k);
            // Lists may name ids that have no node, and those must not come out as hits.
            for (const SearchCandidate& hit : *hits) EXPECT_TRUE(index.contains(hit.id));
        }
    }
    index.for_each_node([&](VectorId, Slot slot) { (void)RecordIds::snapshot_node(index, slot); });
    EXPECT_TRUE(save_index(index, save_to));
}

// The record is a function, so each one is built only when its case runs. The error text is
// matched as a prefix, after the loader's own "Failed to load index: ".
struct FailingCase {
    const char* name;
    std::function<Bytes()> record;
    const char* error_part;
};

TEST(HostileIndexFile, LyingCountsAndLevelsFailWithAClearError) {
    ScratchDir dir;
    const std::vector<float> v2 = {1.0f, 0.0f};
    // Several records stop right after the false value. The expected message therefore also shows
    // that the value was refused before the loader went on to the data it promises; otherwise it
    // would have met the end of the file first.
    const FailingCase cases[] = {
        // The storage has 2^31 - 1 slots: a larger count is refused at once.
        {"node count 2^62",
         [&] { return RecordWriter().header(kHuge).node(1, v2, {{}}, 0).tail(1, 0, 2).bytes; },
         "Deserialization failed: the file has 4611686018427387904 nodes, more than the limit of "
         "2147483647"},
        {"node count 2^31",
         [&] { return RecordWriter().header(uint64_t{1} << 31).node(1, v2, {{}}, 0).bytes; },
         "Deserialization failed: the file has 2147483648 nodes, more than the limit of "
         "2147483647"},
        // Lengths are refused before their elements are read.
        {"vector of 2^62 floats",
         [&] { return RecordWriter().header(1).id(1).u64(kHuge).f32(1).f32(2).bytes; },
         "Deserialization failed: node vector has 4611686018427387904 floats, more than the "
         "limit of 16777216"},
        {"second vector of 2^30 floats after one of 2",
         [&] { return RecordWriter().header(2).node(1, v2, {{}}, 0).id(2).u64(1u << 30).bytes; },
         "Deserialization failed: node vector has 1073741824 floats, expected 2"},
        {"2^62 neighbour lists",
         [&] { return RecordWriter().header(1).id(1).u64(2).f32(1).f32(2).u64(kHuge).bytes; },
         "Deserialization failed: node has 4611686018427387904 neighbour lists"},
        {"list of 2^62 ids",
         [&] {
             // Written value by value, since node() would store the true length of the list. One
             // list is announced with 2^62 ids and a single id follows. The message compares the
             // length with the node count from the header, here 1.
             return RecordWriter()
                 .header(1)
                 .id(1)
                 .u64(2)
                 .f32(1)
                 .f32(2)
                 .u64(1)
                 .u64(kHuge)
                 .id(2)
                 .bytes;
         },
         "Deserialization failed: neighbour list of 4611686018427387904 ids is longer than the "
         "file's 1 nodes"},
        {"list of 3 ids in a file of 2 nodes",
         [&] {
             // Three ids in a file that announces two nodes is one more than the longest list
             // allowed. Ids 3 and 4 have no node, but that alone would not be refused: other tests
             // here load lists naming missing ids.
             return RecordWriter()
                 .header(2)
                 .node(1, v2, {{2, 3, 4}}, 0)
                 .node(2, v2, {{1}}, 0)
                 .tail(1, 0, 2)
                 .bytes;
         },
         "Deserialization failed: neighbour list of 3 ids is longer than the file's 2 nodes"},
        // Lists keep 32-bit counts and are given room for M ids: a larger M
        // corrupted the heap at the first insertion.
        {"M of 2^63",
         [&] {
             // The layer-0 limit is given as 8 because its default, twice 2^63, would wrap to 0.
             // That leaves the connection limit as the only value out of range.
             return RecordWriter()
                 .header(1, uint64_t{1} << 63, 8)
                 .node(1, v2, {{}}, 0)
                 .tail(1, 0, 2)
                 .bytes;
         },
         "Deserialization failed: max_connections 9223372036854775808 is above the limit of "
         "4096"},
        {"layer-0 limit of 8193",
         [&] {
             // One above the limit of 8192, with a connection limit of 16 that is allowed, so the
             // refusal can only come from the layer-0 value.
             return RecordWriter().header(1, 16, 8193).node(1, v2, {{}}, 0).tail(1, 0, 2).bytes;
         },
         "Deserialization failed: max_connections_layer0 8193 is above the limit of 8192"},
        // Adding refuses such rows: no distance orders them.
        {"a vector holding an infinity",
         [&] {
             // The infinity sits in the second node, after a sound first one, so the check has to
             // run for each node and the message has to name the right id.
             return RecordWriter()
                 .header(2)
                 .node(1, v2, {{2}}, 0)
                 .node(2, {1.0f, std::numeric_limits<float>::infinity()}, {{1}}, 0)
                 .tail(1, 0, 2)
                 .bytes;
         },
         "Deserialization failed: node 2 has a vector holding NaN or infinite values"},
        {"a vector holding a NaN",
         [&] {
             return RecordWriter()
                 .header(1)
                 .node(7, {std::numeric_limits<float>::quiet_NaN(), 1.0f}, {{}}, 0)
                 .tail(7, 0, 2)
                 .bytes;
         },
         "Deserialization failed: node 7 has a vector holding NaN or infinite values"},
        {"node of level 1000",
         [&] {
             // The 1001 empty lists agree with level 1000, one list for each layer from 0 up. The
             // record is consistent in itself, and only the cap of 65 lists, for levels 0 to 64,
             // refuses it.
             std::vector<std::vector<VectorId>> lists(1001);
             return RecordWriter().header(1).node(1, v2, lists, 1000).tail(1, 1000, 2).bytes;
         },
         "Deserialization failed: node has 1001 neighbour lists, more than the limit of 65"},
        {"node of level 2^62 with one list",
         [&] { return RecordWriter().header(1).node(1, v2, {{}}, kHuge).tail(1, 0, 2).bytes; },
         "Deserialization failed: node of level 4611686018427387904 has 1 neighbour lists"},
        {"top layer 1000",
         [&] { return RecordWriter().header(1).node(1, v2, {{}}, 0).tail(1, 1000, 2).bytes; },
         "Deserialization failed: top layer 1000 is above the limit of 64"},
        {"top layer 2^62 in an empty index",
         [&] { return RecordWriter().header(0).tail(std::nullopt, kHuge, 2).bytes; },
         "Deserialization failed: top layer 4611686018427387904 is above the limit of 64"},
        {"vectors of two lengths",
         [&] {
             // The first node fixes the expected length at 2, and the second brings 3 floats.
             return RecordWriter()
                 .header(2)
                 .node(1, v2, {{2}}, 0)
                 .node(2, {1.0f, 2.0f, 3.0f}, {{1}}, 0)
                 .tail(1, 0, 2)
                 .bytes;
         },
         "Deserialization failed: node vector has 3 floats, expected 2"},
    };
    for (const FailingCase& c : cases) {
        const Bytes record = c.record();
        for (bool compressed : {false, true}) {
            write_file(dir / "bad.idx", compressed ? gzip(record) : record);
            auto loaded = load_index(dir / "bad.idx");
            // Stops the test here because a successful load has no error text to compare below.
            ASSERT_FALSE(loaded.ok()) << c.name;
            // A compressed file that fails is read once more as stored, and that
            // attempt's error is the one reported.
            const std::string expected =
                compressed ? std::string("Failed to load index: Deserialization failed: ")
                           : std::string("Failed to load index: ") + c.error_part;
            // Searching backwards from position 0 can match only at the start, so the comparison
            // with 0 is a prefix test.
            EXPECT_EQ(loaded.error().rfind(expected, 0), 0u) << c.name << ": " << loaded.error();
        }
    }
}

// The check holds what is particular to a case; exercise() then adds what any loaded index must
// survive. An ASSERT that fails inside the check leaves only that lambda, so the loop still goes
// on to exercise().
struct LoadingCase {
    const char* name;
    std::function<Bytes()> record;
    std::function<void(HnswIndex&)> check;
};

TEST(HostileIndexFile, ForeignGraphsLoadAndAnswerWithinBounds) {
    ScratchDir dir;
    auto v = [](float a, float b) { return std::vector<float>{a, b}; };
    const LoadingCase cases[] = {
        {"entry point that is not a node",
         [&] {
             // Loading accepts entry 99 although only nodes 1 and 2 exist. The failure shows up at
             // the search, while the two nodes are still counted.
             return RecordWriter()
                 .header(2)
                 .node(1, v(1, 0), {{2}}, 0)
                 .node(2, v(0, 1), {{1}}, 0)
                 .tail(VectorId{99}, 0, 2)
                 .bytes;
         },
         [](HnswIndex& index) {
             auto hits = index.search(std::vector<float>{1, 0}, 1);
             ASSERT_FALSE(hits.ok());
             EXPECT_EQ(hits.error(), "Entry point not found");
             EXPECT_EQ(index.stats().size, 2u);
         }},
        {"lists naming missing ids, the node itself and duplicates",
         [&] {
             // On layer 0, node 1 names itself and the missing 500, node 2 names the missing 700,
             // and node 3 names node 2 twice. No list is longer than the three announced nodes, so
             // the length check passes and the odd ids reach the search.
             return RecordWriter()
                 .header(3)
                 .node(1, v(1, 0), {{1, 500, 2}, {600, 3}}, 1)
                 .node(2, v(0.9f, 0.1f), {{700, 1, 3}}, 0)
                 .node(3, v(0, 1), {{2, 2, 800}, {1, 1}}, 1)
                 .tail(VectorId{1}, 1, 2)
                 .bytes;
         },
         [](HnswIndex& index) {
             auto hits = index.search(std::vector<float>{0, 1}, 10);
             ASSERT_TRUE(hits.ok()) << hits.error();
             // Ten hits are asked for and exactly three come back: duplicates in a list do not
             // repeat a node, and missing ids add none. Node 3 leads because its vector equals the
             // query.
             ASSERT_EQ(hits->size(), 3u);
             EXPECT_TRUE((*hits)[0].id == 3);
             EXPECT_EQ(index.neighbors(1, 0).size(), 3u);  // stored as they were
             EXPECT_EQ(index.neighbors(3, 0).size(), 3u);
         }},
        {"entry of level 0 under a top layer of 5, upper lists naming level-0 nodes",
         [&] {
             // Only node 2 reaches layer 2, and its upper lists name nodes 1 and 3, which have no
             // list above layer 0. A search that read their lists on those layers would read past
             // what they own.
             return RecordWriter()
                 .header(3)
                 .node(1, v(1, 0), {{2, 3}}, 0)
                 .node(2, v(0, 1), {{1, 3}, {1, 3}, {3}}, 2)
                 .node(3, v(1, 1), {{1, 2}}, 0)
                 .tail(VectorId{1}, 5, 2)
                 .bytes;
         },
         [](HnswIndex& index) {
             auto hits = index.search(std::vector<float>{0, 1}, 3);
             ASSERT_TRUE(hits.ok()) << hits.error();
             EXPECT_EQ(hits->size(), 3u);
             // The top layer reported is the highest level among the nodes, 2, and not the 5
             // claimed in the tail.
             EXPECT_EQ(index.stats().max_layer, 2u);
         }},
        {"vectors of zero floats",
         [&] {
             // With no floats there is nothing to tell the nodes apart, but an empty query matches
             // the dimension of 0 and both nodes must still be returned.
             return RecordWriter()
                 .header(2)
                 .node(1, {}, {{2}}, 0)
                 .node(2, {}, {{1}}, 0)
                 .tail(VectorId{1}, 0, 0)
                 .bytes;
         },
         [](HnswIndex& index) {
             auto hits = index.search(std::vector<float>{}, 5);
             ASSERT_TRUE(hits.ok()) << hits.error();
             EXPECT_EQ(hits->size(), 2u);
         }},
        // The later node of an id wins; it takes over the earlier one's slot
        // while the ids still follow the slots, and after they stopped to.
        {"ids 0, 1, 0: the later node 0 wins",
         [&] {
             // The first node 0 has level 1 and two lists, while its replacement has level 0 and
             // one. The three records leave two nodes, and nothing of the earlier level or vector
             // may remain.
             return RecordWriter()
                 .header(3)
                 .node(0, v(1, 0), {{1}, {1}}, 1)
                 .node(1, v(0, 1), {{0}}, 0)
                 .node(0, v(1, 1), {{1}}, 0)
                 .tail(VectorId{1}, 0, 2)
                 .bytes;
         },
         [](HnswIndex& index) {
             EXPECT_EQ(index.node_count(), 2u);
             EXPECT_EQ(index.node_level(0), 0u);
             EXPECT_EQ(index.node_vector(0), (std::vector<float>{1, 1}));
             auto hits = index.search(std::vector<float>{1, 1}, 2);
             ASSERT_TRUE(hits.ok()) << hits.error();
             ASSERT_EQ(hits->size(), 2u);
             // The query points the same way as the later vector (1, 1). Had the earlier vector
             // (1, 0) stayed, nodes 0 and 1 would be equally far from the query.
             EXPECT_TRUE((*hits)[0].id == 0);
         }},
        {"ids 9, 5, 9, 9: the last node 9 wins",
         [&] {
             // Node 9 arrives with level 0, then 2, then 1, so taking over its place has to work
             // both when the new node has more lists than the old one and when it has fewer.
             return RecordWriter()
                 .header(4)
                 .node(9, v(1, 0), {{5}}, 0)
                 .node(5, v(0, 1), {{9}, {9}}, 1)
                 .node(9, v(2, 0), {{5}, {5}, {5}}, 2)
                 .node(9, v(1, 1), {{5}, {5}}, 1)
                 .tail(VectorId{5}, 1, 2)
                 .bytes;
         },
         [](HnswIndex& index) {
             EXPECT_EQ(index.node_count(), 2u);
             EXPECT_EQ(index.node_level(9), 1u);
             EXPECT_EQ(index.node_vector(9), (std::vector<float>{1, 1}));
             EXPECT_EQ(index.neighbors(9, 1), std::vector<VectorId>{5});
             auto hits = index.search(std::vector<float>{1, 1}, 2);
             ASSERT_TRUE(hits.ok()) << hits.error();
             ASSERT_EQ(hits->size(), 2u);
             EXPECT_TRUE((*hits)[0].id == 9);
         }},
        {"empty index claiming 2^62 floats per vector",
         [&] { return RecordWriter().header(0).tail(std::nullopt, 0, kHuge).bytes; },
         [](HnswIndex& index) {
             // The claimed dimension is kept as read, since no node contradicts it. A query of two
             // floats is then refused for its length.
             EXPECT_EQ(index.stats().dimension, kHuge);
             auto hits = index.search(std::vector<float>{1, 2}, 5);
             ASSERT_FALSE(hits.ok());
             EXPECT_NE(hits.error().find("dimension mismatch"), std::string::npos);
         }},
        {"one vector of 2^20 floats",
         [&] {
             // A vector of 2^20 floats takes 4 MiB and is well below the loader's limit of 2^24
             // floats, so a large but honest length must not be refused.
             std::vector<float> big(size_t{1} << 20, 0.0f);
             big[7] = 1.0f;
             return RecordWriter()
                 .header(1)
                 .node(1, big, {{1}}, 0)
                 .tail(VectorId{1}, 0, big.size())
                 .bytes;
         },
         [](HnswIndex& index) {
             std::vector<float> query(size_t{1} << 20, 0.0f);
             // Twice the stored value in the same place: cosine distance ignores length, so the
             // distance is still 0 up to rounding.
             query[7] = 2.0f;
             auto hits = index.search(query, 1);
             ASSERT_TRUE(hits.ok()) << hits.error();
             ASSERT_EQ(hits->size(), 1u);
             EXPECT_NEAR((*hits)[0].distance, 0.0f, 1e-6f);
         }},
    };
    for (const LoadingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes record = c.record();
        // The same check runs on both forms, so a graph must answer alike whether its file was
        // stored or compressed.
        for (bool compressed : {false, true}) {
            write_file(dir / "foreign.idx", compressed ? gzip(record) : record);
            auto loaded = load_index(dir / "foreign.idx");
            ASSERT_TRUE(loaded.ok()) << loaded.error();
            c.check(**loaded);
            exercise(**loaded, dir / "resaved.idx");
        }
    }
}

// A list naming many ids without nodes costs a few bytes per id, not more: the
// ids the index keeps for them are what a save writes back.
TEST(HostileIndexFile, MissingIdsAreKeptAndSavedBack) {
    ScratchDir dir;
    // Also the length of the long list, which is the most that a file of this many nodes may hold
    // in one list.
    constexpr uint64_t kNodes = 20000;
    std::vector<VectorId> missing;
    // These ids start at 1,000,000 while the nodes are numbered 1 to 20,000, so not one of them
    // has a node.
    for (uint64_t i = 0; i < kNodes; ++i) missing.push_back(VectorId{1000000 + i});
    RecordWriter writer;
    writer.header(kNodes).node(1, {1, 0}, {missing}, 0);
    for (uint64_t i = 2; i <= kNodes; ++i) writer.node(i, {0, 1}, {{}}, 0);
    const Bytes record = writer.tail(VectorId{1}, 0, 2).bytes;
    write_file(dir / "phantoms.idx", record);
    auto loaded = load_index(dir / "phantoms.idx");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // The missing ids come back in full and in the order of the file.
    EXPECT_EQ((*loaded)->neighbors(1, 0), missing);
    exercise(**loaded, dir / "resaved.idx");
    // The record is 88 bytes of header, 20,000 nodes of 56 bytes, 320,000 bytes of missing ids and
    // 45 bytes of tail, 1,440,133 in all. Dropping even one missing id would make the saved record
    // 16 bytes shorter. Sizes are compared because a save records its own time.
    EXPECT_EQ(gunzip(read_file(dir / "resaved.idx")).size(), record.size());
}

// A flipped bit in M or the layer-0 limit above their low bytes gives a value
// the storage cannot hold (the bit flip at record byte 9 corrupted the heap).
TEST(HostileIndexFile, FlippedBitsInTheListLimitsAreRefused) {
    ScratchDir dir;
    HnswIndex index(4, HnswConfig::for_build(16, 40));
    const auto rows = quarvo_test::clustered_vectors(20, 4, 2, 5);
    for (uint64_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(index.insert(
            i, std::vector<float>(rows.begin() + static_cast<std::ptrdiff_t>(i * 4),
                                  rows.begin() + static_cast<std::ptrdiff_t>(i * 4 + 4))));
    }
    const Bytes record = encode_index_record(index);
    // Byte 9 is the sixth byte of the connection limit, which starts at 4, and byte 17 the sixth
    // of the layer-0 limit, which starts at 12. A flip there adds between 2^40 and 2^47 to a small
    // value.
    for (size_t byte : {size_t{9}, size_t{17}}) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes damaged = record;
            damaged[byte] ^= static_cast<unsigned char>(1u << bit);
            // Stored uncompressed: the error of a failed compressed file is that
            // of reading it once more as stored.
            write_file(dir / "damaged.idx", damaged);
            auto loaded = load_index(dir / "damaged.idx");
            ASSERT_FALSE(loaded.ok()) << "byte " << byte << " bit " << bit;
            // The space after the name matters: without it, "max_connections" would also match a
            // message about max_connections_layer0.
            const std::string name = byte == 9 ? "max_connections " : "max_connections_layer0 ";
            EXPECT_EQ(
                loaded.error().rfind("Failed to load index: Deserialization failed: " + name, 0),
                0u)
                << loaded.error();
            // The refused value differs with each bit, so only the fixed text after it is looked
            // for.
            EXPECT_NE(loaded.error().find("is above the limit of"), std::string::npos);
        }
    }
}

// Random damage to a real index file, compressed and not: every outcome is an
// error with the loader's prefix or an index that stays within bounds.
TEST(HostileIndexFile, BitFlippedFilesFailOrStayWithinBounds) {
    ScratchDir dir;
    HnswIndex index(4, HnswConfig::for_build(4, 20));
    const auto rows = quarvo_test::clustered_vectors(60, 4, 3, 11);
    for (uint64_t i = 0; i < 60; ++i) {
        ASSERT_TRUE(index.insert(
            i, std::vector<float>(rows.begin() + static_cast<std::ptrdiff_t>(i * 4),
                                  rows.begin() + static_cast<std::ptrdiff_t>(i * 4 + 4))));
    }
    ASSERT_TRUE(save_index(index, dir / "good.idx"));
    const Bytes file = read_file(dir / "good.idx");
    const Bytes record = gunzip(file);
    // The seed is fixed and the sequence of mt19937 is set by the standard, so a failing round can
    // be repeated.
    std::mt19937 rng(2024);
    int loaded_count = 0;
    for (int round = 0; round < 250; ++round) {
        // Rounds take turns by their remainder modulo 3: 0 damages the compressed file itself, 1
        // the stored record, and 2 the record before it is compressed again.
        Bytes damaged = round % 3 == 0 ? file : record;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            size_t at = rng() % damaged.size();
            // About one change in four writes 0xFF over a whole byte, which turns the high byte of
            // a count into a huge value; the others flip a single bit.
            if (rng() % 4 == 0) {
                damaged[at] = 0xFF;
            } else {
                damaged[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
            }
        }
        // Compressing after the damage gives the member a matching checksum, so the damage gets
        // through decompression and reaches the code that reads the record.
        if (round % 3 == 2) damaged = gzip(damaged);
        write_file(dir / "damaged.idx", damaged);
        auto loaded = load_index(dir / "damaged.idx");
        if (!loaded.ok()) {
            EXPECT_EQ(loaded.error().rfind("Failed to load index: ", 0), 0u) << loaded.error();
            continue;
        }
        ++loaded_count;
        exercise(**loaded, dir / "resaved.idx");
    }
    // Flipped vector bits and ids leave loadable files: both outcomes were seen.
    EXPECT_GT(loaded_count, 0);
    // If every round loaded, the error path would have gone untested, just as no load at all would
    // leave exercise() unused.
    EXPECT_LT(loaded_count, 250);
}

}  // namespace

namespace {

// Resident memory of this process in bytes.
size_t resident_bytes() {
    // The first two fields of statm are the total and the resident size, both counted in pages,
    // hence the multiplication by the page size.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// Crafted files that cost far more memory than their size when a node's
// storage followed the layer-0 limit rather than what the file holds, or when
// every missing id a list names took a hash-map node: loading must cost about
// four times the record at most.
TEST(HostileIndexFile, LoadingCostsMemoryInProportionToTheFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators change what memory costs";
#endif
    struct Case {
        const char* name;
        std::function<Bytes()> record;
    };
    const Case cases[] = {
        {"many nodes of one float at a layer-0 limit of 256",
         [] {
             RecordWriter w;
             // The layer-0 limit defaults to 2 * 128 = 256, while each node holds one empty list.
             // The nodes take 52 bytes each, about 5.2 MB, which allows a growth of some 29 MB.
             // Room for 256 entries of four bytes in every node would take about 102 MB.
             w.header(100000, 128);
             for (uint64_t i = 0; i < 100000; ++i) w.node(i, {0.5f}, {{}}, 0);
             return w.tail(0, 0, 1).bytes;
         }},
        {"one node whose list names many missing ids",
         [] {
             constexpr size_t kNodes = 300000;
             std::vector<VectorId> missing(kNodes);
             // Nodes have the ids 0 to 299,999 and the list names 300,000 to 599,999, so all of
             // its ids are missing. The list is exactly as long as the node count allows.
             for (size_t i = 0; i < missing.size(); ++i) missing[i] = VectorId{kNodes} + i;
             RecordWriter w;
             w.header(kNodes).node(0, {0.5f}, {missing}, 0);
             for (uint64_t i = 1; i < kNodes; ++i) w.node(i, {0.5f}, {{}}, 0);
             return w.tail(0, 0, 1).bytes;
         }},
        // Each record replaces the one before: the index holds one node.
        {"300,000 records of one id",
         [] {
             RecordWriter w;
             w.header(300000);
             // The id 2^80 does not fit in 64 bits. The tail names node 0 as entry, which does not
             // exist here, and loading still has to succeed.
             for (uint64_t i = 0; i < 300000; ++i) w.node(VectorId{1} << 80, {0.5f}, {{}}, 0);
             return w.tail(0, 0, 1).bytes;
         }},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        size_t record_bytes = 0;
        {
            // The inner block frees the record before the first measurement, so that it does not
            // count as memory in use while the index loads.
            const Bytes record = c.record();
            record_bytes = record.size();
            write_file(dir / "crafted.idx", record);
        }
        const size_t before = resident_bytes();
        auto loaded = load_index(dir / "crafted.idx");
        ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error();
        // Measured while the loaded index is still alive, so the growth covers what the index
        // keeps as well as memory the process has not given back after reading.
        const size_t after = resident_bytes();
        // The sizes are unsigned, so a process that shrank is counted as zero growth instead of
        // wrapping to a huge number.
        const size_t grown = after > before ? after - before : 0;
        // About four times the record, plus room for the reader's buffers.
        EXPECT_LE(grown, 4 * record_bytes + (size_t{8} << 20))
            << c.name << ": record " << record_bytes << " bytes, loading grew the process by "
            << grown;
    }
}
