// Ids wider than 64 bits through the public interface: an index file written
// with such ids (here through the graph itself) loads only when asked to, its
// rows are named by the wide accessors, and the 64-bit accessors refuse it;
// an index of 64-bit ids answers the same through both.
#include <gtest/gtest.h>
#include <quarvo/index.h>
#include <quarvo/index_set.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "file/persistence.h"
#include "graph/hnsw_index.h"
#include "public_index_fixture.h"
#include "scratch_dir.h"
#include "test_data.h"

namespace quarvo {
// googletest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// WideId. A failed comparison then shows the id in decimal, the form the error messages use.
inline void PrintTo(const WideId& id, std::ostream* os) {
    *os << to_string(id);
}
}  // namespace quarvo

namespace {

using quarvo::WideId;
using quarvo_test::error_of;
using quarvo_test::ScratchDir;

constexpr std::size_t kDim = 8;
constexpr std::size_t kRows = 60;
// Both halves have every bit set, which makes 2^128 - 1, the top of the range.
constexpr WideId kLargest{~std::uint64_t{0}, ~std::uint64_t{0}};
// The same value as kLargest in decimal. The expected error texts are built from it, so the two
// have to change together.
const std::string kLargestText = "340282366920938463463374607431768211455";

// Every third row has an id above 2^64 - 1, the last one 2^128 - 1; the others
// keep their row number.
WideId id_of_row(std::size_t row) {
    // This check is needed because 59 is not a multiple of 3: without it the last row would get
    // the narrow id 59.
    if (row == kRows - 1) return kLargest;
    // Row 0 becomes 2^64 and row 30 becomes 2^64 + 30. With the last row that makes 21 wide ids
    // (20 multiples of 3 below 60, plus row 59) and 39 narrow ones.
    if (row % 3 == 0) return {1, row};
    return {0, row};
}

bool is_wide(WideId id) {
    return id.high != 0;
}

// A euclidean index file of kRows rows under id_of_row's ids.
struct WideFile {
    // Owns the directory the file is written to. The file goes when the WideFile does, so a test
    // keeps the object alive for as long as it loads from path().
    ScratchDir dir;
    std::vector<float> rows = quarvo_test::clustered_vectors(kRows, kDim, 6, 21);

    // Builds the graph row by row and saves it. The checks are EXPECT ones because googletest's
    // ASSERT macros return from the function, which a constructor does not allow.
    WideFile() {
        auto config = quarvo_index::HnswConfig::for_build(8, 40);
        // Under this metric a row lies at exactly 0 from itself, since each difference is 0. The
        // tests can therefore compare that distance without a tolerance.
        config.metric = quarvo_index::DistanceMetric::Euclidean;
        quarvo_index::HnswIndex graph(kDim, config);
        for (std::size_t r = 0; r < kRows; ++r) {
            const WideId id = id_of_row(r);
            // The high half is widened to VectorId before the shift, because shifting a 64-bit
            // value by 64 is undefined. The id {1, 3} becomes 2^64 + 3.
            const auto inserted = graph.insert((quarvo_index::VectorId{id.high} << 64) | id.low,
                                               {row(r).begin(), row(r).end()});
            EXPECT_TRUE(inserted) << inserted.error();
        }
        EXPECT_TRUE(quarvo_index::save_index(graph, path()));
    }
    std::filesystem::path path() const { return dir / "wide.qvi"; }
    // A view into rows, valid only while this WideFile lives.
    std::span<const float> row(std::size_t r) const { return {rows.data() + r * kDim, kDim}; }
};

// Works on its own copy, so that two id lists can be compared as sets, whatever order an index
// returns them in.
std::vector<WideId> sorted(std::vector<WideId> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(PublicWideIds, ToStringIsTheDecimalAndOrderIsNumeric) {
    // Listed in ascending order, because the loop also compares each id with the one before it.
    // The step from {0, 2^64 - 1} to {1, 0} would fail if the low halves were compared first.
    const std::vector<std::pair<WideId, std::string>> cases = {
        {{0, 0}, "0"},
        {{0, 7}, "7"},
        {{0, ~std::uint64_t{0}}, "18446744073709551615"},
        {{1, 0}, "18446744073709551616"},
        {{1, 1000}, "18446744073709552616"},
        {kLargest, kLargestText},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(quarvo::to_string(cases[i].first), cases[i].second);
        if (i > 0) {
            EXPECT_LT(cases[i - 1].first, cases[i].first) << cases[i].second;
        }
    }
}

TEST(PublicWideIds, WideAccessorsNameEveryRowOfAWideFile) {
    const WideFile file;
    // Without an IdWidth argument the load expects 64-bit ids and fails, naming the largest id of
    // the file.
    EXPECT_EQ(error_of([&] { quarvo::Index::load(file.path()); }),
              "Failed to load index: ID " + kLargestText + " does not fit in 64 bits");
    const auto index = quarvo::Index::load(file.path(), quarvo::IdWidth::bits128);

    ASSERT_EQ(index.largest_id(), kLargest);
    std::vector<WideId> expected;
    for (std::size_t r = 0; r < kRows; ++r) expected.push_back(id_of_row(r));
    EXPECT_EQ(sorted(index.ids_wide()), sorted(expected));
    // Rows 0 and 30 have ids just above 2^64, row 1 a narrow one, and the last row the largest
    // possible one.
    for (const std::size_t r : {std::size_t{0}, std::size_t{1}, std::size_t{30}, kRows - 1}) {
        const auto found = index.search_wide(file.row(r), 3);
        ASSERT_EQ(found.size(), 3u);
        EXPECT_EQ(found[0].id, id_of_row(r)) << "row " << r;
        EXPECT_EQ(found[0].distance, 0.0f) << "row " << r;
        const WideId id = id_of_row(r);
        const auto stored = index.get_wide({&id, 1});
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), file.row(r).begin())) << "row " << r;
    }
}

// What a wide index refuses: the 64-bit accessors, and rows numbered after
// its largest id.
TEST(PublicWideIds, SixtyFourBitAccessorsRefuseAWideIndex) {
    const WideFile file;
    auto index = quarvo::Index::load(file.path(), quarvo::IdWidth::bits128);
    const std::string refusal =
        "ID " + kLargestText +
        " does not fit in 64 bits: this index answers only through its wide-id accessors";
    const auto all = quarvo::Filter::where([](std::uint64_t) { return true; });
    // Wide like many ids of the file but held by no row, as their low halves stay below 60 except
    // in kLargest.
    const WideId absent{1, 1000};
    const struct {
        const char* what;
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {"search", [&] { index.search(file.row(1), 3); }, refusal},
        {"filtered search", [&] { index.search(file.row(1), 3, {}, all); }, refusal},
        {"ids", [&] { index.ids(); }, refusal},
        {"numbered rows", [&] { index.add(file.row(1)); },
         "ID overflow: 1 new IDs after " + kLargestText + " pass 2^64 - 2"},
        {"unknown wide id",
         [&] {
             index.get_wide({&absent, 1});
         },
         "Unknown ID 18446744073709552616: not in the index"},
    };
    // The whole message is compared, so a call that throws nothing or fails for another reason is
    // caught too.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.error) << c.what;
    // The refused add must not have left a row behind.
    EXPECT_EQ(index.size(), kRows);
}

// Filters are 64-bit: they admit only narrow rows. Rows added under 64-bit
// ids join the wide ones, and the bytes of a wide index load back wide.
TEST(PublicWideIds, FiltersAdditionsAndCopiesOfAWideIndex) {
    const WideFile file;
    auto index = quarvo::Index::load(file.path(), quarvo::IdWidth::bits128);
    std::vector<std::uint64_t> narrow;
    for (std::size_t r = 0; r < kRows; ++r) {
        // Collects the 39 ids that fit in 64 bits, which is what either filter below may admit.
        if (!is_wide(id_of_row(r))) narrow.push_back(id_of_row(r).low);
    }
    for (const auto& filter :
         {quarvo::Filter::ids(narrow), quarvo::Filter::where([](std::uint64_t) { return true; })}) {
        // The predicate that accepts everything still counts 39 rows, not 60: wide rows are left
        // out whatever it returns.
        EXPECT_EQ(index.count(filter), narrow.size());
        // The query is row 0, itself a wide row, and k covers the whole index. A wide row that got
        // past the filter would therefore show up among the hits.
        const auto found = index.search_wide(file.row(0), kRows, kRows, filter);
        // Without this check the loop below would pass on an empty answer.
        EXPECT_FALSE(found.empty());
        for (const auto& hit : found) EXPECT_FALSE(is_wide(hit.id)) << quarvo::to_string(hit.id);
    }

    const std::vector<float> row(kDim, 50.0f);
    // Free in this index, whose narrow ids stay below 60. An explicit id is accepted here,
    // although numbering a row after kLargest is refused.
    const std::uint64_t added = 1000;
    index.add(row, {&added, 1});
    EXPECT_EQ(index.search_wide(row, 1)[0].id, (WideId{0, added}));

    const auto bytes = index.to_bytes();
    EXPECT_EQ(error_of([&] { quarvo::Index::from_bytes(bytes); }),
              "Failed to load index: ID " + kLargestText + " does not fit in 64 bits");
    const auto copy = quarvo::Index::from_bytes(bytes, quarvo::IdWidth::bits128);
    EXPECT_EQ(sorted(copy.ids_wide()), sorted(index.ids_wide()));
}

// An index set merges a wide index's answers with a narrow one's by distance.
TEST(PublicWideIds, AnIndexSetSearchesWideAndNarrowIndexesTogether) {
    const WideFile file;
    quarvo::IndexOptions options;
    options.metric = quarvo::Metric::euclidean;
    auto narrow = quarvo::Index::create(kDim, options);
    const std::vector<float> far_rows = quarvo_test::clustered_vectors(20, kDim, 2, 5);
    std::vector<std::uint64_t> far_ids(20);
    // The ids 5000 to 5019 keep clear of those in the wide file, so an id tells which index a hit
    // came from.
    for (std::size_t i = 0; i < far_ids.size(); ++i) far_ids[i] = 5000 + i;
    narrow.add(far_rows, far_ids, 1);
    std::vector<quarvo::Index> indexes;
    // The indexes are moved into the vector and then into the set, so narrow must not be used
    // after this.
    indexes.push_back(quarvo::Index::load(file.path(), quarvo::IdWidth::bits128));
    indexes.push_back(std::move(narrow));
    quarvo::IndexSet set(std::move(indexes));

    // This hit can only come from the wide index and the next one, row 3 of the far rows, only
    // from the narrow one. Together they show that both are searched.
    EXPECT_EQ(set.search_wide(file.row(kRows - 1), 1)[0].id, kLargest);
    EXPECT_EQ(set.search_wide({far_rows.data() + 3 * kDim, kDim}, 1)[0].id, (WideId{0, 5003}));
    // The narrow index holds 20 rows, so at least 10 of these 30 hits must come from the wide one.
    const auto merged = set.search_wide(file.row(0), 30, 100);
    EXPECT_EQ(merged.size(), 30u);
    EXPECT_TRUE(std::is_sorted(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
        return a.distance < b.distance;
    }));
    // Checks that the 64-bit search fails on a set with a wide index, without fixing the wording
    // of the error.
    EXPECT_NE(error_of([&] { set.search(file.row(0), 1); }), "(no error)");

    EXPECT_TRUE(set.admits(WideId{1, 0}));
    // Before this call the set admits the wide id {1, 0}. The list holds 64-bit ids, so afterwards
    // that id is out while 5003 stays in.
    set.restrict_to(far_ids);
    EXPECT_FALSE(set.admits(WideId{1, 0}));
    EXPECT_TRUE(set.admits(WideId{0, 5003}));
    for (const auto& hit : set.search_wide(file.row(0), 5)) EXPECT_GE(hit.id, (WideId{0, 5000}));
}

// An index of 64-bit ids answers the same through both kinds of accessors.
TEST(PublicWideIds, ANarrowIndexAnswersAlikeThroughBoth) {
    // An empty index has no largest id, which is told apart from an index whose largest id is 0.
    EXPECT_EQ(quarvo::Index::create(kDim).largest_id(), std::nullopt);
    const quarvo_test::PublicFixture data(500, kDim, 10, 3);
    const auto index = data.build();
    EXPECT_EQ(index.largest_id(), (WideId{0, 499}));
    std::vector<WideId> widened;
    for (const std::uint64_t id : index.ids()) widened.push_back({0, id});
    EXPECT_EQ(sorted(index.ids_wide()), sorted(widened));
    for (std::size_t q = 0; q < data.query_count(); ++q) {
        const auto narrow = index.search(data.query(q), 10);
        const auto wide = index.search_wide(data.query(q), 10);
        // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
        ASSERT_EQ(narrow.size(), wide.size());
        for (std::size_t i = 0; i < narrow.size(); ++i) {
            EXPECT_EQ(wide[i].id, (WideId{0, narrow[i].id}));
            EXPECT_EQ(wide[i].distance, narrow[i].distance);
        }
    }
}

}  // namespace
