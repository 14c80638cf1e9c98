// quarvo::Index, the public interface: argument checks (every wrong length is
// an error, never a read past the buffer), ids, options and the file.
#include <gtest/gtest.h>
#include <quarvo/index.h>
#include <sys/mman.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "file/persistence.h"
#include "graph/hnsw_index.h"
#include "public_index_fixture.h"
#include "scratch_dir.h"
#include "test_data.h"

namespace {

using quarvo_test::error_of;
using quarvo_test::ScratchDir;

// Probes the limits of quarvo::Index: the arguments it refuses and with what text, the ids it
// hands out, and what a saved file gives back. Failing calls run through error_of and are compared
// with literal messages, and the sizes read afterwards show that refused rows were not stored. The
// last test builds its files one level lower, with quarvo_index::HnswIndex and save_index, and
// then opens them through the public load. The dimension of 8 is written into several messages, as
// in 11 floats for kDim + 3, so changing it means changing those texts too.
constexpr std::size_t kDim = 8;

// Address space for `floats` floats that no one may read or write: a call that
// touches it ends the test.
class UnreadableRows {
  public:
    explicit UnreadableRows(std::size_t floats) : bytes_(floats * sizeof(float)) {
        // PROT_NONE sets aside addresses without access, and MAP_NORESERVE asks for no swap to
        // back them, so a range larger than the machine's memory can be mapped.
        void* p =
            ::mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // mmap signals failure with MAP_FAILED, which is not null. Turning it into null lets ok()
        // and the destructor test a single value.
        base_ = p == MAP_FAILED ? nullptr : static_cast<float*>(p);
    }
    ~UnreadableRows() {
        if (base_ != nullptr) ::munmap(base_, bytes_);
    }
    // The object owns its mapping. A copy would unmap the same addresses a second time, when they
    // might already belong to something else.
    UnreadableRows(const UnreadableRows&) = delete;
    UnreadableRows& operator=(const UnreadableRows&) = delete;
    bool ok() const { return base_ != nullptr; }
    // The length is reported even if the mapping failed, so callers must test ok() before they use
    // the span.
    std::span<const float> rows() const { return {base_, bytes_ / sizeof(float)}; }

  private:
    // Kept because munmap needs the length again. It is set in the initializer list, before the
    // constructor body passes it to mmap.
    std::size_t bytes_;
    float* base_ = nullptr;
};

quarvo::Index euclidean_index() {
    quarvo::IndexOptions options;
    options.metric = quarvo::Metric::euclidean;
    return quarvo::Index::create(kDim, options);
}

TEST(PublicIndex, RefusesBadArgumentsAndChangesNothing) {
    auto index = euclidean_index();
    const auto rows = quarvo_test::clustered_vectors(10, kDim, 2, 7);
    std::vector<float> with_non_finite = rows;
    // One NaN in row 3 and one negative infinity in row 8 give the 2 of 10 rows that the message
    // names.
    with_non_finite[3 * kDim + 1] = std::numeric_limits<float>::quiet_NaN();
    with_non_finite[8 * kDim] = -std::numeric_limits<float>::infinity();
    const std::vector<std::uint64_t> three_ids{1, 2, 3};
    std::vector<std::uint64_t> ids_with_marker(10);
    std::iota(ids_with_marker.begin(), ids_with_marker.end(), 100);
    // The ids are 100 to 109 with the seventh replaced by 2^64 - 1, so the marker has to be found
    // in the middle of otherwise good ids.
    ids_with_marker[6] = std::numeric_limits<std::uint64_t>::max();
    // One row more than the storage has slots: refused before any row is read
    // (the storage once ended the process).
    const UnreadableRows too_many((std::size_t{1} << 31) * kDim);
    // 2^31 rows of 8 floats span 2^36 bytes, or 64 GiB of addresses. If the system declines to map
    // them the test stops here, before a null span reaches add.
    ASSERT_TRUE(too_many.ok());
    // A value that half precision stores as an infinity.
    auto half_index = quarvo::Index::create(
        kDim, {.metric = quarvo::Metric::euclidean, .precision = quarvo::Precision::f16});
    std::vector<float> beyond_half = rows;
    // 70000 exceeds 65504, the largest finite half-precision value. As a float it is finite, so
    // the check for NaN and infinity does not catch it first.
    beyond_half[2 * kDim] = 70000.0f;

    // The calls capture locals by reference, so what they use is declared above the table and
    // outlives it.
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    // The cases share one index and run in order. The full-index message says there is room for
    // 2147483647 rows, which is true only while the index is empty, so the cases before it must
    // have stored nothing. Among the M values, 4097 is the first one past the limit, and 2^32
    // would turn into 0 if cut to 32 bits.
    const Case cases[] = {
        {"a partial row", [&] { index.add(std::span(rows).first(kDim + 3)); },
         "Vector data size mismatch: 11 floats is not a whole number of rows of dimension 8"},
        {"ids of another length", [&] { index.add(rows, three_ids); },
         "ID count mismatch: 3 IDs vs 10 vectors"},
        {"more rows than an index holds", [&] { index.add(too_many.rows()); },
         "Index full: 2147483648 new rows, room for 2147483647 (an index holds at most "
         "2147483647 rows, removed ones included); no rows were added"},
        {"rows with NaN or infinity", [&] { index.add(with_non_finite); },
         "2 of 10 rows contain NaN or infinite values; no rows were added"},
        {"a short query", [&] { index.search(std::span(rows).first(kDim - 1), 3); },
         "Search failed: Query dimension mismatch: expected 8, got 7"},
        {"dimension 0", [] { quarvo::Index::create(0); }, "Invalid dimension: must be at least 1"},
        {"M of 0", [] { quarvo::Index::create(kDim, {.m = 0}); }, "Invalid M: must be at least 1"},
        // Lists keep 32-bit counts: a larger M once corrupted the heap.
        {"M of 4097", [] { quarvo::Index::create(kDim, {.m = 4097}); },
         "Invalid M: must be at most 4096"},
        {"M of 2^32", [] { quarvo::Index::create(kDim, {.m = std::size_t{1} << 32}); },
         "Invalid M: must be at most 4096"},
        {"M of 2^63 unchecked",
         [] { quarvo::Index::create_unchecked(kDim, {.m = std::size_t{1} << 63}); },
         "Invalid M: must be at most 4096"},
        {"dimension 2^24 + 1", [] { quarvo::Index::create((std::size_t{1} << 24) + 1); },
         "Invalid dimension: must be at most 16777216"},
        {"the missing-neighbour marker as an id", [&] { index.add(rows, ids_with_marker); },
         "Invalid ID 18446744073709551615: 2^64 - 1 marks a missing neighbour; no rows were "
         "added"},
        {"a value half precision cannot hold", [&] { half_index.add(beyond_half); },
         "1 of 10 rows hold values beyond the stored precision's range; no rows were added"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.call), c.message) << c.what;
    }
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(half_index.size(), 0u);
    // The largest M and dimension are taken.
    auto widest = quarvo::Index::create(kDim, {.m = 4096});
    widest.add(rows);
    EXPECT_EQ(widest.size(), 10u);
}

TEST(PublicIndex, IdsContinueAfterTheLargestSoFar) {
    auto index = euclidean_index();
    const auto rows = quarvo_test::clustered_vectors(300, kDim, 5, 11);
    const std::span<const float> all(rows);
    std::vector<std::uint64_t> ids(100);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 5000 + i;
    // Offsets and lengths of the span are in floats, hence the factor kDim. The ids 5000 to 5099
    // set the largest id so far, from which the next two calls continue.
    index.add(all.first(100 * kDim), ids);
    index.add(all.subspan(100 * kDim, 100 * kDim));  // 5100 ... 5199
    index.add(all.subspan(200 * kDim));              // 5200 ... 5299
    EXPECT_EQ(index.size(), 300u);
    // Rows 0, 150 and 299 come from the first, second and third call, so the rule that row r has
    // id 5000 + r is tested across the three.
    for (std::size_t row : {0u, 150u, 299u}) {
        const auto hits = index.search(all.subspan(row * kDim, kDim), 1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].id, 5000 + row);
        // The query holds the same floats as the stored row, so the differences are 0 and the
        // distance can be compared exactly.
        EXPECT_EQ(hits[0].distance, 0.0f);
    }
}

TEST(PublicIndex, RefusesIdsPastTheLargest64BitValue) {
    auto index = euclidean_index();
    const auto rows = quarvo_test::clustered_vectors(3, kDim, 1, 3);
    // 2^64 - 1 marks a missing neighbour: 2^64 - 2 is the largest id of a row.
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max() - 1;
    // One row takes the highest permitted id, which leaves no room for automatic numbering after
    // it.
    index.add(std::span(rows).first(kDim), std::span(&largest, 1));
    // The two remaining rows would need 2^64 - 1, which is the marker, and 2^64, which wraps to 0.
    // Both are refused together, so the size stays at 1.
    EXPECT_EQ(error_of([&] { index.add(std::span(rows).subspan(kDim)); }),
              "ID overflow: 2 new IDs after 18446744073709551614 pass 2^64 - 2");
    EXPECT_EQ(index.size(), 1u);
}

TEST(PublicIndex, SavesAndLoadsTheSameIndex) {
    ScratchDir dir;
    // The three numbers differ from one another, so a file that swapped two of these fields would
    // fail the comparisons below.
    quarvo::IndexOptions options{.metric = quarvo::Metric::dot_product,
                                 .precision = quarvo::Precision::bf16,
                                 .m = 10,
                                 .ef_construction = 70,
                                 .ef_search = 40};
    auto index = quarvo::Index::create(kDim, options);
    const auto rows = quarvo_test::clustered_vectors(500, kDim, 4, 5);
    index.add(rows, {}, 1);
    index.save(dir / "index.qvi");

    const auto loaded = quarvo::Index::load(dir / "index.qvi");
    EXPECT_EQ(loaded.size(), 500u);
    EXPECT_EQ(loaded.dimension(), kDim);
    const auto kept = loaded.options();
    EXPECT_EQ(kept.metric, options.metric);
    EXPECT_EQ(kept.precision, options.precision);
    EXPECT_EQ(kept.m, options.m);
    EXPECT_EQ(kept.ef_construction, options.ef_construction);
    EXPECT_EQ(kept.ef_search, options.ef_search);
    const std::span<const float> query(rows.data() + 42 * kDim, kDim);
    // The original index is still in memory, so both can be asked the same question. Distances are
    // compared without a tolerance, because loading must bring back the stored values and not
    // close ones.
    const auto before = index.search(query, 5);
    const auto after = loaded.search(query, 5);
    // Asserted before the loop, which indexes both answers by the length of the first.
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].id, after[i].id);
        EXPECT_EQ(before[i].distance, after[i].distance);
    }
}

TEST(PublicIndex, FileErrorsCarryTheCommandLineText) {
    ScratchDir dir;
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this prefix. The remainder, which describes the cause, is left open.
    EXPECT_EQ(error_of([&] {
                  quarvo::Index::load(dir / "absent.qvi");
              }).rfind("Failed to load index: ", 0),
              0u);
    EXPECT_EQ(error_of([&] {
                  // The parent directory does not exist, so the file cannot be created.
                  euclidean_index().save(dir / "no-dir" / "x.qvi");
              }).rfind("Failed to save: ", 0),
              0u);
}

// A file holding the missing-neighbour marker 2^64 - 1 as an id is treated
// like one holding a wider id: only the wide-id accessors name its row.
TEST(PublicIndex, LoadRefusesAFileWhoseIdsPass64Bits) {
    ScratchDir dir;
    const quarvo_index::VectorId marker = std::numeric_limits<std::uint64_t>::max();
    // The first id needs a 65th bit. The second fits in 64 bits but has a reserved meaning, so the
    // two are refused for different reasons.
    const struct {
        quarvo_index::VectorId id;
        std::string why;
    } cases[] = {
        {quarvo_index::VectorId{1} << 64, "ID 18446744073709551616 does not fit in 64 bits"},
        {marker, "ID 18446744073709551615 is the missing-neighbour marker of 64-bit ids"},
    };
    for (const auto& c : cases) {
        quarvo_index::HnswIndex wide(kDim, quarvo_index::HnswConfig::for_build(8, 40));
        // The two rows point along different axes. A query equal to the first is thus clearly
        // nearest to it, which fixes the order of the hits checked at the end.
        std::vector<float> row(kDim, 0.0f), other(kDim, 0.0f);
        row[0] = 1.0f;
        other[1] = 1.0f;
        ASSERT_TRUE(wide.insert(c.id, row));
        // Id 7 is an ordinary id: a single unusable one among good ones is enough to have the file
        // refused.
        ASSERT_TRUE(wide.insert(7, other));
        ASSERT_TRUE(quarvo_index::save_index(wide, dir / "wide.qvi"));
        EXPECT_EQ(error_of([&] { quarvo::Index::load(dir / "wide.qvi"); }),
                  "Failed to load index: " + c.why);
        // The same file opens once 128-bit ids are asked for, so the refusal above concerns the
        // width of the answers and not damage to the file.
        auto loaded = quarvo::Index::load(dir / "wide.qvi", quarvo::IdWidth::bits128);
        const std::vector<float>& query = row;
        // Loading succeeded, yet the 64-bit search still refuses, and its message begins with the
        // same reason that load gave.
        EXPECT_EQ(error_of([&] { loaded.search(query, 1); }),
                  c.why + ": this index answers only through its wide-id accessors");
        const auto hits = loaded.search_wide(query, 2);
        ASSERT_EQ(hits.size(), 2u);
        // The id is split into its upper and lower 64 bits: 2^64 becomes 1 and 0, and the marker
        // becomes 0 and 2^64 - 1. The cast of the whole id keeps the lower half.
        EXPECT_EQ(hits[0].id, (quarvo::WideId{static_cast<std::uint64_t>(c.id >> 64),
                                              static_cast<std::uint64_t>(c.id)}));
    }
}

}  // namespace
