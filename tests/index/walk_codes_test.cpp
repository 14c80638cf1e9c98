// Builds whose graph walks compare one-byte codes of the rows: the graph they
// make against the one exact walks make, the exact distances queries still
// return, and where the codes come from.
#include <gtest/gtest.h>
#include <quarvo/index.h>
#include <quarvo/metric.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "graph/hnsw_index.h"
#include "index_test_hooks.h"
#include "scratch_dir.h"
#include "test_data.h"

namespace {

using quarvo::AddOptions;

struct Rows {
    std::size_t dim;
    std::vector<float> rows, queries;
    Rows(std::size_t n, std::size_t d, std::size_t nq, std::uint32_t seed)
        : dim(d), rows(quarvo_test::clustered_vectors(n + nq, d, 30, seed)) {
        queries.assign(rows.begin() + static_cast<std::ptrdiff_t>(n * d), rows.end());
        rows.resize(n * d);
    }
    std::span<const float> row(std::size_t i) const { return {rows.data() + i * dim, dim}; }
    std::span<const float> query(std::size_t q) const { return {queries.data() + q * dim, dim}; }
};

float distance(quarvo::Metric metric, std::span<const float> a, std::span<const float> b) {
    return quarvo::exact_distance(metric, a, quarvo::row_norm(a), b, quarvo::row_norm(b));
}

// The ids of the k rows nearest query q, by comparing every row.
std::set<std::uint64_t> true_neighbours(const Rows& data, quarvo::Metric metric, std::size_t q,
                                        std::size_t k) {
    std::vector<std::pair<float, std::uint64_t>> scored;
    for (std::size_t i = 0; i < data.rows.size() / data.dim; ++i) {
        scored.emplace_back(distance(metric, data.query(q), data.row(i)), i);
    }
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k),
                      scored.end());
    std::set<std::uint64_t> truth;
    for (std::size_t j = 0; j < k; ++j) truth.insert(scored[j].second);
    return truth;
}

struct Built {
    double recall = 0.0;
    float largest_distance_error = 0.0f;  // of the results' distances (f32 rows)
};

Built build_and_query(const Rows& data, quarvo::Metric metric, quarvo::Precision precision,
                      AddOptions::WalkCodes codes, std::size_t threads) {
    quarvo::IndexOptions options;
    options.metric = metric;
    options.precision = precision;
    auto index = quarvo::Index::create(data.dim, options);
    AddOptions add;
    add.threads = threads;
    add.batch_size = 1000;
    add.walk_codes = codes;
    index.add(data.rows, {}, add);

    const std::size_t nq = data.queries.size() / data.dim, k = 10;
    Built built;
    std::size_t hits = 0;
    for (std::size_t q = 0; q < nq; ++q) {
        const std::set<std::uint64_t> truth = true_neighbours(data, metric, q, k);
        for (const quarvo::Neighbor& hit : index.search(data.query(q), k, 64)) {
            hits += truth.count(hit.id);
            const float exact = distance(metric, data.query(q), data.row(hit.id));
            built.largest_distance_error =
                std::max(built.largest_distance_error,
                         std::fabs(hit.distance - exact) / std::max(1.0f, std::fabs(exact)));
        }
    }
    built.recall = static_cast<double>(hits) / static_cast<double>(nq * k);
    return built;
}

TEST(WalkCodes, BuildTheGraphExactWalksBuildAndQueriesStayExact) {
    struct Case {
        quarvo::Metric metric;
        quarvo::Precision precision;
        std::size_t threads;
    };
    const Case cases[] = {
        {quarvo::Metric::cosine, quarvo::Precision::f32, 1},
        {quarvo::Metric::euclidean, quarvo::Precision::f32, 1},
        {quarvo::Metric::dot_product, quarvo::Precision::f32, 1},
        {quarvo::Metric::euclidean, quarvo::Precision::f16, 1},
        {quarvo::Metric::cosine, quarvo::Precision::bf16, 1},
        // Linked by several threads at once (and so checked by the thread sanitizer).
        {quarvo::Metric::euclidean, quarvo::Precision::f32, 4},
    };
    const Rows data(2500, 40, 60, 17);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << quarvo::name_of(c.metric) << " " << quarvo::name_of(c.precision) << " on "
                     << c.threads << " threads");
        const Built exact =
            build_and_query(data, c.metric, c.precision, AddOptions::WalkCodes::off, c.threads);
        const Built coded =
            build_and_query(data, c.metric, c.precision, AddOptions::WalkCodes::on, c.threads);
        EXPECT_GE(coded.recall, 0.9);
        EXPECT_GE(coded.recall, exact.recall - 0.02);
        if (c.precision == quarvo::Precision::f32) {
            EXPECT_LT(coded.largest_distance_error, 1e-4f);
        }
    }
}

TEST(WalkCodes, StartOnlyOnAnEmptyIndexAndCodeEveryRowTheScalesCameFromTheFirstBatch) {
    using quarvo_index::HnswConfig;
    using quarvo_index::HnswIndex;
    using quarvo_index::IndexTestHooks;
    const Rows data(600, 24, 0, 3);
    HnswConfig config = HnswConfig::for_build(16, 100);
    config.metric = quarvo_index::DistanceMetric::Euclidean;

    HnswIndex late(data.dim, config);
    ASSERT_TRUE(late.insert(0, std::vector<float>(data.row(0).begin(), data.row(0).end())));
    EXPECT_FALSE(late.keep_walk_codes());
    EXPECT_FALSE(late.keeps_walk_codes());

    HnswIndex index(data.dim, config);
    ASSERT_TRUE(index.keep_walk_codes());
    std::vector<quarvo_index::VectorId> ids(600);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    // The first rows are inserted one by one, before any scales exist; the
    // first bulk batch derives them and codes those rows as well.
    ASSERT_TRUE(index.insert_batch_contiguous(ids, data.rows, data.dim));
    ASSERT_TRUE(IndexTestHooks::walk_codes_ready(index));
    const std::vector<float> probe(data.row(599).begin(), data.row(599).end());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const float exact = distance(quarvo::Metric::euclidean, probe, data.row(i));
        const float coded = IndexTestHooks::walk_code_distance(index, probe, i);
        // A step is 1/255 of a dimension's range (about 3 here): the estimate is
        // off by well under a step per dimension.
        EXPECT_NEAR(coded, exact, 0.1f) << "row " << i;
    }
}

// A coded build keeps each layer-0 list's distances for the evictions of its
// reverse edges, instead of measuring the whole list at each one: what it
// keeps must be what measuring would give, bit for bit, whichever way the list
// last changed (written whole, appended to, an entry evicted), on many threads
// at once. Short lists (M 4, so 8 on layer 0) fill early and evict often.
TEST(WalkCodes, KeptListDistancesAreTheDistancesMeasuredOnTheRows) {
    using quarvo_index::DistanceMetric;
    using quarvo_index::HnswConfig;
    using quarvo_index::HnswIndex;
    using quarvo_index::IndexTestHooks;
    using quarvo_index::VectorPrecision;
    struct Case {
        DistanceMetric metric;
        VectorPrecision precision;
    };
    const Case cases[] = {{DistanceMetric::Euclidean, VectorPrecision::Float32},
                          {DistanceMetric::Cosine, VectorPrecision::Float32},
                          {DistanceMetric::DotProduct, VectorPrecision::Float32},
                          {DistanceMetric::Euclidean, VectorPrecision::Float16}};
    const Rows data(3000, 36, 0, 41);
    std::vector<quarvo_index::VectorId> ids(3000);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    tbb::global_control four_threads(tbb::global_control::max_allowed_parallelism, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << quarvo_index::metric::name_of(c.metric) << " precision "
                                        << static_cast<int>(c.precision));
        HnswConfig config = HnswConfig::for_build(4, 100);
        config.metric = c.metric;
        config.quantization = c.precision;
        HnswIndex index(data.dim, config);
        ASSERT_TRUE(index.keep_walk_codes());
        for (std::size_t first = 0; first < ids.size(); first += 500) {
            ASSERT_TRUE(index.insert_batch_contiguous(
                std::span(ids).subspan(first, 500),
                std::span<const float>(data.rows).subspan(first * data.dim, 500 * data.dim),
                data.dim));
        }
        std::size_t lists_kept = 0;
        for (quarvo_index::VectorId id : ids) {
            const auto kept = IndexTestHooks::kept_list_distances(index, id);
            if (!kept) continue;
            ++lists_kept;
            for (std::size_t j = 0; j < kept->entries.size(); ++j) {
                ASSERT_EQ(kept->kept[j], kept->measured[j])
                    << "node " << static_cast<std::uint64_t>(id) << " entry "
                    << static_cast<std::uint64_t>(kept->entries[j]);
            }
        }
        // Most lists last changed through the build's own writes.
        EXPECT_GT(lists_kept, ids.size() / 2);
    }
}

// Queries that walk layer 0 on the codes and rank the final candidates on the
// rows: exact distances, recall near the walk on rows; a loaded index has
// codes only when loaded with them, and then answers as the index it was saved
// from did.
TEST(WalkCodes, QueriesOnCodesRankOnRowsAndLoadedIndexesDeriveTheirCodes) {
    const Rows data(3000, 48, 80, 23);
    const std::size_t nq = 80, k = 10;
    for (const quarvo::Metric metric : {quarvo::Metric::cosine, quarvo::Metric::euclidean}) {
        SCOPED_TRACE(quarvo::name_of(metric));
        quarvo::IndexOptions options;
        options.metric = metric;
        auto index = quarvo::Index::create(data.dim, options);
        AddOptions add;
        add.threads = 2;
        add.walk_codes = AddOptions::WalkCodes::on;
        index.add(data.rows, {}, add);
        quarvo_test::ScratchDir dir;
        index.save(dir / "coded.idx");
        const auto loaded = quarvo::Index::load(dir / "coded.idx");
        const auto loaded_coded =
            quarvo::Index::load(dir / "coded.idx", quarvo::IdWidth::bits64, quarvo::Walk::codes);
        EXPECT_THROW(loaded.search(data.query(0), k, 40, quarvo::Walk::codes), quarvo::Error);

        std::size_t hits_codes = 0, hits_rows = 0;
        for (std::size_t q = 0; q < nq; ++q) {
            const std::set<std::uint64_t> truth = true_neighbours(data, metric, q, k);

            const auto on_codes = index.search(data.query(q), k, 40, quarvo::Walk::codes);
            const auto on_rows = index.search(data.query(q), k, 40);
            ASSERT_EQ(on_codes.size(), k);
            for (std::size_t j = 0; j < k; ++j) {
                hits_codes += truth.count(on_codes[j].id);
                hits_rows += truth.count(on_rows[j].id);
                const float exact = distance(metric, data.query(q), data.row(on_codes[j].id));
                EXPECT_NEAR(on_codes[j].distance, exact, 1e-4f * std::max(1.0f, std::fabs(exact)));
                if (j > 0) {
                    EXPECT_LE(on_codes[j - 1].distance, on_codes[j].distance);
                }
            }
            // Same rows, same scales (every row read), same graph: the same answers.
            const auto reloaded = loaded_coded.search(data.query(q), k, 40, quarvo::Walk::codes);
            ASSERT_EQ(reloaded.size(), k);
            for (std::size_t j = 0; j < k; ++j) {
                EXPECT_EQ(reloaded[j].id, on_codes[j].id) << "query " << q << " rank " << j;
                EXPECT_EQ(reloaded[j].distance, on_codes[j].distance);
            }
        }
        const double recall_codes = static_cast<double>(hits_codes) / (nq * k);
        const double recall_rows = static_cast<double>(hits_rows) / (nq * k);
        EXPECT_GE(recall_codes, 0.9);
        EXPECT_GE(recall_codes, recall_rows - 0.02);
    }
}

}  // namespace
