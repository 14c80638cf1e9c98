// The public interface the command line and the Python module build on:
// batched additions with progress, the level draw and unchecked creation,
// metric names and exact distances, and index sets with their merge.
#include <gtest/gtest.h>
#include <quarvo/index.h>
#include <quarvo/index_set.h>
#include <quarvo/metric.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "public_index_fixture.h"
#include "scratch_dir.h"

namespace {

using quarvo_test::error_of;
using quarvo_test::PublicFixture;

// Drives the public Index, IndexSet and metric functions from the caller's side, mostly on seeded
// fixture rows, and compares what comes back with literal values, exact distances or brute-force
// ids. The addition tests pass callbacks through AddOptions that append to local vectors, so the
// size and order of batches and checks can be asserted after the call. Where a call is meant to be
// refused, its message is read through error_of and the index size is read afterwards to show that
// nothing was stored. The set tests cut one fixture into shards, hand them to an IndexSet and
// judge its answers as if one index held the rows.
quarvo::Index index_of(std::size_t dim, quarvo::Metric metric) {
    quarvo::IndexOptions options;
    options.metric = metric;
    return quarvo::Index::create(dim, options);
}

// Takes its argument by value, so the caller's vector keeps its order. Comparisons of ids() go
// through this and therefore do not depend on the order in which an index lists its ids.
std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(PublicAdd, BatchesReportTheirProgressAndBuildTheWholeIndex) {
    const PublicFixture data(200, 8, 0, 11);
    auto index = index_of(data.dim, quarvo::Metric::euclidean);
    std::vector<std::size_t> reported;
    quarvo::AddOptions options;
    options.threads = 1;
    options.batch_size = 64;
    options.progress = [&](std::size_t done) { reported.push_back(done); };
    index.add(data.rows, {}, options);

    // Progress carries the running total, not the size of the batch: three full batches end at 64,
    // 128 and 192, and the last one adds the remaining 8 rows.
    EXPECT_EQ(reported, (std::vector<std::size_t>{64, 128, 192, 200}));
    // No ids were passed, so the rows are numbered from 0 across the batches. Numbering that
    // restarted with a batch would show up here as repeated ids.
    std::vector<std::uint64_t> all(200);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted(index.ids()), all);
    // Every row finds itself: the batches make one graph.
    std::size_t found_self = 0;
    for (std::uint64_t id = 0; id < 200; ++id) {
        const auto hits = index.search({data.rows.data() + id * data.dim, data.dim}, 1);
        // The emptiness test comes first so that hits[0] is not read from an empty answer. The
        // whole && expression is the condition of the ?:, which adds 1 or 0.
        found_self += !hits.empty() && hits[0].id == id ? 1 : 0;
    }
    // Graph search is approximate, so 5 misses in 200 are tolerated. A graph that reached just one
    // batch could find at most 64 rows and would fail clearly.
    EXPECT_GE(found_self, 195u);
}

TEST(PublicAdd, NonFiniteRowsAreCountedAndRefusedUnlessTheCallerChecked) {
    const PublicFixture data(30, 4, 0, 3);
    std::vector<float> rows = data.rows;
    // Row 5 gets one bad value and row 9 gets two. The count of 2 below therefore shows that rows
    // are counted, not values.
    rows[5 * 4 + 2] = std::numeric_limits<float>::quiet_NaN();
    rows[9 * 4] = std::numeric_limits<float>::infinity();
    rows[9 * 4 + 1] = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(quarvo::count_non_finite_rows(rows, 4), 2u);
    EXPECT_EQ(quarvo::count_non_finite_rows(data.rows, 4), 0u);
    // No floats means no rows, so the count is 0 rather than an error.
    EXPECT_EQ(quarvo::count_non_finite_rows({}, 4), 0u);

    auto index = index_of(4, quarvo::Metric::euclidean);
    quarvo::AddOptions batched;
    // With 7 rows to a batch, bad row 5 falls in the first batch and bad row 9 in the second. The
    // message still counts both, and the size stays 0, so the check covers the whole input before
    // a batch is stored.
    batched.batch_size = 7;
    EXPECT_EQ(error_of([&] { index.add(rows, {}, batched); }),
              "2 of 30 rows contain NaN or infinite values; no rows were added");
    EXPECT_EQ(index.size(), 0u);

    // A caller that left such rows out itself skips the count.
    batched.non_finite = quarvo::AddOptions::NonFinite::caller_checked;
    // The untouched fixture rows are added here, so what caller_checked promises is true. The
    // refused call left the index empty, which makes 30 the count of this call alone.
    index.add(data.rows, {}, batched);
    EXPECT_EQ(index.size(), 30u);
}

// Rows read through add_read, here in reverse order, make the index that the
// same rows gathered into one span make; the reader is asked for a batch at a
// time, or for the walk codes' sample at the start, and never for more.
TEST(PublicAdd, ReadRowsAreAddedBatchByBatch) {
    constexpr std::size_t kRows = 300, kBatch = 64;
    struct Case {
        const char* name;
        quarvo::AddOptions::WalkCodes codes;
        std::size_t largest_read;
    };
    // With walk codes off no read exceeds the batch of 64. With them on, the largest read is 300,
    // so at this size the sample takes in the whole addition.
    for (const Case& c : {Case{"rows", quarvo::AddOptions::WalkCodes::off, kBatch},
                          Case{"walk codes", quarvo::AddOptions::WalkCodes::on, kRows}}) {
        SCOPED_TRACE(c.name);
        const PublicFixture data(kRows, 8, 0, 5);
        std::vector<float> reversed;
        std::vector<std::uint64_t> ids;
        for (std::size_t p = 0; p < kRows; ++p) {
            // Position p in the read order holds fixture row 299 - p, and the id follows the row:
            // p = 0 is row 299 with id 1299, p = 299 is row 0 with id 1000. A mix-up of positions
            // would pair vectors with the wrong ids.
            const std::size_t row = kRows - 1 - p;
            reversed.insert(reversed.end(), data.rows.begin() + row * 8,
                            data.rows.begin() + (row + 1) * 8);
            ids.push_back(1000 + row);
        }
        std::vector<std::pair<std::size_t, std::size_t>> reads;  // (first, rows)
        const quarvo::Index::RowReader read = [&](std::size_t first, std::span<float> out) {
            // The reader's offset is in rows while the length of the output span is in floats,
            // hence the division by 8 here and the multiplication by 8 in the copy.
            reads.emplace_back(first, out.size() / 8);
            std::copy_n(reversed.begin() + first * 8, out.size(), out.begin());
        };
        quarvo::AddOptions options;
        options.threads = 1;
        options.batch_size = kBatch;
        options.walk_codes = c.codes;
        std::vector<std::size_t> reported;
        options.progress = [&](std::size_t done) { reported.push_back(done); };
        auto from_reader = index_of(8, quarvo::Metric::euclidean);
        from_reader.add_read(kRows, read, ids, options);

        // 300 rows make four batches of 64 and a last one of 44. The totals are the same for both
        // cases, so reading a sample does not count as progress.
        EXPECT_EQ(reported, (std::vector<std::size_t>{64, 128, 192, 256, 300}));
        std::size_t largest = 0;
        for (const auto& [first, rows] : reads) {
            // A request must end within the announced row count, because the reader copies
            // whatever range it is asked for.
            EXPECT_LE(first + rows, kRows);
            largest = std::max(largest, rows);
        }
        EXPECT_EQ(largest, c.largest_read);
        EXPECT_EQ(sorted(from_reader.ids()), sorted(ids));
        // The rows come back in the order of the ids asked for, which is the reversed order, and
        // the floats must compare equal without a tolerance.
        EXPECT_EQ(from_reader.get(ids), reversed);
        // Row 0 was read last, row 299 first and row 77 in between, so the searches reach both
        // ends of the read order.
        for (std::size_t row : {std::size_t{0}, std::size_t{77}, kRows - 1}) {
            const auto hits = from_reader.search({data.rows.data() + row * 8, 8}, 1);
            ASSERT_FALSE(hits.empty());
            EXPECT_EQ(hits[0].id, 1000 + row);
        }
    }
}

// The checks that must see every row read them through the reader too, and
// report as they go; a reader's exception ends the addition.
TEST(PublicAdd, ReadRowsAreCheckedAndAReadersFailureEndsTheAddition) {
    const PublicFixture data(40, 4, 0, 9);
    std::vector<float> rows = data.rows;
    // The largest finite half-precision value is 65504, so 70000 would be stored as infinity. As a
    // float it is finite, so row 11 passes the first check and fails the second.
    rows[11 * 4 + 1] = 70000.0f;  // beyond f16
    const quarvo::Index::RowReader read = [&](std::size_t first, std::span<float> out) {
        std::copy_n(rows.begin() + first * 4, out.size(), out.begin());
    };
    quarvo::IndexOptions half;
    half.metric = quarvo::Metric::euclidean;
    half.precision = quarvo::Precision::f16;
    auto index = quarvo::Index::create(4, half);
    quarvo::AddOptions options;
    // 40 rows in pieces of 16 make a check report 16, 32 and 40. Bad row 11 is in the first piece,
    // yet the check runs on to 40, which the total in the message needs.
    options.batch_size = 16;
    std::vector<std::size_t> checked;
    options.checked = [&](std::size_t rows_checked) { checked.push_back(rows_checked); };
    EXPECT_EQ(error_of([&] { index.add_read(40, read, {}, options); }),
              "1 of 40 rows hold values beyond the stored precision's range; no rows were added");
    EXPECT_EQ(index.size(), 0u);
    // Two checks, non-finite rows then the precision's range, each from the start.
    EXPECT_EQ(checked, (std::vector<std::size_t>{16, 32, 40, 16, 32, 40}));

    // A span is checked in pieces of its own, reported the same way.
    checked.clear();
    EXPECT_EQ(error_of([&] { index.add(rows, {}, options); }),
              "1 of 40 rows hold values beyond the stored precision's range; no rows were added");
    // Here a check covers the 40 rows in one piece despite the batch size of 16. The vector was
    // cleared above, so both entries belong to this call.
    EXPECT_EQ(checked, (std::vector<std::size_t>{40, 40}));

    const quarvo::Index::RowReader failing = [&](std::size_t first, std::span<float>) {
        // A batch that starts at row 0 gets past this line, and the next one, at row 16, throws.
        // The failure thus arrives once the addition is under way.
        if (first >= 16) throw std::runtime_error("unreadable");
    };
    options.checked = nullptr;
    options.non_finite = quarvo::AddOptions::NonFinite::caller_checked;  // no pass before
    auto full = index_of(4, quarvo::Metric::euclidean);
    // error_of catches quarvo::Error and would let a plain std::runtime_error through, so this
    // needs EXPECT_THROW.
    EXPECT_THROW(full.add_read(40, failing, {}, options), std::runtime_error);
}

TEST(PublicOptions, LevelDrawIsSavedWithTheIndex) {
    quarvo_test::ScratchDir dir;
    const PublicFixture data(100, 4, 0, 5);
    // Trying both values catches a load that ignores the stored setting: its fixed default could
    // match one of them but not the other.
    for (const auto levels : {quarvo::LevelDraw::standard, quarvo::LevelDraw::sparse}) {
        quarvo::IndexOptions options;
        options.m = 8;
        options.levels = levels;
        auto index = quarvo::Index::create(4, options);
        index.add(data.rows, {}, 1);
        // Read before saving, so that a setting lost in create is told apart from one lost in the
        // file.
        EXPECT_EQ(index.options().levels, levels);
        const auto path = dir / "levels.qvi";
        index.save(path);
        EXPECT_EQ(quarvo::Index::load(path).options().levels, levels);
    }
}

TEST(PublicOptions, UncheckedCreationTakesWhatCreateRefuses) {
    quarvo::IndexOptions no_links;
    no_links.m = 0;
    EXPECT_EQ(error_of([&] { quarvo::Index::create(4, no_links); }),
              "Invalid M: must be at least 1");
    const PublicFixture data(20, 4, 0, 9);
    auto index = quarvo::Index::create_unchecked(4, no_links);
    index.add(data.rows);
    EXPECT_EQ(index.size(), 20u);
    // With M of 0 the rows are stored but get no links, so the size is 20 while the largest
    // connection count is 0.
    EXPECT_EQ(index.stats().max_connections, 0u);

    // Rows of no values are counted by their ids.
    auto empty_rows = quarvo::Index::create_unchecked(0);
    // At dimension 0 the float span is empty for any number of rows, and dividing its length by
    // the dimension would be 0 / 0. The three ids are what tells the index how many rows there
    // are.
    const std::vector<std::uint64_t> ids{4, 5, 6};
    empty_rows.add({}, ids);
    EXPECT_EQ(empty_rows.size(), 3u);
    EXPECT_EQ(sorted(empty_rows.ids()), ids);
}

TEST(PublicMetric, NamesRoundTripAndUnknownNamesAreNone) {
    for (const auto metric :
         {quarvo::Metric::cosine, quarvo::Metric::euclidean, quarvo::Metric::dot_product}) {
        EXPECT_EQ(quarvo::parse_metric(quarvo::name_of(metric)), metric);
    }
    for (const auto precision :
         {quarvo::Precision::f32, quarvo::Precision::f16, quarvo::Precision::bf16}) {
        EXPECT_EQ(quarvo::parse_precision(quarvo::name_of(precision)), precision);
    }
    // The loops above would still pass if a name changed in both directions at once. These
    // literals pin the spelling itself.
    EXPECT_EQ(quarvo::name_of(quarvo::Metric::dot_product), "dot_product");
    EXPECT_EQ(quarvo::name_of(quarvo::Precision::bf16), "bf16");
    // Matching is exact: neither another common name for a metric nor a different letter case is
    // accepted, and the result then tests false.
    EXPECT_FALSE(quarvo::parse_metric("l2"));
    EXPECT_FALSE(quarvo::parse_metric("Cosine"));
    EXPECT_FALSE(quarvo::parse_precision("f64"));
}

TEST(PublicMetric, ExactDistanceIsTheDistanceSearchesReport) {
    const PublicFixture data(60, 16, 5, 21);
    for (const auto metric :
         {quarvo::Metric::cosine, quarvo::Metric::euclidean, quarvo::Metric::dot_product}) {
        auto index = index_of(data.dim, metric);
        index.add(data.rows, {}, 1);
        for (std::size_t q = 0; q < data.query_count(); ++q) {
            const auto query = data.query(q);
            for (const auto& hit : index.search(query, 5)) {
                // The pointer and length form a span over the hit's own id, so one row is fetched
                // without a temporary vector.
                const std::vector<float> row = index.get({&hit.id, 1});
                const float expected = quarvo::exact_distance(
                    metric, query, quarvo::row_norm(query), row, quarvo::row_norm(row));
                // The tolerance is relative above 1 and absolute below it: an expected 50 allows
                // 0.005, an expected 0.2 allows 0.0001. Without the floor of 1, a distance near 0
                // would leave almost no room for rounding.
                EXPECT_NEAR(hit.distance, expected, 1e-4f * std::max(1.0f, std::fabs(expected)))
                    << quarvo::name_of(metric) << " query " << q << " id " << hit.id;
            }
        }
    }
}

TEST(MergeNearest, KeepsEachIdOnceAtItsNearestInDistanceThenIdOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<quarvo::Neighbor> candidates;
        std::size_t k;
        std::vector<std::uint64_t> ids;
    };
    // In the first case id 7 keeps 0.1 and id 5 keeps 0.3, which with id 9 at 0.2 gives 7, 9, 5:
    // three results although k is 4, since repeats do not fill places. The NaN cases matter
    // because a plain < on NaN gives no valid sort order.
    const Case cases[] = {
        {"repeats at their nearest",
         {{5, 0.5f}, {7, 0.2f}, {7, 0.1f}, {9, 0.2f}, {5, 0.3f}},
         4,
         {7, 9, 5}},
        {"ties by id", {{8, 1.0f}, {3, 1.0f}, {6, 1.0f}}, 2, {3, 6}},
        {"NaN last", {{1, nan}, {2, 3.0f}, {3, -1.0f}}, 3, {3, 2, 1}},
        {"a NaN copy loses to a number", {{4, nan}, {4, 2.0f}, {5, 1.0f}}, 3, {5, 4}},
        {"nothing", {}, 3, {}},
        {"k of 0", {{1, 0.0f}}, 0, {}},
    };
    for (const Case& c : cases) {
        const auto merged = quarvo::merge_nearest(c.candidates, c.k);
        std::vector<std::uint64_t> ids;
        for (const auto& hit : merged) ids.push_back(hit.id);
        EXPECT_EQ(ids, c.ids) << c.what;
    }
    // The table compares ids alone, so the kept distance is checked here. The farther copy comes
    // first, and a merge that kept the first one it met would return 0.2.
    const auto repeated = quarvo::merge_nearest({{7, 0.2f}, {7, 0.1f}}, 1);
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_EQ(repeated[0].distance, 0.1f);
}

// Rows 0..n-1 split into shards by id modulo `shards`.
std::vector<quarvo::Index> shards_of(const PublicFixture& data, std::size_t shards) {
    std::vector<quarvo::Index> out;
    for (std::size_t s = 0; s < shards; ++s) {
        std::vector<std::uint64_t> ids;
        // Three shards of 900 rows get 0, 3, 6, ... and 1, 4, 7, ... and 2, 5, 8, ..., 300 rows
        // apiece. There must be no more shards than rows, because build takes an empty id list to
        // mean the whole fixture.
        for (std::uint64_t id = s; id < data.size(); id += shards) ids.push_back(id);
        out.push_back(data.build(ids));
    }
    return out;
}

TEST(IndexSet, SearchesItsShardsAsOneIndex) {
    const PublicFixture data(900, 12, 30, 17);
    quarvo::IndexSet set(shards_of(data, 3));
    // size counts the indexes in the set and row_count their rows. Without a restriction,
    // searched_count equals row_count.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.row_count(), 900u);
    EXPECT_EQ(set.searched_count(), 900u);
    EXPECT_EQ(set.dimension(), 12u);
    EXPECT_EQ(set.metric(), quarvo::Metric::euclidean);

    std::vector<std::uint64_t> all(900);
    std::iota(all.begin(), all.end(), 0);
    double total = 0;
    for (std::size_t q = 0; q < data.query_count(); ++q) {
        const auto found = set.search(data.query(q), 10, 64);
        ASSERT_EQ(found.size(), 10u);
        // Comparing with < lets equal distances stand side by side, so the check asks for
        // non-decreasing order and not for distinct distances.
        EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return a.distance < b.distance;
        }));
        total += quarvo_test::recall(found, data.exact(q, all, 10));
    }
    // This is a mean over 30 queries: on average nine of the ten true neighbours must be found,
    // while a single query may fall below that.
    EXPECT_GE(total / static_cast<double>(data.query_count()), 0.9);
}

TEST(IndexSet, RestrictedSearchesReturnOnlyAllowedIds) {
    const PublicFixture data(600, 8, 10, 29);
    quarvo::IndexSet set(shards_of(data, 2));
    // Repeats and ids no shard holds are allowed and ignored.
    std::vector<std::uint64_t> allowed{7, 8, 9, 10, 11, 120, 121, 7, 5000};
    set.restrict_to(allowed);
    // Nine entries shrink to seven: the second 7 is a repeat, and 5000 lies past the last row,
    // 599.
    EXPECT_EQ(set.searched_count(), 7u);
    EXPECT_TRUE(set.admits(120));
    // Row 122 exists in the first shard but is not listed, so this tests the restriction and not
    // mere presence.
    EXPECT_FALSE(set.admits(122));
    for (std::size_t q = 0; q < data.query_count(); ++q) {
        const auto found = set.search(data.query(q), 10);
        // Ten are asked for and seven are admitted, so the answer must hold the seven however far
        // they are from the query. They include odd and even ids, so both shards have to
        // contribute.
        EXPECT_EQ(found.size(), 7u);
        for (const auto& hit : found) EXPECT_TRUE(set.admits(hit.id)) << hit.id;
    }
}

TEST(IndexSet, RefusesIndexesThatCannotBeSearchedTogether) {
    std::vector<quarvo::Index> mixed;
    mixed.push_back(index_of(4, quarvo::Metric::cosine));
    mixed.push_back(index_of(4, quarvo::Metric::cosine));
    EXPECT_FALSE(quarvo::IndexSet::first_incompatible(mixed));
    mixed.push_back(index_of(4, quarvo::Metric::euclidean));
    mixed.push_back(index_of(5, quarvo::Metric::cosine));
    // Index 2 differs by metric and index 3 by dimension, and the earlier position is the one
    // reported. This has to run before the move below, after which mixed is no longer usable here.
    EXPECT_EQ(quarvo::IndexSet::first_incompatible(mixed), 2u);
    EXPECT_EQ(error_of([&] { quarvo::IndexSet set(std::move(mixed)); }),
              "Index 2 differs from index 0: indexes searched together must share dimension "
              "and metric");
    EXPECT_EQ(error_of([] { quarvo::IndexSet set(std::vector<quarvo::Index>{}); }),
              "An index set needs at least one index");
}

}  // namespace
