#pragma once
// Structural checks every index must pass once nobody modifies it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "file/record_ids.h"
#include "graph/hnsw_index.h"

namespace quarvo_test {

// Every node has level + 1 lists; listed ids have nodes; no node lists itself
// or an id twice; upper-layer lists respect M; the entry point is a node on the
// top layer, and no node is above it. (A list may name a node of a lower
// level: a node above the old top layer lists the old entry there.)
// When ids were inserted more than once, a replacement may sit lower than the
// node it replaced while the top layer never shrinks: then only "not above"
// holds for the entry point and the highest node.
inline void expect_graph_invariants(const quarvo_index::HnswIndex& index,
                                    bool ids_replaced = false) {
    using quarvo_index::VectorId;
    const uint64_t m = index.config().max_connections;
    uint64_t highest = 0;
    size_t visited = 0;
    index.for_each_node([&](VectorId id, quarvo_index::Slot slot) {
        ++visited;
        quarvo_index::NodeSnapshot node = quarvo_index::RecordIds::snapshot_node(index, slot);
        const std::string who = "node " + std::to_string(static_cast<uint64_t>(id));
        ASSERT_TRUE(node.id == id) << who;
        ASSERT_EQ(node.layers.size(), node.level + 1) << who;
        highest = std::max<uint64_t>(highest, node.level);
        for (uint64_t l = 0; l <= node.level; ++l) {
            std::set<VectorId> seen;
            for (VectorId n : node.layers[l]) {
                EXPECT_FALSE(n == id) << who << " lists itself on layer " << l;
                EXPECT_TRUE(index.contains(n)) << who << " lists a missing id on layer " << l;
                EXPECT_TRUE(seen.insert(n).second) << who << " lists an id twice on layer " << l;
            }
            if (l > 0) {
                EXPECT_LE(node.layers[l].size(), m) << who << " layer " << l;
            }
        }
    });
    EXPECT_EQ(visited, index.node_count());
    if (index.node_count() == 0) {
        EXPECT_FALSE(index.entry_point().has_value());
        return;
    }
    auto entry = index.entry_point();
    ASSERT_TRUE(entry.has_value());
    ASSERT_TRUE(index.contains(*entry));
    if (ids_replaced) {
        EXPECT_LE(*index.node_level(*entry), index.max_layer());
        EXPECT_LE(highest, index.max_layer());
    } else {
        EXPECT_EQ(*index.node_level(*entry), index.max_layer());
        EXPECT_EQ(highest, index.max_layer());
    }
}

}  // namespace quarvo_test
