// Single-vector insertion: errors and metrics, the first and second vectors,
// replacing ids, level draws, stored encodings, and the structure it builds.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/metrics.h"
#include "graph/graph_internals.h"
#include "graph_builder.h"
#include "graph_invariants.h"
#include "index_test_hooks.h"
#include "test_data.h"

using namespace quarvo_index;
using quarvo_test::id_list;
using quarvo_test::ids;

namespace {

// Multipliers 0 and 1 make the level draw deterministic, which lets the tests below state exact
// levels and lists. Everything else stays as for_build sets it, with an ef_construction of 100.
HnswConfig config_with_multiplier(float multiplier, DistanceMetric metric, uint64_t m = 16) {
    HnswConfig config = HnswConfig::for_build(m, 100);
    config.level_multiplier = multiplier;
    config.metric = metric;
    return config;
}

}  // namespace

TEST(Insert, WrongLengthIsRefusedAndCounted) {
    HnswIndex index(128, HnswConfig::for_build(16, 100));
    // The metrics are shared by the whole process and other tests add to them, so they are read
    // first and only the differences are checked.
    const double inserts = hnsw_insert_total().value();
    const double errors = hnsw_errors_total().value();
    const uint64_t timed = hnsw_insert_duration_seconds().count();

    const auto inserted = index.insert(7, std::vector<float>(127, 1.0f));

    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error(), "Vector dimension mismatch: expected 128, got 127");
    // A refused insertion still counts as an insertion and is still timed; the error counter goes
    // up besides.
    EXPECT_EQ(hnsw_insert_total().value(), inserts + 1);
    EXPECT_EQ(hnsw_errors_total().value(), errors + 1);
    EXPECT_EQ(hnsw_insert_duration_seconds().count(), timed + 1);
    // The refusal must come before anything is stored: neither a node nor an entry point remains.
    EXPECT_EQ(index.node_count(), 0u);
    EXPECT_FALSE(index.entry_point().has_value());
}

TEST(Insert, SuccessIsCountedAndTimedButNotAnError) {
    HnswIndex index(4, HnswConfig::for_build(16, 100));
    const double inserts = hnsw_insert_total().value();
    const double errors = hnsw_errors_total().value();
    const uint64_t timed = hnsw_insert_duration_seconds().count();
    ASSERT_TRUE(index.insert(1, {1, 2, 3, 4}));
    ASSERT_TRUE(index.insert(2, {4, 3, 2, 1}));
    EXPECT_EQ(hnsw_insert_total().value(), inserts + 2);
    // The error counter must stay exactly where it was, while the other two advance once per
    // insertion.
    EXPECT_EQ(hnsw_errors_total().value(), errors);
    EXPECT_EQ(hnsw_insert_duration_seconds().count(), timed + 2);
}

TEST(Insert, FirstVectorBecomesTheEntryPointWithEmptyLists) {
    // A multiplier of 1 promotes every time: the node lands on layer 16.
    for (float multiplier : {0.0f, 1.0f}) {
        HnswIndex index(2, config_with_multiplier(multiplier, DistanceMetric::Euclidean));
        ASSERT_TRUE(index.insert(42, {1.0f, 2.0f}));
        const uint64_t level = multiplier == 0.0f ? 0 : 16;
        EXPECT_EQ(index.node_count(), 1u);
        ASSERT_TRUE(index.entry_point().has_value());
        EXPECT_TRUE(*index.entry_point() == 42);
        EXPECT_EQ(index.max_layer(), level);
        EXPECT_EQ(index.node_level(42), level);
        // Includes the top layer, so the promoted node has 17 lists to check, layers 0 to 16.
        for (uint64_t l = 0; l <= level; ++l) EXPECT_TRUE(index.neighbors(42, l).empty());
    }
}

TEST(Insert, SecondVectorIsLinkedBothWaysOnLayerZero) {
    HnswIndex index(2, config_with_multiplier(0.0f, DistanceMetric::Euclidean));
    ASSERT_TRUE(index.insert(1, {0.0f, 0.0f}));
    ASSERT_TRUE(index.insert(2, {1.0f, 0.0f}));
    // Node 1 is the only possible neighbour, so both lists are known exactly: the new node's own
    // and the reverse edge it adds.
    EXPECT_EQ(id_list(index.neighbors(2, 0)), id_list(ids({1})));
    EXPECT_EQ(id_list(index.neighbors(1, 0)), id_list(ids({2})));
    EXPECT_TRUE(*index.entry_point() == 1);
}

TEST(Insert, ReinsertingTheEntryPointLinksTheReplacement) {
    // The entry sits on layer 0; the replacement draws level 16, so the top
    // layer rises while the entry point stays the same id. The replacement
    // is linked from the old entry's neighbours: an entry left without lists
    // would end every search at itself.
    HnswIndex index(2, config_with_multiplier(1.0f, DistanceMetric::Euclidean));
    // Built through the hooks because insert() would draw level 16 for these nodes too. The order
    // matters: set_neighbors quietly does nothing for an id that has no node yet.
    IndexTestHooks::add_unlinked_node(index, 1, {0.0f, 0.0f}, 0);
    IndexTestHooks::add_unlinked_node(index, 2, {1.0f, 0.0f}, 0);
    // Only the edge from 1 to 2 is set. Node 2's list stays empty, so the reverse edge checked
    // below can only come from the reinsertion.
    IndexTestHooks::set_neighbors(index, 1, 0, ids({2}));
    IndexTestHooks::set_entry(index, 1, 0);

    ASSERT_TRUE(index.insert(1, {5.0f, 5.0f}));

    EXPECT_EQ(index.node_count(), 2u);
    EXPECT_EQ(*index.node_vector(1), (std::vector<float>{5.0f, 5.0f}));
    EXPECT_EQ(index.node_level(1), 16u);
    EXPECT_TRUE(*index.entry_point() == 1);
    EXPECT_EQ(index.max_layer(), 16u);
    EXPECT_EQ(id_list(index.neighbors(1, 0)), id_list(ids({2})));
    // Node 2 exists on layer 0 only, so the replacement has nobody to link with higher up.
    for (uint64_t l = 1; l <= 16; ++l) EXPECT_TRUE(index.neighbors(1, l).empty()) << l;
    EXPECT_EQ(id_list(index.neighbors(2, 0)), id_list(ids({1}))) << "the reverse edge";
    // The search enters at node 1 and has to cross its new edge to reach node 2, which lies
    // exactly on the query.
    const auto found = index.search(std::vector<float>{1.0f, 0.0f}, 2);
    ASSERT_TRUE(static_cast<bool>(found));
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].id, VectorId{2});
}

TEST(Insert, ReplacedNodeIsReachedThroughListsThatNameItsId) {
    HnswIndex index(2, config_with_multiplier(0.0f, DistanceMetric::Euclidean));
    ASSERT_TRUE(index.insert(1, {0.0f, 0.0f}));
    ASSERT_TRUE(index.insert(2, {1.0f, 0.0f}));
    ASSERT_TRUE(index.insert(3, {2.0f, 0.0f}));
    // Moves node 2 from between its neighbours to far outside them, while lists written earlier
    // may still name its id.
    ASSERT_TRUE(index.insert(2, {9.0f, 9.0f}));  // a later vector under the same id

    EXPECT_EQ(index.node_count(), 3u);
    EXPECT_EQ(*index.node_vector(2), (std::vector<float>{9.0f, 9.0f}));
    auto found = index.search(std::vector<float>{9.0f, 9.0f}, 1);
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_TRUE((*found)[0].id == 2);
    // Distance 0 shows that the search measured the new vector; the old one at (1, 0) would be
    // farther away.
    EXPECT_FLOAT_EQ((*found)[0].distance, 0.0f);
    quarvo_test::expect_graph_invariants(index);
}

TEST(Insert, RandomLevelFollowsTheMultiplier) {
    struct Case {
        float multiplier;
        uint64_t min_level, max_level;
    };
    // The lower and upper bounds are equal in both cases, so every single draw is pinned: 0 never
    // promotes, and 1 promotes until the cap of 16.
    for (Case c : {Case{0.0f, 0, 0}, Case{1.0f, 16, 16}}) {
        HnswIndex index(1, config_with_multiplier(c.multiplier, DistanceMetric::Euclidean));
        for (int i = 0; i < 2000; ++i) {
            uint64_t level = index.random_level();
            ASSERT_GE(level, c.min_level);
            ASSERT_LE(level, c.max_level);
        }
    }
}

TEST(Insert, RandomLevelPromotesWithTheBuiltProbability) {
    // P(level >= k) = 0.36067376^k: about 36 % reach 1 and 13 % reach 2.
    HnswIndex index(1, HnswConfig::for_build(16, 100));
    // About 21640 draws should reach level 1 and 7805 level 2. With this many draws both
    // tolerances below are over seven standard deviations wide, so chance alone hardly ever fails
    // the test.
    const int draws = 60000;
    int at_least_1 = 0, at_least_2 = 0;
    uint64_t highest = 0;
    for (int i = 0; i < draws; ++i) {
        uint64_t level = index.random_level();
        // The counts are cumulative: a draw of level 2 or more adds to both.
        at_least_1 += level >= 1;
        at_least_2 += level >= 2;
        highest = std::max(highest, level);
    }
    EXPECT_NEAR(double(at_least_1) / draws, 0.36067376, 0.015);
    EXPECT_NEAR(double(at_least_2) / draws, 0.36067376 * 0.36067376, 0.01);
    // Draws at this probability seldom get much past level 11, so this is a loose bound; the test
    // above with multiplier 1 is the one that reaches the cap.
    EXPECT_LE(highest, 16u);
}

TEST(Insert, CosineIndexStoresUnitVectorsAndLeavesZeroAlone) {
    struct Case {
        DistanceMetric metric;
        bool normalize;
        std::vector<float> input, stored;
    };
    // Only cosine with the flag set rescales: (3, 4) has length 5 and becomes (0.6, 0.8). The zero
    // vector has no direction, and dividing by its length would give NaN, which fails the
    // comparison below.
    const Case cases[] = {
        {DistanceMetric::Cosine, true, {3.0f, 4.0f}, {0.6f, 0.8f}},
        {DistanceMetric::Cosine, true, {0.0f, 0.0f}, {0.0f, 0.0f}},
        {DistanceMetric::Cosine, false, {3.0f, 4.0f}, {3.0f, 4.0f}},
        {DistanceMetric::Euclidean, true, {3.0f, 4.0f}, {3.0f, 4.0f}},
        {DistanceMetric::DotProduct, true, {3.0f, 4.0f}, {3.0f, 4.0f}},
    };
    for (const Case& c : cases) {
        HnswConfig config = config_with_multiplier(0.0f, c.metric);
        config.rng_optimization.normalize_for_cosine = c.normalize;
        HnswIndex index(2, config);
        ASSERT_TRUE(index.insert(1, c.input));
        auto stored = *index.node_vector(1);
        EXPECT_NEAR(stored[0], c.stored[0], 1e-6f);
        EXPECT_NEAR(stored[1], c.stored[1], 1e-6f);
    }
}

TEST(Insert, WideIndexOfLargeConstructionBreadthInsertsAndLinks) {
    // 768 dimensions and ef_construction 1000: the insertions succeed and link.
    HnswIndex index(768, HnswConfig::for_build(16, 1000));
    // The rows come back as one flat array, so row i covers the values from i * 768 up to (i + 1)
    // * 768.
    auto data = quarvo_test::clustered_vectors(5, 768, 2, 11);
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(index.insert(
            i, std::vector<float>(data.begin() + i * 768, data.begin() + (i + 1) * 768)));
    }
    EXPECT_EQ(index.node_count(), 5u);
    EXPECT_FALSE(index.neighbors(1, 0).empty());
}

TEST(Insert, ConstructionBreadthGrowsWithTheSquareRootOfTheCount) {
    struct Case {
        uint64_t m;
        size_t count;
        size_t expected;
    };
    // The expected values follow 10 * sqrt(N) rounded down, raised to at least M and capped at the
    // 100 passed in. N = 50 gives 70.7, so 70; N = 2 gives 14.1, raised to 16; N = 10000 gives
    // 1000, capped to 100. With M = 4 the floor drops, so N = 1 shows its own 10 and N = 0 falls
    // back to 4.
    const Case cases[] = {
        {16, 1, 16},  {16, 2, 16},    {16, 3, 17},      {16, 9, 30}, {16, 50, 70},
        {16, 99, 99}, {16, 100, 100}, {16, 10000, 100}, {4, 1, 10},  {4, 0, 4},
    };
    for (const Case& c : cases) {
        HnswIndex index(2, HnswConfig::for_build(c.m, 100));
        // The index stays empty: the count is an argument, not read from the graph.
        HnswIndex::Internals in(index);
        EXPECT_EQ(in.ef_for_count(c.count, 100), c.expected) << "M " << c.m << " N " << c.count;
    }
}

TEST(Insert, SequentialInsertionBuildsASoundSearchableGraph) {
    const size_t n = 400, dim = 8;
    auto data = quarvo_test::clustered_vectors(n, dim, 6, 5);
    HnswIndex index(dim, HnswConfig::for_build(6, 60));
    for (size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(index.insert(
            i, std::vector<float>(data.begin() + i * dim, data.begin() + (i + 1) * dim)));
    }
    EXPECT_EQ(index.node_count(), n);
    // Checked before the searches, so a broken structure is reported on its own and not only as
    // poor recall.
    quarvo_test::expect_graph_invariants(index);
    // Every stored vector finds itself.
    size_t self_found = 0;
    for (size_t i = 0; i < n; ++i) {
        auto found = index.search(data.data() + i * dim, dim, 1);
        ASSERT_TRUE(found.ok());
        // The emptiness test comes first because it guards the access to the first result.
        self_found += !found->empty() && (*found)[0].id == i;
    }
    // The search is approximate, so 392 of 400 is enough, allowing 8 misses. Multiplying before
    // dividing matters: 98 / 100 alone is 0 in integers.
    EXPECT_GE(self_found, n * 98 / 100);
}
