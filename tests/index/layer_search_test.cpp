// Best-first layer search on hand-built graphs, and against a plain reference
// search on random graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <set>

#include "graph_builder.h"

using namespace quarvo_index;
using quarvo_test::GraphBuilder;
using quarvo_test::ids;
using quarvo_test::ids_of;

namespace {

// Nodes on a line, so the Euclidean distance to a query at 0 is |x|.
GraphBuilder line_graph(std::initializer_list<std::pair<int, float>> nodes) {
    GraphBuilder g(1);
    for (const auto& [id, x] : nodes) g.node(id, {x});
    return g;
}

}  // namespace

TEST(LayerSearch, EntryWithoutNeighboursIsTheWholeResult) {
    GraphBuilder g = line_graph({{1, 3.0f}, {2, 1.0f}});
    auto out =
        g.index().search_layer_concurrent(g.query({0.0f}), {g.entry_candidate({0.0f}, 1)}, 10, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].id == 1);
    EXPECT_FLOAT_EQ(out[0].distance, 3.0f);
}

TEST(LayerSearch, EfZeroGivesAnEmptyResult) {
    GraphBuilder g = line_graph({{1, 3.0f}, {2, 1.0f}});
    g.edges(1, 0, ids({2}));
    auto out =
        g.index().search_layer_concurrent(g.query({0.0f}), {g.entry_candidate({0.0f}, 1)}, 0, 0);
    EXPECT_TRUE(out.empty());
}

TEST(LayerSearch, ResultIsSortedAndEqualDistancesPutTheLargerIdFirst) {
    // 2 and 5 at distance 1, 3 and 4 at distance 2.
    GraphBuilder g = line_graph({{1, 6.0f}, {2, -1.0f}, {3, 2.0f}, {4, -2.0f}, {5, 1.0f}});
    g.edges(1, 0, ids({2, 3, 4, 5}));
    auto out =
        g.index().search_layer_concurrent(g.query({0.0f}), {g.entry_candidate({0.0f}, 1)}, 10, 0);
    EXPECT_EQ(ids_of(out), ids({5, 2, 4, 3, 1}));
}

TEST(LayerSearch, EqualEntriesOverflowingTheResultDropTheSmallerId) {
    GraphBuilder g = line_graph({{1, -1.0f}, {2, 1.0f}});
    for (auto order : {ids({1, 2}), ids({2, 1})}) {
        std::vector<SearchCandidate> entries;
        for (VectorId id : order) entries.push_back(g.entry_candidate({0.0f}, id));
        auto out = g.index().search_layer_concurrent(g.query({0.0f}), entries, 1, 0);
        EXPECT_EQ(ids_of(out), ids({2}));
    }
}

TEST(LayerSearch, NewcomerAtTheWorstDistanceDoesNotEnterAFullResult) {
    // The neighbour has the larger id, but is only as close as the entry.
    GraphBuilder g = line_graph({{1, 1.0f}, {7, -1.0f}});
    g.edges(1, 0, ids({7}));
    auto out =
        g.index().search_layer_concurrent(g.query({0.0f}), {g.entry_candidate({0.0f}, 1)}, 1, 0);
    EXPECT_EQ(ids_of(out), ids({1}));
}

TEST(LayerSearch, CloserNewcomerEvictsTheSmallerIdAmongEqualWorst) {
    // Result {2 (d 1), 3 (d 1)} is full; 4 at d 0.5 evicts 2, the smaller id.
    GraphBuilder g = line_graph({{1, 5.0f}, {2, -1.0f}, {3, 1.0f}, {4, 0.5f}});
    g.edges(1, 0, ids({2, 3})).edges(3, 0, ids({4}));
    auto out =
        g.index().search_layer_concurrent(g.query({0.0f}), {g.entry_candidate({0.0f}, 1)}, 2, 0);
    EXPECT_EQ(ids_of(out), ids({4, 3}));
}

TEST(LayerSearch, QueueExpandsTheLargerIdFirstAmongEqualDistances) {
    // 10 and 20 are equally far. Whichever is expanded first fills the result
    // with its own close neighbours, and the other is then cut off.
    GraphBuilder g = line_graph(
        {{1, 9.0f}, {10, -1.0f}, {20, 1.0f}, {11, -0.3f}, {12, -0.4f}, {21, 0.5f}, {22, 0.6f}});
    g.edges(1, 0, ids({10, 20})).edges(10, 0, ids({11, 12})).edges(20, 0, ids({21, 22}));
    auto out =
        g.index().search_layer_concurrent(g.query({0.0f}), {g.entry_candidate({0.0f}, 1)}, 2, 0);
    EXPECT_EQ(ids_of(out), ids({21, 22}));
}

TEST(LayerSearch, EntryMissingFromTheMapIsReturnedButNeverExpanded) {
    GraphBuilder g = line_graph({{1, 4.0f}, {2, 3.0f}});
    g.edges(1, 0, ids({2}));
    // 99 has no node: it keeps the distance the caller gave it.
    auto out = g.index().search_layer_concurrent(g.query({0.0f}),
                                                 {{99, 0.25f}, g.entry_candidate({0.0f}, 1)}, 3, 0);
    ASSERT_EQ(ids_of(out), ids({99, 2, 1}));
    EXPECT_FLOAT_EQ(out[0].distance, 0.25f);

    // With ef 1 the missing entry survives the limit and is all there is.
    auto single = g.index().search_layer_concurrent(
        g.query({0.0f}), {g.entry_candidate({0.0f}, 1), {99, 0.25f}}, 1, 0);
    EXPECT_EQ(ids_of(single), ids({99}));
}

TEST(LayerSearch, EfOneIsAGreedyWalkToStrictlyCloserNodes) {
    // From 1 (x 10) the walk goes to 2 (x 6), which is the first closer
    // neighbour; 3 (x -8) is farther than 2 and never taken, so its close
    // neighbour 9 (x 0.5) stays unseen. From 2 it reaches 4 (x 3) and stops.
    GraphBuilder g =
        line_graph({{1, 10.0f}, {2, 6.0f}, {3, -8.0f}, {4, 3.0f}, {5, 3.0f}, {9, 0.5f}});
    g.edges(1, 0, ids({2, 3})).edges(2, 0, ids({4, 1})).edges(4, 0, ids({5, 2}));
    g.edges(3, 0, ids({9}));
    auto out =
        g.index().search_layer_concurrent(g.query({0.0f}), {g.entry_candidate({0.0f}, 1)}, 1, 0);
    ASSERT_EQ(ids_of(out), ids({4}));
    EXPECT_FLOAT_EQ(out[0].distance, 3.0f);

    // A wider list keeps 3 long enough to be expanded.
    auto wide =
        g.index().search_layer_concurrent(g.query({0.0f}), {g.entry_candidate({0.0f}, 1)}, 4, 0);
    EXPECT_TRUE(wide[0].id == 9);
}

TEST(LayerSearch, NodeBelowTheLayerContributesNoNeighbours) {
    GraphBuilder g(1);
    g.node(1, {5.0f}, 1).node(2, {3.0f}, 0).node(3, {1.0f}, 0).node(4, {2.0f}, 1);
    g.edges(1, 1, ids({2, 4})).edges(2, 0, ids({3})).edges(1, 0, ids({3}));
    // On layer 1, node 2 is found through 1's list but is only on layer 0.
    auto out =
        g.index().search_layer_concurrent(g.query({0.0f}), {g.entry_candidate({0.0f}, 1)}, 10, 1);
    EXPECT_EQ(ids_of(out), ids({4, 2, 1}));

    // A level-0 entry on layer 1 is the whole result.
    auto low =
        g.index().search_layer_concurrent(g.query({0.0f}), {g.entry_candidate({0.0f}, 2)}, 10, 1);
    EXPECT_EQ(ids_of(low), ids({2}));
}

TEST(LayerSearch, DuplicateEntriesArePushedTwice) {
    GraphBuilder g = line_graph({{1, 2.0f}});
    auto e = g.entry_candidate({0.0f}, 1);
    auto out = g.index().search_layer_concurrent(g.query({0.0f}), {e, e}, 3, 0);
    EXPECT_EQ(ids_of(out), ids({1, 1}));
}

TEST(LayerSearch, ListIdsWithoutNodesAreSkipped) {
    GraphBuilder g = line_graph({{1, 4.0f}, {2, 3.0f}});
    g.edges(1, 0, ids({500, 2, 501}));
    auto out =
        g.index().search_layer_concurrent(g.query({0.0f}), {g.entry_candidate({0.0f}, 1)}, 5, 0);
    EXPECT_EQ(ids_of(out), ids({2, 1}));
}

// ---- Reference search ----------------------------------------------------
//
// The layer search written out plainly: sorted vectors for the two queues, a
// std::set for the visited ids, distances from the index's exact distance (or
// the walk codes' estimate, the entries' taken again on them), one for each
// node met for the first time and nothing else.

namespace {

bool ref_before(const SearchCandidate& a, const SearchCandidate& b) {
    if (a.distance < b.distance) return true;
    if (a.distance > b.distance) return false;
    return a.id > b.id;
}

// Position of the worst result: largest distance, then smaller id.
size_t ref_worst(const std::vector<SearchCandidate>& results) {
    size_t worst = 0;
    for (size_t i = 1; i < results.size(); ++i) {
        if (ref_before(results[worst], results[i])) worst = i;
    }
    return worst;
}

struct ReferenceResult {
    std::vector<SearchCandidate> found;
    uint64_t distances = 0;
};

ReferenceResult counted_reference_search(const GraphBuilder& g, const std::vector<float>& query,
                                         std::vector<SearchCandidate> entries, size_t ef,
                                         uint64_t layer, bool codes = false) {
    uint64_t distances = 0;
    const HnswIndex& index = g.index();
    const QuantizedVector q = g.query(query);
    auto distance = [&](VectorId u) {
        // The layer search takes the query as given, as calculate_distance does.
        return codes ? IndexTestHooks::walk_code_distance(index, query, u, /*as_given=*/true)
                     : index.calculate_distance(q, g.stored(u));
    };
    std::vector<SearchCandidate> queue;
    std::vector<SearchCandidate> results;
    std::set<VectorId> visited;
    for (auto& e : entries) {
        if (codes && index.contains(e.id)) {
            e.distance = distance(e.id);
            ++distances;
        }
        visited.insert(e.id);
        bool full = results.size() >= ef;
        queue.push_back(e);
        results.push_back(e);
        if (full) results.erase(results.begin() + static_cast<long>(ref_worst(results)));
    }
    while (!queue.empty()) {
        auto best = std::min_element(queue.begin(), queue.end(), ref_before);
        SearchCandidate c = *best;
        queue.erase(best);
        if (results.size() >= ef && !results.empty() &&
            c.distance > results[ref_worst(results)].distance) {
            break;
        }
        auto level = index.node_level(c.id);
        if (!level || *level < layer) continue;
        std::vector<VectorId> batch;
        for (VectorId n : index.neighbors(c.id, layer)) {
            if (visited.insert(n).second) batch.push_back(n);
        }
        for (VectorId u : batch) {
            if (!index.contains(u)) continue;
            float d = distance(u);
            ++distances;
            if (results.size() < ef) {
                queue.push_back({u, d});
                results.push_back({u, d});
            } else if (!results.empty() && d < results[ref_worst(results)].distance) {
                queue.push_back({u, d});
                results.erase(results.begin() + static_cast<long>(ref_worst(results)));
                results.push_back({u, d});
            }
        }
    }
    std::sort(results.begin(), results.end(), ref_before);
    return {results, distances};
}

std::vector<SearchCandidate> reference_search(const GraphBuilder& g,
                                              const std::vector<float>& query,
                                              const std::vector<SearchCandidate>& entries,
                                              size_t ef, uint64_t layer) {
    return counted_reference_search(g, query, entries, ef, layer).found;
}

struct RandomGraphCase {
    const char* name;
    DistanceMetric metric;
    size_t dimension;
    int coordinate_range;  // coordinates are integers in [-range, range]: many ties
    bool codes = false;    // the bulk build's search on the walk codes
};

void PrintTo(const RandomGraphCase& c, std::ostream* os) {
    *os << c.name;
}

class LayerSearchAgainstReference : public ::testing::TestWithParam<RandomGraphCase> {};

}  // namespace

TEST_P(LayerSearchAgainstReference, SameResultsAndDistanceCountsOnRandomGraphs) {
    const RandomGraphCase& param = GetParam();
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> coord(-param.coordinate_range, param.coordinate_range);
    std::uniform_int_distribution<int> level_of(0, 2);
    for (int graph = 0; graph < 25; ++graph) {
        const int n = 12 + graph;
        GraphBuilder g(param.dimension, quarvo_test::small_config(param.metric));
        auto random_vector = [&] {
            std::vector<float> v(param.dimension);
            for (float& x : v) x = static_cast<float>(coord(rng));
            return v;
        };
        if (param.codes) {
            ASSERT_TRUE(g.index().keep_walk_codes());
        }
        for (int id = 0; id < n; ++id) g.node(id, random_vector(), level_of(rng));
        // The scales from the nodes' rows, and every node coded.
        if (param.codes) g.index().train_walk_codes({});
        // Lists name random ids, sometimes the node itself or an id without a node.
        std::uniform_int_distribution<int> pick(0, n + 2);
        std::uniform_int_distribution<int> degree(0, 6);
        for (int id = 0; id < n; ++id) {
            uint64_t level = *g.index().node_level(id);
            for (uint64_t l = 0; l <= level; ++l) {
                std::vector<VectorId> list;
                for (int k = degree(rng); k > 0; --k)
                    list.push_back(static_cast<VectorId>(pick(rng)));
                g.edges(id, l, list);
            }
        }
        // Trials from 12 on search at breadth 1 from one entry, the upper
        // layers' greedy walk.
        for (int trial = 0; trial < 18; ++trial) {
            std::vector<float> query = random_vector();
            std::vector<SearchCandidate> entries;
            for (int k = trial < 12 ? 1 + trial % 3 : 1; k > 0; --k) {
                int id = pick(rng);
                if (g.index().contains(id)) {
                    entries.push_back(g.entry_candidate(query, id));
                } else {
                    entries.push_back({static_cast<VectorId>(id), 0.5f * trial});
                }
            }
            const size_t ef = trial < 12 ? static_cast<size_t>(trial % 6) : 1;
            const uint64_t layer = static_cast<uint64_t>(trial % 3);
            const auto [expected, reference_cost] =
                counted_reference_search(g, query, entries, ef, layer, param.codes);
            const auto [actual, cost] = IndexTestHooks::counted_layer_search(
                g.index(), g.query(query), entries, ef, layer, param.codes);
            ASSERT_EQ(actual.size(), expected.size())
                << param.name << " graph " << graph << " trial " << trial;
            // No more work than the plain search either: a shortcut that
            // spends distances to save one shows here.
            EXPECT_EQ(cost, reference_cost)
                << param.name << " graph " << graph << " trial " << trial << " ef " << ef;
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_TRUE(actual[i].id == expected[i].id)
                    << param.name << " graph " << graph << " trial " << trial << " position " << i
                    << ": " << quarvo_test::id_list(ids_of(actual)) << " vs "
                    << quarvo_test::id_list(ids_of(expected));
                EXPECT_EQ(actual[i].distance, expected[i].distance);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, LayerSearchAgainstReference,
    ::testing::Values(
        RandomGraphCase{"euclidean_2d", DistanceMetric::Euclidean, 2, 2},
        RandomGraphCase{"dot_product_3d", DistanceMetric::DotProduct, 3, 2},
        RandomGraphCase{"cosine_4d", DistanceMetric::Cosine, 4, 3},
        RandomGraphCase{"euclidean_160d", DistanceMetric::Euclidean, 160, 3},
        RandomGraphCase{"codes_euclidean_160d", DistanceMetric::Euclidean, 160, 3, true},
        RandomGraphCase{"codes_cosine_4d", DistanceMetric::Cosine, 4, 3, true},
        RandomGraphCase{"codes_dot_product_3d", DistanceMetric::DotProduct, 3, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A query descends by greedy walks, one layer after another, each starting at
// the node the walk above ended on, then searches layer 0: the same answers as
// those steps taken one by one with the plain reference search. The random
// lists repeat nodes across layers, so later walks meet nodes earlier walks
// compared.
TEST(LayerSearchAgainstReference, QueriesDescendLayerByLayer) {
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> coord(-4, 4);
    std::uniform_int_distribution<int> level_of(0, 3);
    for (int graph = 0; graph < 30; ++graph) {
        const int n = 20 + graph;
        GraphBuilder g(3, quarvo_test::small_config(DistanceMetric::Euclidean));
        auto random_vector = [&] {
            return std::vector<float>{static_cast<float>(coord(rng)),
                                      static_cast<float>(coord(rng)),
                                      static_cast<float>(coord(rng))};
        };
        g.node(0, random_vector(), 3);
        for (int id = 1; id < n; ++id) g.node(id, random_vector(), level_of(rng));
        std::uniform_int_distribution<int> pick(0, n - 1);
        std::uniform_int_distribution<int> degree(1, 6);
        for (int id = 0; id < n; ++id) {
            const uint64_t level = *g.index().node_level(id);
            for (uint64_t l = 0; l <= level; ++l) {
                std::vector<VectorId> list;
                for (int k = degree(rng); k > 0; --k) {
                    const int other = pick(rng);
                    if (*g.index().node_level(other) >= l) list.push_back(other);
                }
                g.edges(id, l, list);
            }
        }
        g.entry(0, 3);
        for (int trial = 0; trial < 12; ++trial) {
            const std::vector<float> query = random_vector();
            std::vector<SearchCandidate> eps{g.entry_candidate(query, 0)};
            for (uint64_t l = 3; l > 0; --l) eps = reference_search(g, query, eps, 1, l);
            const size_t k = 1 + trial % 4, ef = 1 + trial % 6;
            auto expected = reference_search(g, query, eps, std::max(k, ef), 0);
            if (expected.size() > k) expected.resize(k);
            auto actual = g.index().search(query, k, ef);
            ASSERT_TRUE(actual);
            ASSERT_EQ(ids_of(*actual), ids_of(expected)) << "graph " << graph << " trial " << trial;
        }
    }
}
