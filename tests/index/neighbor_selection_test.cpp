// The diversity heuristic that picks a node's neighbours from its candidates.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "graph_builder.h"

using namespace quarvo_index;
using quarvo_test::GraphBuilder;
using quarvo_test::id_list;
using quarvo_test::ids;

namespace {

struct SelectionCase {
    const char* name;
    DistanceMetric metric;
    std::vector<std::pair<int, float>> nodes;       // id, position on a line
    std::vector<std::pair<int, float>> candidates;  // id, distance as given by the caller
    uint64_t m;
    std::vector<VectorId> expected;
};

void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.name;
}

class NeighborSelection : public ::testing::TestWithParam<SelectionCase> {};

}  // namespace

TEST_P(NeighborSelection, SelectsTheExpectedIds) {
    const SelectionCase& c = GetParam();
    GraphBuilder g(1, c.metric);
    for (const auto& [id, x] : c.nodes) g.node(id, {x});
    std::vector<SearchCandidate> candidates;
    for (const auto& [id, d] : c.candidates) candidates.push_back({static_cast<VectorId>(id), d});
    auto selected = g.index().select_neighbors_heuristic(candidates, c.m);
    EXPECT_EQ(id_list(selected), id_list(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, NeighborSelection,
                         ::testing::Values(
                             // No more candidates than m: the given order, unsorted and unpruned,
                             // missing ids included.
                             SelectionCase{"few_candidates_keep_the_given_order",
                                           DistanceMetric::Euclidean,
                                           {{1, 0.0f}, {2, 0.0f}, {3, 0.0f}},
                                           {{3, 3.0f}, {1, 1.0f}, {7, 0.5f}},
                                           5,
                                           ids({3, 1, 7})},
                             // b is closer to a (0.5) than to the new node (1.2): dropped. The
                             // third candidate only makes the list longer than m.
                             SelectionCase{"dominated_candidate_is_dropped",
                                           DistanceMetric::Euclidean,
                                           {{1, 0.0f}, {2, 0.5f}, {3, 0.1f}},
                                           {{2, 1.2f}, {3, 5.0f}, {1, 1.0f}},
                                           2,
                                           ids({1})},
                             SelectionCase{"distant_candidate_is_kept",
                                           DistanceMetric::Euclidean,
                                           {{1, 0.0f}, {2, 1.5f}, {3, 0.1f}},
                                           {{2, 1.2f}, {3, 5.0f}, {1, 1.0f}},
                                           2,
                                           ids({1, 2})},
                             SelectionCase{"m_zero_selects_nothing",
                                           DistanceMetric::Euclidean,
                                           {{1, 0.0f}, {2, 5.0f}},
                                           {{1, 1.0f}, {2, 2.0f}},
                                           0,
                                           {}},
                             // A missing candidate is taken without checks, and as a selected entry
                             // it cannot drop anyone.
                             SelectionCase{"missing_candidate_is_appended_and_never_dominates",
                                           DistanceMetric::Euclidean,
                                           {{1, 0.0f}, {2, 0.05f}, {3, 10.0f}},
                                           {{3, 1.2f}, {2, 1.1f}, {1, 1.0f}, {999, 0.5f}},
                                           3,
                                           ids({999, 1, 3})},
                             // With s at 0 and c at 2, c.d <= |c.d - s.d| passes s over
                             // without computing distance(c, s) (0 here, which would have
                             // dropped c).
                             SelectionCase{"triangle_bound_passes_over_without_a_distance",
                                           DistanceMetric::Euclidean,
                                           {{1, 1.0f}, {2, 1.0f}, {3, 1.0f}},
                                           {{3, 3.0f}, {2, 2.0f}, {1, 0.0f}},
                                           2,
                                           ids({1, 2})},
                             // Negative distances (dot product) get no such bound:
                             // distance(c, s) = -1 drops c.
                             SelectionCase{"negative_distances_are_always_compared",
                                           DistanceMetric::DotProduct,
                                           {{1, 1.0f}, {2, 1.0f}, {3, 1.0f}},
                                           {{3, 3.0f}, {2, 2.0f}, {1, -1.0f}},
                                           2,
                                           ids({1})},
                             // Equal distances keep their given order (stable sort).
                             SelectionCase{"equal_distances_keep_the_given_order",
                                           DistanceMetric::Euclidean,
                                           {{1, -9.0f}, {2, 0.0f}, {3, 9.0f}},
                                           {{1, 2.0f}, {3, 1.0f}, {2, 1.0f}},
                                           2,
                                           ids({3, 2})}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NeighborSelectionLimits, OnlyTheBestFiveTimesMCandidatesAreConsidered) {
    // 200 candidates, m 16. All sit on top of the best one (and are dropped by
    // it) except two far-away ones: rank 50 is inside the best 80 and is kept,
    // rank 100 would be kept too but lies beyond the cut.
    GraphBuilder g(1);
    std::vector<SearchCandidate> candidates;
    for (int rank = 0; rank < 200; ++rank) {
        float x = (rank == 50 || rank == 100) ? 1000.0f + rank : 0.0f;
        g.node(rank, {x});
        candidates.push_back({static_cast<VectorId>(rank), 1.0f + 0.01f * rank});
    }
    // Offered worst first: the selection sorts before it cuts.
    std::reverse(candidates.begin(), candidates.end());
    auto selected = g.index().select_neighbors_heuristic(candidates, 16);
    EXPECT_EQ(id_list(selected), id_list(ids({0, 50})));
}

TEST(NeighborSelectionLimits, StopsAsSoonAsMAreSelected) {
    GraphBuilder g(1);
    std::vector<SearchCandidate> candidates;
    for (int i = 0; i < 10; ++i) {
        g.node(i, {100.0f * i});  // far apart: nobody dominates anybody
        candidates.push_back({static_cast<VectorId>(i), 1.0f + i});
    }
    auto selected = g.index().select_neighbors_heuristic(candidates, 4);
    EXPECT_EQ(id_list(selected), id_list(ids({0, 1, 2, 3})));
}
