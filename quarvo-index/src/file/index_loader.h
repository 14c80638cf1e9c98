#pragma once
// The index file reader's access to a fresh index: nodes arrive with their
// stored lists, then the entry, then the lists are settled.
#include <optional>
#include <vector>

#include "graph/hnsw_index.h"

namespace quarvo_index {

struct IndexLoader {
    // Adds a node with its stored lists; a later node with the same id replaces it.
    static void load_node(HnswIndex& index, VectorId id, const float* vector, size_t len,
                          uint64_t level, const std::vector<std::vector<VectorId>>& layers) {
        index.load_node(id, vector, len, level, layers);
    }
    static void set_entry(HnswIndex& index, std::optional<VectorId> entry, uint64_t max_layer) {
        index.set_entry_for_load(entry, max_layer);
    }
    // After the last node of a file: list entries that named nodes read later
    // (placeholders) or nodes replaced by a later node of the same id now hold
    // the live node directly, so searches skip the indirection.
    static void settle_references(HnswIndex& index) { index.settle_loaded_references(); }
};

}  // namespace quarvo_index
