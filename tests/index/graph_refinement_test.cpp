// The refinement pass after a bulk build: every stored row can be found again,
// and the descent of a search costs less.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph/hnsw_index.h"
#include "index_test_hooks.h"
#include "test_data.h"

using namespace quarvo_index;

namespace {

enum class RowOrder { AsGenerated, GroupedByNearestSeed, SortedByProjection };

struct Case {
    std::string name;
    size_t rows, dim, clusters, m;
    RowOrder order;
    bool all_found;  // rows find themselves (at a usual M)
};

// Rows of the same region next to each other, as the locality orderings
// leave them: grouped by the nearest of a few seed rows, or sorted along one
// direction.
std::vector<size_t> row_order(const std::vector<float>& rows, size_t dim, RowOrder order) {
    const size_t n = rows.size() / dim;
    std::vector<size_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    auto dot = [&](size_t a, size_t b) {
        float s = 0;
        for (size_t j = 0; j < dim; ++j) s += rows[a * dim + j] * rows[b * dim + j];
        return s;
    };
    std::vector<float> key(n);
    if (order == RowOrder::GroupedByNearestSeed) {
        const size_t seeds = 40;
        for (size_t i = 0; i < n; ++i) {
            size_t best = 0;
            for (size_t s = 1; s < seeds; ++s) {
                if (dot(i, s * (n / seeds)) > dot(i, best * (n / seeds))) best = s;
            }
            key[i] = static_cast<float>(best);
        }
    } else if (order == RowOrder::SortedByProjection) {
        for (size_t i = 0; i < n; ++i) key[i] = dot(i, 0) - dot(i, 1);
    } else {
        return perm;
    }
    std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
    return perm;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class GraphRefinement : public ::testing::TestWithParam<Case> {};

TEST_P(GraphRefinement, LeavesEveryRowListedAndFindable) {
    const Case& c = GetParam();
    const auto generated = quarvo_test::clustered_vectors(c.rows, c.dim, c.clusters, 4242);
    const auto perm = row_order(generated, c.dim, c.order);
    std::vector<float> rows(generated.size());
    std::vector<VectorId> ids(c.rows);
    for (size_t i = 0; i < c.rows; ++i) {
        std::copy_n(generated.begin() + perm[i] * c.dim, c.dim, rows.begin() + i * c.dim);
        ids[i] = perm[i];
    }
    HnswIndex index(c.dim, HnswConfig::for_build(c.m, 100));
    for (size_t first = 0; first < c.rows; first += 500) {
        const size_t count = std::min<size_t>(500, c.rows - first);
        ASSERT_TRUE(index
                        .insert_batch_contiguous(
                            std::span(ids).subspan(first, count),
                            std::span<const float>(rows).subspan(first * c.dim, count * c.dim),
                            c.dim)
                        .ok());
    }
    index.refine_graph();

    std::set<VectorId> listed;
    for (VectorId id : ids) {
        for (VectorId n : index.neighbors(id, 0)) listed.insert(n);
    }
    std::vector<std::string> unlisted, missed;
    for (VectorId id : ids) {
        if (!listed.count(id)) unlisted.push_back(id_to_string(id));
        const auto hits = index.search(*index.node_vector(id), 1, 100);
        ASSERT_TRUE(hits.ok());
        if (hits->empty() || hits->front().id != id) missed.push_back(id_to_string(id));
    }
    EXPECT_TRUE(unlisted.empty()) << unlisted.size() << " unlisted, first " << unlisted.front();
    // At a usual M at most one row in 2000 may be missed at ef 100 (in about
    // one build in forty, thread timing leaves one row of these 4000 behind);
    // tiny lists only keep every row listed.
    if (c.all_found) {
        EXPECT_LE(missed.size(), c.rows / 2000)
            << missed.size() << " rows not found, first " << missed.front();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, GraphRefinement,
    ::testing::Values(Case{"as_generated", 4000, 16, 30, 16, RowOrder::AsGenerated, true},
                      Case{"grouped", 4000, 16, 30, 16, RowOrder::GroupedByNearestSeed, true},
                      Case{"projected", 4000, 16, 30, 16, RowOrder::SortedByProjection, true},
                      // Tiny lists over tight clusters: reverse edges are refused
                      // and evicted all the time.
                      Case{"tiny_lists", 6000, 64, 3, 4, RowOrder::AsGenerated, false}),
    [](const auto& info) { return info.param.name; });

// A search walks the upper layers greedily and compares every entry of each
// list it passes: the pass leaves those lists a few diverse entries, so the
// descent computes far fewer distances, and what the search finds on layer 0
// is as good as before.
TEST(GraphRefinementUpperLayers, DescentComparesFewerRowsRecallHolds) {
    constexpr size_t kRows = 8000, kDim = 32, kQueries = 200, kK = 10;
    const auto all = quarvo_test::clustered_vectors(kRows + kQueries, kDim, 40, 9090);
    const std::vector<float> rows(all.begin(), all.begin() + kRows * kDim);
    const HnswConfig config = HnswConfig::for_build(16, 100);
    HnswIndex index(kDim, config);
    std::vector<VectorId> ids(kRows);
    std::iota(ids.begin(), ids.end(), VectorId{0});
    for (size_t first = 0; first < kRows; first += 1000) {
        ASSERT_TRUE(index
                        .insert_batch_contiguous(std::span(ids).subspan(first, 1000),
                                                 std::span(rows).subspan(first * kDim, 1000 * kDim),
                                                 kDim)
                        .ok());
    }
    std::vector<std::vector<size_t>> truth;
    for (size_t q = 0; q < kQueries; ++q) {
        truth.push_back(
            quarvo_test::brute_force_cosine(rows, kDim, all.data() + (kRows + q) * kDim, kK));
    }
    struct Cost {
        double descent = 0, recall = 0;
    };
    auto measure = [&] {
        Cost cost;
        for (size_t q = 0; q < kQueries; ++q) {
            const float* query = all.data() + (kRows + q) * kDim;
            const std::vector<float> vector(query, query + kDim);
            cost.descent += static_cast<double>(IndexTestHooks::descent_distances(index, vector));
            const auto found = index.search(vector, kK, 50);
            EXPECT_TRUE(found.ok());
            for (const auto& f : *found) {
                cost.recall += std::count(truth[q].begin(), truth[q].end(), f.id);
            }
        }
        cost.descent /= kQueries;
        cost.recall /= kQueries * kK;
        return cost;
    };
    const Cost built = measure();
    index.refine_graph();
    const Cost refined = measure();

    size_t longest_upper = 0;
    for (VectorId id : ids) {
        for (uint64_t layer = 1; layer <= index.node_level(id).value_or(0); ++layer) {
            longest_upper = std::max(longest_upper, index.neighbors(id, layer).size());
        }
    }
    EXPECT_LE(longest_upper, 6u);
    // About 0.6 typically; the level draws are random, and one build in a few
    // hundred came to 0.80. Lists topped back up to M stay near 1.
    EXPECT_LT(refined.descent, 0.85 * built.descent)
        << "descent distances per query " << built.descent << " -> " << refined.descent;
    EXPECT_GE(refined.recall, built.recall - 0.01)
        << "recall@10 at ef 50 " << built.recall << " -> " << refined.recall;
}

// Under an inner product a row of small norm is not its own nearest row, so
// a search for it does not find it however good the graph is. The pass must
// not take that for a lost node: relinking such rows piled them onto the
// lists of the largest rows, far past the list limit, and cost recall.
TEST(GraphRefinementDotProduct, KeepsListsAndRecallOfTheBuild) {
    constexpr size_t kRows = 4000, kDim = 32, kQueries = 100, kK = 10;
    auto rows = quarvo_test::clustered_vectors(kRows + kQueries, kDim, 20, 777);
    std::mt19937 rng(778);
    std::uniform_real_distribution<float> scale(0.3f, 3.0f);
    for (size_t i = 0; i < kRows + kQueries; ++i) {
        const float f = scale(rng);
        for (size_t j = 0; j < kDim; ++j) rows[i * kDim + j] *= f;
    }
    HnswConfig config = HnswConfig::for_build(16, 100);
    config.metric = DistanceMetric::DotProduct;
    HnswIndex index(kDim, config);
    std::vector<VectorId> ids(kRows);
    std::iota(ids.begin(), ids.end(), VectorId{0});
    ASSERT_TRUE(index.insert_batch_contiguous(ids, std::span(rows).first(kRows * kDim), kDim).ok());

    auto longest_list = [&] {
        size_t longest = 0;
        for (VectorId id : ids) longest = std::max(longest, index.neighbors(id, 0).size());
        return longest;
    };
    auto recall = [&] {
        size_t hits = 0;
        for (size_t q = 0; q < kQueries; ++q) {
            const float* query = rows.data() + (kRows + q) * kDim;
            std::vector<std::pair<float, VectorId>> exact;
            for (VectorId id : ids) {
                float ip = 0;
                for (size_t j = 0; j < kDim; ++j) ip += query[j] * rows[id * kDim + j];
                exact.push_back({-ip, id});
            }
            std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
            const auto found = index.search(std::vector<float>(query, query + kDim), kK, 50);
            EXPECT_TRUE(found.ok());
            for (const auto& f : *found) {
                for (size_t t = 0; t < kK; ++t) hits += exact[t].second == f.id;
            }
        }
        return static_cast<double>(hits) / (kQueries * kK);
    };
    const size_t built_longest = longest_list();
    const double built_recall = recall();
    index.refine_graph();
    EXPECT_LE(longest_list(), std::max<size_t>(built_longest, config.max_connections_layer0));
    EXPECT_GE(recall(), built_recall - 0.01);
}

}  // namespace
