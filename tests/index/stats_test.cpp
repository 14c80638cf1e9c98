// Index statistics on small hand-built graphs and on a built index.
#include <gtest/gtest.h>

#include <ostream>

#include "graph_builder.h"
#include "test_data.h"

using namespace quarvo_index;
using quarvo_test::GraphBuilder;
using quarvo_test::ids;

namespace {

// Checks the index's summary statistics in two ways. A table of cases builds small graphs by hand
// through a callback and compares the summary with literal numbers. A separate test inserts
// generated vectors into a real index, recounts levels and list entries through its accessors, and
// expects the summary to agree.
struct StatsCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must stay captureless to convert to
    // it.
    void (*build)(GraphBuilder&);
    uint64_t num_vectors;
    uint64_t max_layer;
    float avg_connections;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const StatsCase& c, std::ostream* os) {
    *os << c.name;
}

class IndexStatistics : public ::testing::TestWithParam<StatsCase> {};

}  // namespace

TEST_P(IndexStatistics, Summary) {
    const StatsCase& c = GetParam();
    GraphBuilder g(3);
    c.build(g);
    const quarvo::IndexStats s = g.index().stats();
    EXPECT_EQ(s.size, c.num_vectors);
    EXPECT_EQ(s.max_layer, c.max_layer);
    // Holds for the empty case too, so the dimension can't depend on a stored row.
    EXPECT_EQ(s.dimension, 3u);
    EXPECT_FLOAT_EQ(s.avg_connections, c.avg_connections);
}

// With no nodes the average must be 0, since a NaN from 0/0 would fail the float comparison.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexStatistics,
    ::testing::Values(StatsCase{"empty", [](GraphBuilder&) {}, 0, 0, 0.0f},
                      StatsCase{"one_node",
                                [](GraphBuilder& g) {
                                    g.node(1, {1, 2, 3}, 2);
                                },
                                1, 2, 0.0f},
                      StatsCase{"two_nodes_linked_on_layer0",
                                [](GraphBuilder& g) {
                                    g.node(1, {1, 0, 0}).node(2, {0, 1, 0});
                                    // Each direction is its own entry: 2 entries over 2 nodes give
                                    // 1.0.
                                    g.edges(1, 0, ids({2})).edges(2, 0, ids({1}));
                                },
                                2, 0, 1.0f},
                      StatsCase{"two_level1_nodes_linked_on_both_layers",
                                [](GraphBuilder& g) {
                                    g.node(1, {1, 0, 0}, 1).node(2, {0, 1, 0}, 1);
                                    // Entries are summed over layers but divided by nodes once: 4
                                    // / 2 = 2.0.
                                    for (uint64_t l : {0u, 1u})
                                        g.edges(1, l, ids({2})).edges(2, l, ids({1}));
                                },
                                2, 1, 2.0f},
                      // The top layer comes from the nodes, not from the index's own field;
                      // entries naming ids without nodes still count.
                      StatsCase{"counts_come_from_the_nodes",
                                [](GraphBuilder& g) {
                                    g.node(1, {1, 0, 0}, 3).node(2, {0, 1, 0}).node(3, {0, 0, 1});
                                    // Three entries plus one, over three nodes, give 4/3.
                                    g.edges(1, 2, ids({2, 3, 99})).edges(3, 0, ids({1}));
                                    g.entry(2, 0);
                                },
                                3, 3, 4.0f / 3.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IndexStatisticsBuilt, AgreesWithTheGraph) {
    const size_t n = 150, dim = 8;
    auto data = quarvo_test::clustered_vectors(n, dim, 3, 4);
    HnswIndex index(dim, HnswConfig::for_build(8, 50));
    for (size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(index.insert(
            i, std::vector<float>(data.begin() + i * dim, data.begin() + (i + 1) * dim)));
    }
    uint64_t edges = 0, top = 0;
    for (size_t i = 0; i < n; ++i) {
        // The dereference relies on the assertion above, which ends the test unless ids 0 to n-1
        // all went in.
        uint64_t level = *index.node_level(i);
        top = std::max(top, level);
        // The bound is inclusive because a node of level 2 has lists on layers 0, 1 and 2.
        for (uint64_t l = 0; l <= level; ++l) edges += index.neighbors(i, l).size();
    }
    const quarvo::IndexStats s = index.stats();
    EXPECT_EQ(s.size, n);
    EXPECT_EQ(s.max_layer, top);
    EXPECT_EQ(s.max_layer, index.max_layer());
    EXPECT_FLOAT_EQ(s.avg_connections, float(edges) / float(n));
}
