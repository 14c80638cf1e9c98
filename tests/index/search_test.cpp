// k-nearest-neighbour queries: empty and malformed queries, k at the edges,
// the breadth of the bottom-layer search, and the cluster shortcut.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/metrics.h"
#include "graph_builder.h"
#include "index_test_hooks.h"
#include "test_data.h"

using namespace quarvo_index;
using quarvo_test::GraphBuilder;
using quarvo_test::id_list;
using quarvo_test::ids;
using quarvo_test::ids_of;

namespace {

// Copies vector i out of the flat array: with dim 4, row 2 is the values 8 to 11. The casts give
// the iterator arithmetic a signed offset.
std::vector<float> row(const std::vector<float>& data, size_t dim, size_t i) {
    return {data.begin() + static_cast<long>(i * dim),
            data.begin() + static_cast<long>((i + 1) * dim)};
}

// The id of each vector is its row number, which the tests rely on when they look for a row by id.
// A failed ASSERT leaves this helper but not the test that called it.
void insert_all(HnswIndex& index, const std::vector<float>& data, size_t dim) {
    for (size_t i = 0; i < data.size() / dim; ++i) {
        ASSERT_TRUE(index.insert(i, row(data, dim, i)));
    }
}

// A line graph where the breadth decides the answer for a query at 0: from the
// entry 1 (x 10), 2 (x 6) is closer than 3 (x -8), but only 3 leads to 9 (x 0.5).
GraphBuilder breadth_graph(uint64_t ef_search) {
    HnswConfig config = quarvo_test::small_config(DistanceMetric::Euclidean);
    config.ef_search = ef_search;
    GraphBuilder g(1, config);
    g.node(1, {10.0f}).node(2, {6.0f}).node(3, {-8.0f}).node(4, {3.0f}).node(9, {0.5f});
    // The links go one way. At breadth 1 the search goes 1, 2, 4 and ends there, as 4 has no
    // links: 3 at distance 8 was dropped for 2 at distance 6. A wider list keeps 3 and so reaches
    // 9.
    g.edges(1, 0, ids({2, 3})).edges(2, 0, ids({4})).edges(3, 0, ids({9}));
    g.entry(1, 0);
    return g;
}

}  // namespace

TEST(Search, EmptyIndexGivesNoResults) {
    HnswIndex index(3, HnswConfig::for_build(16, 100));
    // The answer is an empty list and not an error, also for k 0.
    for (uint64_t k : {0u, 1u, 10u}) {
        auto found = index.search(std::vector<float>{1, 2, 3}, k);
        ASSERT_TRUE(found.ok()) << found.error();
        EXPECT_TRUE(found->empty());
    }
}

TEST(Search, WrongLengthIsRefusedBeforeAnythingElse) {
    HnswIndex index(4, HnswConfig::for_build(16, 100));
    // The metrics outlive a single index, so the test compares them with their values from before
    // the search and not with fixed numbers.
    const double searches = hnsw_search_total().value();
    const double errors = hnsw_errors_total().value();
    const uint64_t timed = hnsw_search_duration_seconds().count();
    // The index is empty, and an empty index answers a query of the right length without error.
    // Getting the error here shows that the length is checked first.
    auto found = index.search(std::vector<float>{1, 2, 3}, 5);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "Query dimension mismatch: expected 4, got 3");
    // A refused query still counts as a search and is timed, besides being counted as an error.
    EXPECT_EQ(hnsw_search_total().value(), searches + 1);
    EXPECT_EQ(hnsw_errors_total().value(), errors + 1);
    EXPECT_EQ(hnsw_search_duration_seconds().count(), timed + 1);
}

TEST(Search, KZeroOnAFilledIndexReturnsNothingAndRecordsZero) {
    HnswIndex index(4, HnswConfig::for_build(16, 100));
    insert_all(index, quarvo_test::clustered_vectors(20, 4, 2, 3), 4);
    Histogram& returned = hnsw_search_results_returned();
    // Both the count and the sum are kept: a recorded 0 raises the count and leaves the sum as it
    // was, so the sum alone could not tell it from no record.
    const uint64_t count = returned.count();
    const double sum = returned.sum();
    const uint64_t first_bucket = returned.bucket_counts()[0];

    auto found = index.search(std::vector<float>{1, 0, 0, 0}, 0);

    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(returned.count(), count + 1);
    EXPECT_EQ(returned.sum(), sum);
    // The value 0 belongs in the lowest bucket.
    EXPECT_EQ(returned.bucket_counts()[0], first_bucket + 1);
}

TEST(Search, KAboveTheSizeReturnsEveryReachableNodeClosestFirst) {
    const size_t n = 30, dim = 4;
    auto data = quarvo_test::clustered_vectors(n, dim, 3, 8);
    HnswIndex index(dim, HnswConfig::for_build(8, 100));
    insert_all(index, data, dim);
    const double sum_before = hnsw_search_results_returned().sum();

    auto found = index.search(row(data, dim, 0), 100);

    ASSERT_TRUE(found.ok());
    // The size together with the check for duplicates below proves that each of the 30 nodes was
    // returned once.
    EXPECT_EQ(found->size(), n);
    EXPECT_TRUE(std::is_sorted(found->begin(), found->end(), [](const auto& a, const auto& b) {
        return a.distance < b.distance;
    }));
    auto got = ids_of(*found);
    // Sorting brings equal ids side by side, which adjacent_find needs in order to see them.
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end()) << "duplicates";
    // The histogram takes the number of results returned, 30, and not the k of 100 that was asked
    // for.
    EXPECT_EQ(hnsw_search_results_returned().sum(), sum_before + double(n));
}

TEST(Search, StoredVectorOfACosineIndexComesFirstAtDistanceZero) {
    const size_t n = 200, dim = 16;
    auto data = quarvo_test::clustered_vectors(n, dim, 5, 21);
    HnswIndex index(dim, HnswConfig::for_build(16, 100));
    insert_all(index, data, dim);
    for (size_t i : {0u, 57u, 199u}) {
        // Scaled: cosine ignores the length.
        std::vector<float> q = row(data, dim, i);
        for (float& x : q) x *= 3.0f;
        auto found = index.search(q, 5);
        ASSERT_TRUE(found.ok());
        ASSERT_EQ(found->size(), 5u);
        EXPECT_TRUE((*found)[0].id == i) << i;
        // Needs a tolerance, because scaling and the cosine arithmetic round.
        EXPECT_NEAR((*found)[0].distance, 0.0f, 1e-5f);
    }
}

TEST(Search, BreadthIsTheLargerOfKAndEfSearch) {
    struct Case {
        uint64_t ef_search;
        uint64_t k;
        std::optional<uint64_t> ef;  // an explicit breadth overrides ef_search
        std::vector<VectorId> expected;
    };
    // The breadth is the larger of k and ef, or of k and ef_search where ef is not given. In the
    // third case k 4 returns the nodes at 0.5, 3, 6 and 8 and pushes out the entry at 10. In the
    // fifth an ef of 1 overrides the configured 4, so the search is stuck at 4 again.
    const Case cases[] = {
        {1, 1, std::nullopt, ids({4})},           // greedy: stuck at 4
        {4, 1, std::nullopt, ids({9})},           // a list of 4 keeps 3 and reaches 9
        {1, 4, std::nullopt, ids({9, 4, 2, 3})},  // k widens the list to 4
        {1, 1, 4, ids({9})},
        {4, 1, 1, ids({4})},
        {50, 2, std::nullopt, ids({9, 4})},
    };
    for (const Case& c : cases) {
        // The breadth is part of the graph's configuration, so each case builds its own graph.
        GraphBuilder g = breadth_graph(c.ef_search);
        auto found = g.index().search(std::vector<float>{0.0f}, c.k, c.ef);
        ASSERT_TRUE(found.ok()) << found.error();
        EXPECT_EQ(id_list(ids_of(*found)), id_list(c.expected))
            << "ef_search " << c.ef_search << " k " << c.k;
    }
}

TEST(Search, DescendsThroughTheUpperLayersGreedily) {
    // Entry 1 on layer 1 knows 5 there; 5 is closer and leads to 6 on layer 0.
    GraphBuilder g(1);
    g.node(1, {20.0f}, 1).node(5, {2.0f}, 1).node(6, {1.0f}, 0).node(7, {-30.0f}, 0);
    // Node 7 makes the descent visible. A search that began at 1 on layer 0 would see only 7, at
    // distance 30, and answer 1. Going 1 to 5 on layer 1 and then 5 to 6 on layer 0 gives the node
    // at distance 1.
    g.edges(1, 1, ids({5})).edges(1, 0, ids({7})).edges(5, 0, ids({6}));
    g.entry(1, 1);
    auto found = g.index().search(std::vector<float>{0.0f}, 1);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(id_list(ids_of(*found)), id_list(ids({6})));
}

TEST(Search, EntryPointWithoutANodeIsAnError) {
    GraphBuilder g(1);
    g.node(1, {1.0f});
    // Names an id that was not added as a node, so the search has no vector to start from.
    g.entry(404, 0);
    const double errors = hnsw_errors_total().value();
    auto found = g.index().search(std::vector<float>{0.0f}, 1);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "Entry point not found");
    // Unlike a query of the wrong length, this failure does not move the error counter.
    EXPECT_EQ(hnsw_errors_total().value(), errors);
}

TEST(Search, ConstructionBreadthAbove512ChangesNoAnswerOfAWideIndex) {
    // Same vectors, same order, every node on layer 0, construction lists
    // below both caps: the graphs are the same, and so must be the answers.
    const size_t n = 60, dim = 768;
    auto data = quarvo_test::clustered_vectors(n, dim, 4, 77);
    auto build = [&](uint64_t ef_construction) {
        HnswConfig config = HnswConfig::for_build(16, ef_construction);
        // Takes the random level draws out of the comparison: with levels that differed between
        // the two builds, the graphs could differ for a reason other than the breadth.
        config.level_multiplier = 0.0f;
        auto index = std::make_unique<HnswIndex>(dim, config);
        insert_all(*index, data, dim);
        return index;
    };
    // The two breadths lie on either side of 512, and with 60 vectors neither list can fill up.
    auto wide_breadth = build(1000);
    auto narrow = build(100);
    auto queries = quarvo_test::clustered_vectors(10, dim, 4, 78);
    for (size_t q = 0; q < 10; ++q) {
        auto a = wide_breadth->search(row(queries, dim, q), 10);
        auto b = narrow->search(row(queries, dim, q), 10);
        ASSERT_TRUE(a.ok() && b.ok());
        // Two empty answers would also be equal, so the size is checked first.
        ASSERT_EQ(a->size(), 10u);
        EXPECT_EQ(id_list(ids_of(*a)), id_list(ids_of(*b))) << q;
    }
}

TEST(Search, FilteredSearchesAskedForNoResultsReturnNone) {
    // k 0 at breadth 0: every strategy keeps nothing (and reads no result it
    // does not hold).
    const size_t n = 40, dim = 8;
    auto data = quarvo_test::clustered_vectors(n, dim, 2, 9);
    HnswIndex index(dim, HnswConfig::for_build(8, 50));
    insert_all(index, data, dim);
    // Admits every node, so an empty answer below comes from k and not from the filter.
    const quarvo_index::SlotFilter all = index.slots_where([](VectorId) { return true; });
    // Each strategy is named outright, so that all three are run on the same small index.
    for (auto how : {HnswIndex::FilterStrategy::kScan, HnswIndex::FilterStrategy::kWalk,
                     HnswIndex::FilterStrategy::kWalkAdmitted}) {
        auto found = index.search_filtered(row(data, dim, 1).data(), dim, 0, 0, &all, how);
        ASSERT_TRUE(found.ok());
        EXPECT_TRUE(found->empty()) << "strategy " << static_cast<int>(how);
    }
}

TEST(Search, AWalkOverAdmittedNodesThatFindsNoneNearTheEntryStillAnswers) {
    // A chain 1 - 2 - ... - 8 entered at 1, with only 7 and 8 admitted: no
    // admitted node lies within two hops of the entry, where a walk that
    // compares admitted nodes only looks for its first one.
    GraphBuilder g(1);
    // The id is also the position, so for the query at 0 the distances rise with the id.
    for (VectorId id = 1; id <= 8; ++id) g.node(id, {static_cast<float>(id)});
    for (VectorId id = 1; id <= 8; ++id) {
        std::vector<VectorId> next;
        // The ends of the chain have one neighbour each: 1 lists 2, 8 lists 7, and 4 lists 3 and
        // 5.
        if (id > 1) next.push_back(id - 1);
        if (id < 8) next.push_back(id + 1);
        g.edges(id, 0, next);
    }
    g.entry(1, 0);
    // Node 7 is six hops from the entry, while two hops reach no further than 3. The walk has to
    // cross nodes that are not admitted to get there.
    const quarvo_index::SlotFilter far = g.index().slots_where([](VectorId id) { return id >= 7; });
    const std::vector<float> query{0.0f};
    for (size_t k : {1u, 2u, 5u}) {
        auto found = g.index().search_filtered(query.data(), 1, k, 2, &far,
                                               HnswIndex::FilterStrategy::kWalkAdmitted);
        ASSERT_TRUE(found.ok());
        // With k 5 the answer still has two entries, as no more nodes are admitted.
        const std::vector<VectorId> expected = k == 1 ? ids({7}) : ids({7, 8});
        EXPECT_EQ(id_list(ids_of(*found)), id_list(expected)) << "k " << k;
    }
}

TEST(Search, EfSearchZeroAnswersNothingOnWideIndexesOfLargeConstructionBreadth) {
    // Above 512 dimensions and an ef_construction above 512, an ef_search of 0
    // answers nothing; otherwise the graph search runs with a list of k. The
    // same holds for filtered searches, and for searches once a node was
    // removed (which pass over removed nodes).
    const size_t n = 20, dim = 600;
    auto data = quarvo_test::clustered_vectors(n, dim, 2, 5);
    // One value on each side of 512, with a dimension of 600 in both rounds, so only the
    // construction breadth decides the outcome.
    for (uint64_t ef_construction : {1000u, 100u}) {
        HnswConfig config = HnswConfig::for_build(16, ef_construction);
        config.ef_search = 0;
        HnswIndex index(dim, config);
        insert_all(index, data, dim);
        // A breadth of 1000 gives 0 results. With 100 the list takes its length from k, which
        // gives 5.
        const size_t expected = ef_construction > 512 ? 0u : 5u;
        const std::vector<float> query = row(data, dim, 3);
        auto found = index.search(query, 5);
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(found->size(), expected) << ef_construction;
        const quarvo_index::SlotFilter all = index.slots_where([](VectorId) { return true; });
        for (auto how : {HnswIndex::FilterStrategy::kScan, HnswIndex::FilterStrategy::kWalk,
                         HnswIndex::FilterStrategy::kWalkAdmitted}) {
            // The breadth is left empty here, so the configured ef_search of 0 is what counts.
            auto filtered = index.search_filtered(query.data(), dim, 5, {}, &all, how);
            ASSERT_TRUE(filtered.ok());
            EXPECT_EQ(filtered->size(), expected)
                << ef_construction << " strategy " << static_cast<int>(how);
        }
        // Comes last, so that the searches above run on an index without removed nodes. The 19
        // nodes that remain, the query's own row 3 among them, are still enough for 5 results.
        ASSERT_TRUE(index.remove(19));
        auto after_removal = index.search(query, 5);
        ASSERT_TRUE(after_removal.ok());
        EXPECT_EQ(after_removal->size(), expected) << ef_construction << " after a removal";
    }
}
