// The index file: framing, the record's bytes, round trips and damaged files.
#include "file/persistence.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "graph/hnsw_index.h"
#include "scratch_dir.h"
#include "test_data.h"

using namespace quarvo_index;
namespace fs = std::filesystem;

namespace {

using quarvo_test::ScratchDir;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// vector rather than an error, so callers notice a failed read only through their own size or
// content checks.
std::vector<unsigned char> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening for output truncates an existing file, so a test can reuse one name for several damaged
// variants. The stream's destructor flushes and closes, which has to happen before load_index
// opens the path.
void write_file(const fs::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// An independent gzip reader: checks the fixed header and the trailer.
std::vector<unsigned char> gunzip(const std::vector<unsigned char>& file) {
    // A 10-byte header and an 8-byte trailer make 18 bytes, the least a gzip member can take
    // around its deflate data. EXPECT is used throughout because ASSERT macros only compile in
    // functions that return void.
    EXPECT_GE(file.size(), 18u);
    const unsigned char header[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(0, std::memcmp(file.data(), header, 10));
    z_stream z{};
    // Negative window bits select raw deflate, as the gzip header and trailer are checked by hand
    // here instead of by zlib.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::vector<unsigned char> out(1 << 20);
    z.next_in = const_cast<unsigned char*>(file.data() + 10);
    // Input stops short of the trailer, so the deflate stream must use up exactly these bytes; the
    // avail_in check after the loop depends on this.
    z.avail_in = static_cast<uInt>(file.size() - 18);
    size_t produced = 0;
    int rc;
    do {
        // Growing the buffer may move it, so next_out is computed again from the byte count on
        // each turn. A full buffer leaves inflate at Z_OK and the next turn doubles it; truncated
        // input ends the loop with an error code instead.
        if (produced == out.size()) out.resize(out.size() * 2);
        z.next_out = out.data() + produced;
        z.avail_out = static_cast<uInt>(out.size() - produced);
        rc = inflate(&z, Z_NO_FLUSH);
        produced = out.size() - z.avail_out;
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "nothing may follow the deflate stream but the trailer";
    inflateEnd(&z);
    out.resize(produced);
    uint32_t crc, size;
    // The trailer holds the CRC-32 and then the uncompressed length, both little-endian, so these
    // plain copies rely on a little-endian host.
    std::memcpy(&crc, file.data() + file.size() - 8, 4);
    std::memcpy(&size, file.data() + file.size() - 4, 4);
    EXPECT_EQ(crc, crc32(0, out.data(), static_cast<uInt>(out.size())));
    EXPECT_EQ(size, static_cast<uint32_t>(out.size()));
    return out;
}

// Copies through memcpy because record fields are packed without padding: offsets such as 45 or 89
// are not aligned for their types, and a cast pointer would be undefined behaviour. The caller
// must keep offset + sizeof(T) within the buffer.
template <typename T>
T at(const std::vector<unsigned char>& b, size_t offset) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// Builds the same input vectors for the same seed. Ids carry the position in their upper bits as
// well, for example 17 becomes (17 << 70) | 1017, so code that keeps only 64 bits of an id would
// not find its nodes again. Queries elsewhere in these tests rebuild ids with this formula.
std::unique_ptr<HnswIndex> built_index(size_t n, size_t dim, uint32_t seed) {
    auto index = std::make_unique<HnswIndex>(dim, HnswConfig::for_build(8, 50));
    auto data = quarvo_test::clustered_vectors(n, dim, 5, seed);
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = (VectorId(i) << 70) | (1000 + i);
    auto r = index->insert_batch_contiguous(ids, data, dim);
    EXPECT_TRUE(r.ok());
    return index;
}

// Same nodes (vectors, levels, lists), entry point, top layer and configuration.
void expect_same_graph(const HnswIndex& actual, const HnswIndex& expected) {
    // Only the nodes of the expected index are walked below, so equal counts are what rules out
    // extra nodes in the actual one. A failed ASSERT leaves just this helper, not the test that
    // called it.
    ASSERT_EQ(actual.node_count(), expected.node_count());
    EXPECT_EQ(actual.entry_point(), expected.entry_point());
    EXPECT_EQ(actual.max_layer(), expected.max_layer());
    EXPECT_EQ(actual.config(), expected.config());
    // An ASSERT failing inside the lambda returns from the lambda alone, so one bad node does not
    // stop the walk over the others.
    expected.for_each_node([&](VectorId id, Slot) {
        ASSERT_EQ(actual.node_vector(id), expected.node_vector(id));
        const uint64_t level = *expected.node_level(id);
        ASSERT_EQ(actual.node_level(id), level);
        // Levels are inclusive: a node of level 2 has lists for layers 0, 1 and 2.
        for (uint64_t l = 0; l <= level; ++l) {
            ASSERT_EQ(actual.neighbors(id, l), expected.neighbors(id, l));
        }
    });
}

}  // namespace

// Pins the byte layout by fixed offsets, so a field that changes width or place fails here even if
// saving and loading still agree with each other. With no nodes, the header is followed directly
// by the entry point tag at 88.
TEST(IndexFile, EmptyIndexIsA117ByteRecordInOneGzipMember) {
    ScratchDir dir;
    HnswIndex index(4, HnswConfig::for_build(16, 100));
    ASSERT_TRUE(save_index(index, dir / "empty.idx"));
    auto record = gunzip(read_file(dir / "empty.idx"));
    ASSERT_EQ(record.size(), 117u);
    EXPECT_EQ(at<uint32_t>(record, 0), 1u);
    EXPECT_EQ(at<uint64_t>(record, 4), 16u);
    EXPECT_EQ(at<uint64_t>(record, 12), 32u);
    EXPECT_EQ(at<uint32_t>(record, 20), 0x3EB8AA3Bu);
    EXPECT_EQ(at<uint64_t>(record, 24), 100u);
    EXPECT_EQ(at<uint64_t>(record, 32), 50u);
    EXPECT_EQ(at<uint32_t>(record, 40), 0u);  // Cosine
    EXPECT_EQ(record[44], 1);                 // quantization present
    EXPECT_EQ(at<uint32_t>(record, 45), 0u);  // Float32
    // Seven one-byte flags fill offsets 49 to 55, which puts the next 8-byte field at 56 with no
    // padding.
    const unsigned char flags[7] = {1, 1, 1, 1, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(record.data() + 49, flags, 7));
    EXPECT_EQ(at<uint64_t>(record, 56), 8u);
    EXPECT_EQ(at<uint64_t>(record, 64), 8u);
    EXPECT_EQ(at<uint64_t>(record, 72), 50000u);
    EXPECT_EQ(at<uint64_t>(record, 80), 0u);
    EXPECT_EQ(record[88], 0);                 // no entry point
    EXPECT_EQ(at<uint64_t>(record, 89), 0u);  // max layer
    EXPECT_EQ(at<uint64_t>(record, 97), 4u);  // dimension
    // The last 12 bytes, from 105 on, hold the time of saving and differ from run to run. Just the
    // range of the final four bytes can be checked: a fraction of a second in nanoseconds stays
    // below one billion.
    EXPECT_LT(at<uint32_t>(record, 113), 1000000000u);

    auto loaded = load_index(dir / "empty.idx");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ((*loaded)->node_count(), 0u);
    EXPECT_EQ((*loaded)->dimension(), 4u);
    EXPECT_FALSE((*loaded)->entry_point());
}

// Walks the record by hand with a running offset and compares each node with the live index, then
// loads the file and compares the copy. Decoding separately from load_index catches a mistake made
// alike in the writer and the reader.
TEST(IndexFile, EveryNodeRecordMatchesTheIndexAndLoadsBackIdentically) {
    ScratchDir dir;
    auto index = built_index(300, 8, 3);
    ASSERT_TRUE(save_index(*index, dir / "a.idx"));
    auto record = gunzip(read_file(dir / "a.idx"));
    ASSERT_EQ(at<uint64_t>(record, 80), 300u);
    // The node count occupies bytes 80 to 87, so the first node starts at 88.
    size_t off = 88;
    for (int i = 0; i < 300; ++i) {
        VectorId id = at<VectorId>(record, off);
        uint64_t dim = at<uint64_t>(record, off + 16);
        ASSERT_EQ(dim, 8u);
        auto stored = index->node_vector(id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(0, std::memcmp(stored->data(), record.data() + off + 24, 32));
        // Skips the 16-byte id, the 8-byte dimension and eight 4-byte floats, 56 bytes in all.
        off += 24 + 32;
        uint64_t lists = at<uint64_t>(record, off);
        off += 8;
        std::vector<std::vector<VectorId>> layers(lists);
        for (auto& layer : layers) {
            uint64_t c = at<uint64_t>(record, off);
            off += 8;
            // Each list is an 8-byte count followed by 16-byte ids, so a list of three neighbours
            // takes 56 bytes.
            for (uint64_t j = 0; j < c; ++j, off += 16) layer.push_back(at<VectorId>(record, off));
        }
        uint64_t level = at<uint64_t>(record, off);
        off += 8;
        // The level comes after the lists in the record, yet the two must agree: a node on level 0
        // has exactly one list.
        ASSERT_EQ(lists, level + 1);
        EXPECT_EQ(level, *index->node_level(id));
        for (uint64_t l = 0; l <= level; ++l) {
            EXPECT_EQ(layers[l], index->neighbors(id, l));
            for (VectorId n : layers[l]) {
                EXPECT_TRUE(index->contains(n));
                EXPECT_NE(n, id);
            }
        }
    }
    ASSERT_EQ(record[off], 1);
    EXPECT_EQ(at<VectorId>(record, off + 1), *index->entry_point());
    // After the nodes come the tag, the entry point id, the top layer, the dimension and the
    // 12-byte time, 45 bytes together. Equality here proves that the walk above skipped nothing
    // and that nothing trails the record.
    EXPECT_EQ(record.size(), off + 1 + 16 + 8 + 8 + 12);

    auto loaded = load_index(dir / "a.idx");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const HnswIndex& copy = **loaded;
    EXPECT_EQ(copy.node_count(), 300u);
    EXPECT_EQ(copy.entry_point(), index->entry_point());
    EXPECT_EQ(copy.max_layer(), index->max_layer());
    EXPECT_EQ(copy.config(), index->config());
    auto a = index->stats();
    auto b = copy.stats();
    EXPECT_EQ(a.avg_connections, b.avg_connections);
    // The id built_index gave to position 17, so the query is a vector that is stored in both
    // indexes.
    auto query = *index->node_vector(VectorId(1000 + 17) | (VectorId(17) << 70));
    auto ra = index->search(query, 5);
    auto rb = copy.search(query, 5);
    ASSERT_TRUE(ra.ok() && rb.ok());
    ASSERT_EQ(ra->size(), rb->size());
    for (size_t i = 0; i < ra->size(); ++i) EXPECT_EQ((*ra)[i].id, (*rb)[i].id);

    // The same record stored without compression loads too.
    write_file(dir / "plain.idx", record);
    auto plain = load_index(dir / "plain.idx");
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ((*plain)->node_count(), 300u);
}

// Changes one byte at a time in the record of an empty index, whose offsets are known, and
// compares the whole error text. The variants are written uncompressed, so the message describes
// the damaged field itself.
TEST(IndexFile, DamagedFilesFailWithTheDecodersText) {
    ScratchDir dir;
    HnswIndex empty(4, HnswConfig::for_build(16, 100));
    ASSERT_TRUE(save_index(empty, dir / "e.idx"));
    auto record = gunzip(read_file(dir / "e.idx"));

    struct Case {
        const char* name;
        size_t offset;
        unsigned char value;
        std::string expected;
    };
    // Numbers are little-endian and small here, so changing the first byte of a field sets its
    // whole value: a 2 at offset 0 makes the version 2, and a 3 at offset 40 makes the metric 3.
    const Case cases[] = {
        {"bool byte of 2", 49, 2,
         "Failed to load index: Deserialization failed: invalid u8 while decoding bool, expected 0 "
         "or 1, found 2"},
        {"version 2", 0, 2, "Failed to load index: Incompatible version: 2 (expected 1)"},
        {"option tag of 5", 44, 5,
         "Failed to load index: Deserialization failed: tag for enum is not valid, found 5"},
        {"metric 3", 40, 3,
         "Failed to load index: Deserialization failed: invalid value: integer `3`, expected "
         "variant "
         "index 0 <= i < 3"},
    };
    for (const Case& c : cases) {
        auto damaged = record;
        damaged[c.offset] = c.value;
        write_file(dir / "d.idx", damaged);
        auto r = load_index(dir / "d.idx");
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
    }

    // Version 2 inside a valid gzip member: the compressed attempt's error is
    // discarded and the uncompressed reader's error decides.
    auto v2 = record;
    v2[0] = 2;
    {
        // Room for the header, the worst-case compressed size and the trailer. The bound lets a
        // single deflate call with Z_FINISH complete the stream.
        std::vector<unsigned char> gz(10 + compressBound(static_cast<uLong>(v2.size())) + 8);
        const unsigned char header[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
        std::memcpy(gz.data(), header, 10);
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        z.next_in = v2.data();
        z.avail_in = static_cast<uInt>(v2.size());
        z.next_out = gz.data() + 10;
        z.avail_out = static_cast<uInt>(gz.size() - 10);
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        size_t len = 10 + z.total_out;
        deflateEnd(&z);
        uint32_t crc = static_cast<uint32_t>(crc32(0, v2.data(), static_cast<uInt>(v2.size())));
        uint32_t size = static_cast<uint32_t>(v2.size());
        std::memcpy(gz.data() + len, &crc, 4);
        std::memcpy(gz.data() + len + 4, &size, 4);
        // Drops the unused room, since spare zero bytes would otherwise follow the trailer.
        gz.resize(len + 8);
        write_file(dir / "v2.idx", gz);
        auto r = load_index(dir / "v2.idx");
        ASSERT_FALSE(r.ok());
        // A prefix test: rfind from position 0 can only match at the start. It tells this outcome
        // apart from the same record stored plain, which reports the incompatible version.
        EXPECT_EQ(r.error().rfind("Failed to load index: Deserialization failed: ", 0), 0u)
            << r.error();
    }

    auto missing = load_index(dir / "nope.idx");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "Failed to load index: Failed to open file: No such file or directory (os error 2)");
}

// Even turns cut the gzip file and odd turns the plain record, so both readers meet early ends.
// The cut ranges from 0, an empty file, to one byte short of the full length; the failure message
// gives the position to repeat it.
TEST(IndexFile, TruncatedFilesNeverLoad) {
    ScratchDir dir;
    auto index = built_index(120, 6, 9);
    ASSERT_TRUE(save_index(*index, dir / "full.idx"));
    auto bytes = read_file(dir / "full.idx");
    auto record = gunzip(bytes);
    std::mt19937 rng(5);
    for (int i = 0; i < 40; ++i) {
        const auto& source = i % 2 == 0 ? bytes : record;
        size_t cut = std::uniform_int_distribution<size_t>(0, source.size() - 1)(rng);
        write_file(dir / "cut.idx",
                   std::vector<unsigned char>(source.begin(),
                                              source.begin() + static_cast<std::ptrdiff_t>(cut)));
        auto r = load_index(dir / "cut.idx");
        EXPECT_FALSE(r.ok()) << "cut at " << cut << " of " << source.size();
    }
}

// The whole record decodes from such files; only the gzip trailer (CRC-32 and
// length of the record) tells that the file is cut short or damaged.
TEST(IndexFile, AGzipTrailerCutShortOrNotMatchingFailsToLoad) {
    ScratchDir dir;
    auto index = built_index(60, 4, 2);
    ASSERT_TRUE(save_index(*index, dir / "full.idx"));
    const auto bytes = read_file(dir / "full.idx");

    struct Case {
        std::string name;
        size_t cut;               // bytes cut off the end
        size_t flipped_from_end;  // 1-based position from the end of a flipped byte, 0 for none
        std::string reason;
    };
    std::vector<Case> cases;
    // Runs from one missing byte to the loss of the entire 8-byte trailer; the deflate data before
    // it stays whole in each case.
    for (size_t cut = 1; cut <= 8; ++cut) {
        cases.push_back({"cut " + std::to_string(cut), cut, 0, "unexpected end of file"});
    }
    // Counted from the end, byte 8 is the first of the CRC and byte 1 the last of the length, so
    // each case spoils one field and leaves the other correct.
    cases.push_back({"CRC-32 changed", 0, 8, "incorrect data check"});
    cases.push_back({"length changed", 0, 1, "incorrect length check"});
    for (const Case& c : cases) {
        auto damaged = bytes;
        damaged.resize(bytes.size() - c.cut);
        // XOR is certain to change the byte, whereas writing a fixed value could happen to match
        // what was there.
        if (c.flipped_from_end != 0) damaged[damaged.size() - c.flipped_from_end] ^= 0x10;
        write_file(dir / "damaged.idx", damaged);
        auto r = load_index(dir / "damaged.idx");
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(),
                  "Failed to load index: Deserialization failed: gzip trailer: " + c.reason)
            << c.name;
    }

    // The untouched file loads, so the failures above come from the damage and not from the file
    // they started with.
    auto whole = load_index(dir / "full.idx");
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ((*whole)->node_count(), 60u);
}

TEST(IndexFile, RejectsNodesThatWouldSendWalksOutOfBounds) {
    ScratchDir dir;
    auto index = built_index(40, 4, 1);
    ASSERT_TRUE(save_index(*index, dir / "x.idx"));
    auto record = gunzip(read_file(dir / "x.idx"));
    // Stored dimension 5 while every vector has 4 floats.
    auto wrong_dim = record;
    // The dimension sits just before the 12-byte time at the end of the record. Its low byte alone
    // is replaced, which is enough to turn 4 into 5.
    size_t dim_offset = record.size() - 12 - 8;
    wrong_dim[dim_offset] = 5;
    write_file(dir / "dim.idx", wrong_dim);
    auto r = load_index(dir / "dim.idx");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Deserialization failed: "), std::string::npos);

    // First node claims a level above its lists.
    auto high = record;
    // Offset 128, reached past the first node's id, dimension and four floats. Despite the
    // variable's name it is where the number of lists is stored; the level itself follows the
    // lists and is found by stepping over them.
    size_t level_offset = 88 + 16 + 8 + 16;
    uint64_t lists = at<uint64_t>(high, level_offset);
    size_t off = level_offset + 8;
    for (uint64_t l = 0; l < lists; ++l) off += 8 + 16 * at<uint64_t>(high, off);
    // The true level is lists - 1, so a node with one list now claims level 4. Trusting it would
    // index lists that do not exist.
    uint64_t bogus = lists + 3;
    std::memcpy(high.data() + off, &bogus, 8);
    write_file(dir / "level.idx", high);
    r = load_index(dir / "level.idx");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("neighbour lists"), std::string::npos) << r.error();
}

// Compares against the vectors the index returns, not against the literals, because values such as
// 0.1f have no exact 16-bit form and are already rounded on insertion. Loading must not round them
// a second time to something else.
TEST(IndexFile, Float16IndexSavesDecodedValuesAndReloadsThemExactly) {
    ScratchDir dir;
    HnswConfig config = HnswConfig::for_build(8, 50);
    config.quantization = VectorPrecision::Float16;
    config.metric = DistanceMetric::Euclidean;
    HnswIndex index(3, config);
    ASSERT_TRUE(index.insert(7, {0.1f, 0.2f, 0.3f}));
    ASSERT_TRUE(index.insert(8, {1.1f, -2.2f, 3.3f}));
    ASSERT_TRUE(save_index(index, dir / "h.idx"));
    auto loaded = load_index(dir / "h.idx");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    for (VectorId id : {VectorId(7), VectorId(8)}) {
        EXPECT_EQ(*index.node_vector(id), *(*loaded)->node_vector(id));
    }
    EXPECT_EQ((*loaded)->config().quantization, VectorPrecision::Float16);
}

// Saving does not create parent directories, and the check on the first missing component would
// notice if it did.
TEST(IndexFile, SavingIntoAMissingDirectoryFailsAndLeavesNothing) {
    ScratchDir dir;
    HnswIndex index(2, HnswConfig::for_build(4, 10));
    auto saved = save_index(index, dir / "no/such/dir/x.idx");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to create file: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(IndexFile, EveryCompressionLevelWritesOneGzipMemberThatLoadsBackIdentically) {
    ScratchDir dir;
    auto index = built_index(400, 16, 4);
    // A separately encoded record serves as the reference. Its time of saving can differ from the
    // one in each file, so the comparison below leaves out the last 12 bytes.
    const auto expected = encode_index_record(*index);
    const size_t saved_at_bytes = 12;  // the record's tail, the time of saving
    // Sizes are kept by level for the comparisons after the loop, which need levels 0, 1, 6 and 9
    // to have been visited: looking up an absent key would insert a size of 0.
    std::map<int, size_t> file_sizes;
    for (int level = kMinCompressionLevel; level <= kMaxCompressionLevel; ++level) {
        const fs::path path = dir / ("level" + std::to_string(level) + ".idx");
        ASSERT_TRUE(save_index(*index, path, level)) << "level " << level;
        const auto bytes = read_file(path);
        file_sizes[level] = bytes.size();
        auto record = gunzip(bytes);
        ASSERT_EQ(record.size(), expected.size()) << "level " << level;
        EXPECT_TRUE(std::equal(record.begin(), record.end() - saved_at_bytes, expected.begin()))
            << "level " << level;
        auto loaded = load_index(path);
        ASSERT_TRUE(loaded.ok()) << "level " << level << ": " << loaded.error();
        expect_same_graph(**loaded, *index);
    }
    // Level 0 stores the record: larger than the record itself, and than level 6.
    EXPECT_GT(file_sizes[0], expected.size());
    EXPECT_GT(file_sizes[0], file_sizes[6]);
    // Not strict, as a higher level promises no smaller file for every input.
    EXPECT_LE(file_sizes[9], file_sizes[1]);
}

TEST(IndexFile, ALevelOutsideZeroToNineIsRefusedAndWritesNothing) {
    ScratchDir dir;
    HnswIndex index(2, HnswConfig::for_build(4, 10));
    // The values -1 and 10 sit directly beside the valid range, where an off-by-one in the check
    // would show.
    for (int level : {-1, 10, 12}) {
        auto saved = save_index(index, dir / "x.idx", level);
        ASSERT_FALSE(saved) << level;
        EXPECT_EQ(saved.error(),
                  "Invalid compression level: " + std::to_string(level) + " (expected 0 to 9)");
    }
    // Looks at the whole directory rather than at x.idx, so a leftover under another name fails
    // too.
    EXPECT_TRUE(fs::is_empty(dir / ""));
}
