// quarvo::Index: k = 0 as an empty answer on every search path, exact search
// against a brute force in double precision (ties, filters, removals), and
// the membership and memory accessors.
#include <gtest/gtest.h>
#include <quarvo/index.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/metrics.h"
#include "public_index_fixture.h"
#include "test_data.h"

namespace {

using quarvo_test::error_of;

// Compares searches of quarvo::Index with answers computed here the slow way, by scoring the rows
// one by one in double precision. The indexes are filled without explicit ids, so an id is also a
// row's position, and brute_force, distance and the expressions on rows can all address a row by
// its id. Identical rows are planted to make ties, which both sides must break by the smaller id.
// The k = 0 test also reads shared search counters, and does so as differences because their
// starting values are unknown.
constexpr std::size_t kDim = 12;

quarvo::Index index_of(const std::vector<float>& rows, quarvo::Metric metric) {
    quarvo::IndexOptions options;
    options.metric = metric;
    auto index = quarvo::Index::create(kDim, options);
    index.add(rows, {}, 1);
    return index;
}

// The distance of the metric in double precision.
double distance(quarvo::Metric metric, const float* a, const float* b) {
    double dot = 0, aa = 0, bb = 0, squared = 0;
    for (std::size_t j = 0; j < kDim; ++j) {
        // One factor is widened before the product is formed, so the multiplication and the sum
        // are both done in double and float rounding does not enter the reference.
        dot += double(a[j]) * b[j];
        aa += double(a[j]) * a[j];
        bb += double(b[j]) * b[j];
        squared += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
    }
    switch (metric) {
        case quarvo::Metric::euclidean:
            return std::sqrt(squared);
        case quarvo::Metric::dot_product:
            // Negated so that a larger product counts as nearer: a product of 3 gives -3 and sorts
            // before a product of 1, which gives -1.
            return -dot;
        case quarvo::Metric::cosine:
            break;
    }
    // One root serves both lengths: squared lengths 4 and 9 give sqrt(36) = 6. Neither vector may
    // be all zeros, as 0 / 0 would make the result NaN and spoil the sort in brute_force.
    return 1.0 - dot / std::sqrt(aa * bb);
}

// The k nearest ids of `rows` (ids 0, 1, 2, ...; those in `allowed` when
// given) to the query: by distance, equal distances smaller id first.
std::vector<std::uint64_t> brute_force(quarvo::Metric metric, const std::vector<float>& rows,
                                       const float* query, std::size_t k,
                                       const std::vector<std::uint64_t>* allowed = nullptr) {
    std::vector<std::pair<double, std::uint64_t>> scored;
    for (std::uint64_t id = 0; id < rows.size() / kDim; ++id) {
        // The loop runs over rows and looks each up in the list, so an allowed id that names no
        // row, such as 5000, has no effect.
        if (allowed && std::find(allowed->begin(), allowed->end(), id) == allowed->end()) continue;
        scored.emplace_back(distance(metric, query, rows.data() + id * kDim), id);
    }
    // Pairs compare by distance first and by id when the distances are equal, which is the tie
    // rule the index is held to.
    std::sort(scored.begin(), scored.end());
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < std::min(k, scored.size()); ++i) out.push_back(scored[i].second);
    return out;
}

std::vector<std::uint64_t> ids_of(const std::vector<quarvo::Neighbor>& found) {
    std::vector<std::uint64_t> out;
    for (const auto& hit : found) out.push_back(hit.id);
    return out;
}

// 800 clustered rows whose last three repeat row 5: ties at every distance of row 5.
std::vector<float> rows_with_repeats() {
    // The three copies appended to these 797 rows take the ids 797, 798 and 799.
    auto rows = quarvo_test::clustered_vectors(797, kDim, 8, 31);
    for (int copy = 0; copy < 3; ++copy) {
        rows.insert(rows.end(), rows.begin() + 5 * kDim, rows.begin() + 6 * kDim);
    }
    return rows;
}

TEST(PublicExactSearch, KZeroIsAnEmptyAnswerOnEverySearchPath) {
    const auto rows = quarvo_test::clustered_vectors(2000, kDim, 8, 5);
    auto index = index_of(rows, quarvo::Metric::euclidean);
    const std::span<const float> query(rows.data() + 17 * kDim, kDim);
    const auto few = quarvo::Filter::ids(std::vector<std::uint64_t>{3, 17, 40});  // scanned
    // Turns away every tenth id, which leaves 1800 of the 2000 rows, against 3 for the list above.
    const auto most = quarvo::Filter::where([](std::uint64_t id) { return id % 10 != 0; });
    auto& returned = quarvo_index::hnsw_search_results_returned();
    auto& searches = quarvo_index::hnsw_search_total();

    // Reads the counters, runs the search once and reads them again. A result count that rises by
    // 1 while its sum stays put means that a single observation of 0 was recorded, so an empty
    // answer is still counted as a search.
    auto check_empty = [&](const char* what, auto&& search) {
        const auto recorded = returned.count();
        const double sum = returned.sum();
        const double searched = searches.value();
        EXPECT_TRUE(search().empty()) << what;
        EXPECT_EQ(returned.count(), recorded + 1) << what;  // 0 results recorded
        EXPECT_EQ(returned.sum(), sum) << what;
        EXPECT_EQ(searches.value(), searched + 1) << what;
    };
    check_empty("plain", [&] { return index.search(query, 0); });
    check_empty("wide", [&] { return index.search_wide(query, 0, 200); });
    check_empty("few admitted", [&] { return index.search(query, 0, {}, few); });
    check_empty("most admitted", [&] { return index.search(query, 0, {}, most); });
    // Removal changes the index for good, so it follows the checks on the full index. It is
    // asserted because the next check means nothing unless rows were really removed.
    ASSERT_EQ(index.remove(std::vector<std::uint64_t>{4, 8}), 2u);
    check_empty("with removed rows", [&] { return index.search(query, 0); });

    const auto exact = index.search_exact(std::span(rows).first(3 * kDim), 0);
    // Exact search answers with one list per query. For k = 0 that is three empty lists, not an
    // empty outer vector.
    ASSERT_EQ(exact.size(), 3u);
    for (const auto& one : exact) EXPECT_TRUE(one.empty());
    auto empty = quarvo::Index::create(kDim);
    EXPECT_TRUE(empty.search(query, 0).empty());
    EXPECT_TRUE(empty.search(query, 10).empty());
}

TEST(PublicExactSearch, IsTheBruteForceAnswerOnEveryMetric) {
    const auto rows = rows_with_repeats();
    const auto queries = quarvo_test::clustered_vectors(30, kDim, 8, 77);
    // Row 5 becomes query 0, ahead of the 30 generated ones, so found[0] below is the answer in
    // which the planted ties come first.
    std::vector<float> asked(rows.begin() + 5 * kDim, rows.begin() + 6 * kDim);  // row 5 itself
    asked.insert(asked.end(), queries.begin(), queries.end());
    const std::size_t count = asked.size() / kDim;
    for (const auto metric :
         {quarvo::Metric::cosine, quarvo::Metric::euclidean, quarvo::Metric::dot_product}) {
        SCOPED_TRACE(std::string(quarvo::name_of(metric)));
        const auto index = index_of(rows, metric);
        const auto found = index.search_exact(asked, 10);
        ASSERT_EQ(found.size(), count);
        for (std::size_t q = 0; q < count; ++q) {
            // The id lists are compared in order, so the ranking and the breaking of ties must
            // both agree with the reference.
            EXPECT_EQ(ids_of(found[q]), brute_force(metric, rows, &asked[q * kDim], 10))
                << "query " << q;
            for (const auto& hit : found[q]) {
                EXPECT_NEAR(hit.distance, distance(metric, &asked[q * kDim], &rows[hit.id * kDim]),
                            1e-4);
            }
        }
        // The dot product is left out because a row need not be its own nearest there: a longer
        // row pointing a similar way can have a larger product.
        if (metric != quarvo::Metric::dot_product) {
            // Row 5 and its three repeats, smallest id first.
            auto first = ids_of(found[0]);
            // Keeps the four places that row 5 and its copies must fill. A shorter answer would be
            // padded with zeros and fail the comparison.
            first.resize(4);
            EXPECT_EQ(first, (std::vector<std::uint64_t>{5, 797, 798, 799}));
        }
    }
}

TEST(PublicExactSearch, FiltersRemovalsSizesAndErrors) {
    const auto rows = rows_with_repeats();
    auto index = index_of(rows, quarvo::Metric::euclidean);
    const std::span<const float> query(rows.data() + 9 * kDim, kDim);

    // Five of these six ids name rows. Rows 797 and 798 are identical, so with k = 4 the tie rule
    // can decide which ids are returned.
    std::vector<std::uint64_t> allowed{1, 9, 200, 797, 798, 5000};
    const auto filtered = index.search_exact(query, 4, quarvo::Filter::ids(allowed));
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(ids_of(filtered[0]),
              brute_force(quarvo::Metric::euclidean, rows, query.data(), 4, &allowed));
    // More than the admitted rows: each of them once.
    EXPECT_EQ(index.search_exact(query, 50, quarvo::Filter::ids(allowed))[0].size(), 5u);
    // A k far above the row count gives the 800 rows and no padding.
    EXPECT_EQ(index.search_exact(query, 100000)[0].size(), 800u);

    ASSERT_EQ(index.remove(std::vector<std::uint64_t>{9}), 1u);
    const auto after = index.search_exact(query, 3);
    const auto after_ids = ids_of(after[0]);
    // The query is row 9 itself, at distance 0, so it would head the answer if the removed row
    // were still considered. The size check after this shows that the next nearest row takes the
    // free place.
    EXPECT_EQ(std::count(after_ids.begin(), after_ids.end(), 9u), 0);
    EXPECT_EQ(after[0].size(), 3u);
    // For an ordinary id, the low half of the wide id is the 64-bit id itself.
    EXPECT_EQ(index.search_exact_wide(query, 3)[0][0].id.low, after[0][0].id);

    // 13 floats are one query and one value over. The call must refuse them instead of dropping
    // the extra value.
    EXPECT_EQ(error_of([&] { index.search_exact(std::span(rows).first(kDim + 1), 3); }),
              "Search failed: Query data size mismatch: 13 floats is not a whole number of "
              "queries of dimension 12");
}

TEST(PublicExactSearch, ContainsAndMemoryUsage) {
    const auto rows = quarvo_test::clustered_vectors(4000, kDim, 8, 3);
    const std::span<const float> all(rows);
    auto index = quarvo::Index::create(kDim);
    // The cost of an empty index is subtracted from the later readings, so that fixed overhead
    // does not distort their ratio.
    const std::size_t empty_bytes = index.memory_usage();
    index.add(all.first(2000 * kDim), {}, 1);
    const std::size_t half = index.memory_usage();
    index.add(all.subspan(2000 * kDim), {}, 1);
    const std::size_t full = index.memory_usage();
    // The rows themselves at least, and about twice as much for twice the rows.
    EXPECT_GE(full - empty_bytes, rows.size() * sizeof(float));
    // Ideal growth is a factor of 2, and 1.6 to 2.4 leaves room for containers that reserve ahead:
    // if the first half costs 10 units, the full index must cost more than 16 and less than 24.
    EXPECT_GT(double(full - empty_bytes), 1.6 * double(half - empty_bytes));
    EXPECT_LT(double(full - empty_bytes), 2.4 * double(half - empty_bytes));

    EXPECT_TRUE(index.contains(0));
    EXPECT_TRUE(index.contains(3999));
    // Ids run from 0 to 3999, so 4000 is the first one not taken.
    EXPECT_FALSE(index.contains(4000));
    ASSERT_EQ(index.remove(std::vector<std::uint64_t>{3999}), 1u);
    EXPECT_FALSE(index.contains(3999));
}

}  // namespace
