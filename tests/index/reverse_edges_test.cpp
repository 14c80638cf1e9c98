// Reverse edges: adding the new node to a neighbour's list, with eviction on
// layer 0, growth past the limit when forced, and bounded optimistic retries.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "graph_builder.h"
#include "index_test_hooks.h"

using namespace quarvo_index;
using quarvo_test::GraphBuilder;
using quarvo_test::id_list;
using quarvo_test::ids;

namespace {

// Sets up a one-dimensional graph around a target node, writes the target's list by hand, asks the
// index to add one new node to that list, and then checks the list and its version. Both
// parameterised suites share target_graph and draw their situations from case tables, while the
// plain tests cover a target without a node, a list held by a reader, and repeated forcing. The
// order inside a test matters: the nodes come first, then the list, then the reading of the
// version, so that the checked step counts the tested call alone.
constexpr VectorId kTarget = 1;
constexpr VectorId kNew = 50;

struct Node {
    int id;
    float x;
    uint64_t level;
};

// Target 1 sits at 0 on a line; others at their x, so distances to it are |x|.
// Limits: M = 2 on upper layers, M0 = 3 on layer 0.
GraphBuilder target_graph(uint64_t target_level, const std::vector<Node>& others) {
    GraphBuilder g(1, quarvo_test::small_config(DistanceMetric::Euclidean, 2, 3));
    // No edges are made here. The tests that need a list on the target set it themselves, so the
    // list can hold ids that have no node at all, which some cases rely on.
    g.node(kTarget, {0.0f}, target_level);
    for (const Node& n : others) g.node(n.id, {n.x}, n.level);
    return g;
}

// One situation for add_connection_safe: the graph, the arguments of the call and the expected
// outcome. The limit is handed to the call directly and is not read from the graph's
// configuration, so each row repeats the matching value: 2 for layer 1 and 3 for layer 0.
struct AddCase {
    const char* name;
    uint64_t target_level;
    std::vector<Node> others;  // the new node (id 50) is among them
    uint64_t layer;
    std::vector<VectorId> list;  // the target's list on `layer` before the call
    uint64_t limit;
    bool expected_result;
    std::vector<VectorId> expected_list;
    uint64_t expected_version_step;  // 0 or 1
};

// GoogleTest finds this overload through argument-dependent lookup and prints the case name on a
// failure. Without it the struct would be shown as raw bytes.
void PrintTo(const AddCase& c, std::ostream* os) {
    *os << c.name;
}

class AddConnectionSafe : public ::testing::TestWithParam<AddCase> {};

}  // namespace

TEST_P(AddConnectionSafe, ResultListAndVersion) {
    const AddCase& c = GetParam();
    GraphBuilder g = target_graph(c.target_level, c.others);
    HnswIndex& index = g.index();
    // A target whose level is below the requested layer has no list there, so the test sets and
    // checks the highest list it does have. With target level 0 and layer 1 this gives 0, and the
    // refused call must leave that lower list as it was.
    const uint64_t list_layer = std::min(c.layer, c.target_level);
    IndexTestHooks::set_neighbors(index, kTarget, list_layer, c.list);
    const auto version_before = index.list_version(kTarget, list_layer);

    bool result = index.add_connection_safe(kTarget, kNew, g.stored(kNew), c.layer, c.limit);

    EXPECT_EQ(result, c.expected_result);
    EXPECT_EQ(id_list(index.neighbors(kTarget, list_layer)), id_list(c.expected_list));
    // The version may move only when the list changes. A refusal and an id that is already listed
    // both expect a step of 0, even though the second returns true; an append or an overwrite
    // expects exactly 1.
    EXPECT_EQ(*index.list_version(kTarget, list_layer), *version_before + c.expected_version_step);
    EXPECT_TRUE(index.neighbors(kNew, 0).empty()) << "the new node's own list is not touched";
}

// On layer 0 a full list gives up its farthest entry if the new node is closer. With 2, 3, 4 at
// distances 1, 3, 2 and the new node at 0.5, id 50 takes the slot of 3 and the order of the rest
// holds. If 2 and 3 both stand at 2.0, the first in list order goes. Id 999 has no node and so no
// distance: it stays, and 3 at 2.0 makes way for 50 at 1.5. On layer 1 nothing is evicted, even
// for a node at 0.1.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddConnectionSafe,
    ::testing::Values(AddCase{"target_below_the_layer",
                              0,
                              {{50, 0.5f, 1}, {2, 1.0f, 0}},
                              1,
                              ids({2}),
                              2,
                              false,
                              ids({2}),
                              0},
                      AddCase{"already_listed",
                              0,
                              {{50, 0.5f, 0}, {2, 1.0f, 0}},
                              0,
                              ids({2, 50}),
                              3,
                              true,
                              ids({2, 50}),
                              0},
                      AddCase{"room_appends",
                              0,
                              {{50, 9.0f, 0}, {2, 1.0f, 0}},
                              0,
                              ids({2}),
                              3,
                              true,
                              ids({2, 50}),
                              1},
                      AddCase{"upper_layer_full_refuses_even_a_closer_node",
                              1,
                              {{50, 0.1f, 1}, {2, 1.0f, 1}, {3, 2.0f, 1}},
                              1,
                              ids({2, 3}),
                              2,
                              false,
                              ids({2, 3}),
                              0},
                      AddCase{"layer0_full_and_new_node_farther",
                              0,
                              {{50, 5.0f, 0}, {2, 1.0f, 0}, {3, 3.0f, 0}, {4, -2.0f, 0}},
                              0,
                              ids({2, 3, 4}),
                              3,
                              false,
                              ids({2, 3, 4}),
                              0},
                      AddCase{"layer0_full_and_new_node_closer_overwrites_the_farthest_in_place",
                              0,
                              {{50, 0.5f, 0}, {2, 1.0f, 0}, {3, 3.0f, 0}, {4, -2.0f, 0}},
                              0,
                              ids({2, 3, 4}),
                              3,
                              true,
                              ids({2, 50, 4}),
                              1},
                      AddCase{"first_of_equal_farthest_is_overwritten",
                              0,
                              {{50, 0.5f, 0}, {2, 2.0f, 0}, {3, -2.0f, 0}, {4, 1.0f, 0}},
                              0,
                              ids({2, 3, 4}),
                              3,
                              true,
                              ids({50, 3, 4}),
                              1},
                      AddCase{"listed_ids_without_nodes_are_not_candidates_for_eviction",
                              0,
                              {{50, 1.5f, 0}, {2, 1.0f, 0}, {3, 2.0f, 0}},
                              0,
                              ids({999, 2, 3}),
                              3,
                              true,
                              ids({999, 2, 50}),
                              1},
                      AddCase{"no_listed_id_has_a_node",
                              0,
                              {{50, 1.5f, 0}},
                              0,
                              ids({997, 998, 999}),
                              3,
                              false,
                              ids({997, 998, 999}),
                              0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddConnectionSafeMissing, TargetWithoutANodeGivesFalse) {
    GraphBuilder g = target_graph(0, {{50, 1.0f, 0}});
    // A missing target gives a plain false, and the check after it makes sure that the failed call
    // did not create node 777 on the way.
    EXPECT_FALSE(g.index().add_connection_safe(777, kNew, g.stored(kNew), 0, 3));
    EXPECT_FALSE(g.index().contains(777));
}

TEST(AddConnectionSafeContention, GivesUpAfterThreeAttemptsAndLeavesTheListAlone) {
    // A reader holding the list makes every exclusive attempt fail, while the
    // optimistic re-reads still get through.
    GraphBuilder g = target_graph(0, {{50, 0.5f, 0}, {2, 1.0f, 0}});
    HnswIndex& index = g.index();
    IndexTestHooks::set_neighbors(index, kTarget, 0, ids({2}));
    const auto version = index.list_version(kTarget, 0);

    // The hold is released only after the call has returned, so the call must give up by itself.
    // Retrying without a bound would hang the test here.
    IndexTestHooks::lock_list(index, kTarget, 0, true, /*shared=*/true);
    bool result = index.add_connection_safe(kTarget, kNew, g.stored(kNew), 0, 3);
    IndexTestHooks::lock_list(index, kTarget, 0, false, /*shared=*/true);

    // The list has one entry under a limit of 3, so there was room for the new node. The false
    // therefore comes from the held lock, as the same call at the end confirms by succeeding.
    EXPECT_FALSE(result);
    EXPECT_EQ(id_list(index.neighbors(kTarget, 0)), id_list(ids({2})));
    EXPECT_EQ(index.list_version(kTarget, 0), version);

    // Once the reader is gone the same call goes through.
    EXPECT_TRUE(index.add_connection_safe(kTarget, kNew, g.stored(kNew), 0, 3));
    EXPECT_EQ(id_list(index.neighbors(kTarget, 0)), id_list(ids({2, 50})));
}

TEST(AddConnectionSafeContention, AlreadyListedIsSeenByTheOptimisticRead) {
    GraphBuilder g = target_graph(0, {{50, 0.5f, 0}, {2, 1.0f, 0}});
    HnswIndex& index = g.index();
    IndexTestHooks::set_neighbors(index, kTarget, 0, ids({2, 50}));
    // While the list is held shared, an exclusive attempt cannot succeed. A result of true thus
    // shows that the id was found by reading alone, before the list had to be locked for writing.
    IndexTestHooks::lock_list(index, kTarget, 0, true, /*shared=*/true);
    bool result = index.add_connection_safe(kTarget, kNew, g.stored(kNew), 0, 3);
    IndexTestHooks::lock_list(index, kTarget, 0, false, /*shared=*/true);
    EXPECT_TRUE(result);
}

// ---- force_add_reverse_edge (layer 0, limit M0 = 3) ----

namespace {

// One situation for force_add_reverse_edge. It has no layer, limit or result, because the call
// takes neither of the first two and the tests read its effect from the list and the version.
struct ForceCase {
    const char* name;
    std::vector<Node> others;
    std::vector<VectorId> list;
    std::vector<VectorId> expected_list;
    uint64_t expected_version_step;
};

void PrintTo(const ForceCase& c, std::ostream* os) {
    *os << c.name;
}

class ForceAddReverseEdge : public ::testing::TestWithParam<ForceCase> {};

}  // namespace

TEST_P(ForceAddReverseEdge, ListAndVersion) {
    const ForceCase& c = GetParam();
    GraphBuilder g = target_graph(0, c.others);
    HnswIndex& index = g.index();
    IndexTestHooks::set_neighbors(index, kTarget, 0, c.list);
    const auto version_before = index.list_version(kTarget, 0);

    // The new node comes first and the target second, the reverse of add_connection_safe. Both are
    // plain ids, so swapped arguments would still compile.
    index.force_add_reverse_edge(kNew, kTarget, g.stored(kNew));

    EXPECT_EQ(id_list(index.neighbors(kTarget, 0)), id_list(c.expected_list));
    EXPECT_EQ(*index.list_version(kTarget, 0), *version_before + c.expected_version_step);
}

// The full list is where forcing differs. With entries at 1, 2 and 3 and the new node at 9 there
// is no farther entry to replace, so the list grows to four. With entry 3 at distance 4 and the
// new node at 0.5, that entry is overwritten in place and the length stays three. Ids without
// nodes cannot be compared, so the new id is appended behind them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForceAddReverseEdge,
    ::testing::Values(
        ForceCase{"room_appends", {{50, 9.0f, 0}, {2, 1.0f, 0}}, ids({2}), ids({2, 50}), 1},
        ForceCase{"already_listed_changes_nothing",
                  {{50, 9.0f, 0}, {2, 1.0f, 0}},
                  ids({50, 2}),
                  ids({50, 2}),
                  0},
        ForceCase{"full_and_every_entry_closer_grows_past_the_limit",
                  {{50, 9.0f, 0}, {2, 1.0f, 0}, {3, 2.0f, 0}, {4, -3.0f, 0}},
                  ids({2, 3, 4}),
                  ids({2, 3, 4, 50}),
                  1},
        ForceCase{"full_and_new_node_closer_overwrites_the_farthest",
                  {{50, 0.5f, 0}, {2, 1.0f, 0}, {3, -4.0f, 0}, {4, 2.0f, 0}},
                  ids({2, 3, 4}),
                  ids({2, 50, 4}),
                  1},
        ForceCase{"full_of_ids_without_nodes_appends",
                  {{50, 0.5f, 0}},
                  ids({997, 998, 999}),
                  ids({997, 998, 999, 50}),
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ForceAddReverseEdgeMissing, TargetWithoutANodeIsIgnored) {
    GraphBuilder g = target_graph(0, {{50, 1.0f, 0}});
    // The call reports nothing, so the test looks at both ends: no node 777 appears, and the new
    // node's own list stays empty.
    g.index().force_add_reverse_edge(kNew, 777, g.stored(kNew));
    EXPECT_FALSE(g.index().contains(777));
    EXPECT_TRUE(g.index().neighbors(kNew, 0).empty());
}

TEST(ForceAddReverseEdgeGrowth, RepeatedForcingKeepsGrowingLayerZeroOnly) {
    // Several far nodes forced onto a full list: each one is appended.
    GraphBuilder g = target_graph(1, {{2, 1.0f, 0}, {3, 1.5f, 0}, {4, 2.0f, 0}});
    // These nodes sit at 160 to 164 and are forced in ascending order, so each is farther than the
    // whole list so far, including those forced before it. No call finds an entry to overwrite,
    // and the list ends at 3 + 5 = 8 ids. In descending order, a later node would be closer than
    // an earlier one and could replace it.
    for (int id = 60; id < 65; ++id) g.node(id, {100.0f + id});
    IndexTestHooks::set_neighbors(g.index(), kTarget, 0, ids({2, 3, 4}));
    for (int id = 60; id < 65; ++id) {
        g.index().force_add_reverse_edge(id, kTarget, g.stored(id));
    }
    EXPECT_EQ(id_list(g.index().neighbors(kTarget, 0)),
              id_list(ids({2, 3, 4, 60, 61, 62, 63, 64})));
    // The target has level 1, so it does own a list on this layer that a wrong write could reach.
    EXPECT_TRUE(g.index().neighbors(kTarget, 1).empty());
}
