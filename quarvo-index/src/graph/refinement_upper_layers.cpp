// Refinement of the upper layers: every list re-selected from its entries and
// the nodes that list its owner, down to the few entries a descent compares.
#include <algorithm>
#include <numeric>

#include "graph/graph_refinement.h"
#include "runtime/parallel_for.h"

namespace quarvo_index {

// Rewrites the lists of layers 1 to top, one layer at a time. For each layer, lists_of copies
// every list into one flat array, in_links inverts that copy to find who names each node, and
// reselect picks a new list from both sides by exact distance. Workers choose from the copy and
// not from the lists being rewritten, so the order in which nodes are handled does not change a
// node's pool.
HnswIndex::Refinement::LayerLists HnswIndex::Refinement::lists_of(uint32_t layer,
                                                                  std::vector<Slot> nodes) const {
    LayerLists lists;
    lists.nodes = std::move(nodes);
    const size_t n = lists.nodes.size();
    // Room for each list as it stands, then its entries into that room.
    lists.offsets.assign(n + 1, 0);
    // The count is kept apart from the room because entries may yield fewer slots than the list's
    // size. Sizes 3 and 2 give offsets 0, 3, 5; if the first list yields two slots, its third
    // place stays unused.
    lists.counts.assign(n, 0);
    quarvo::parallel_for_ranges(0, n, 256, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i != hi; ++i)
            lists.offsets[i + 1] = in.list(lists.nodes[i], layer).size;
    });
    std::partial_sum(lists.offsets.begin(), lists.offsets.end(), lists.offsets.begin());
    lists.named.resize(lists.offsets[n]);
    quarvo::parallel_for_ranges(0, n, 256, [&](size_t lo, size_t hi) {
        std::vector<Slot> list;
        for (size_t i = lo; i != hi; ++i) {
            entries(lists.nodes[i], layer, list);
            std::copy(list.begin(), list.end(), lists.named.begin() + lists.offsets[i]);
            lists.counts[i] = static_cast<uint32_t>(list.size());
        }
    });
    return lists;
}

HnswIndex::Refinement::InLinks HnswIndex::Refinement::in_links(const LayerLists& lists) const {
    InLinks links;
    links.offsets.assign(slots + 1, 0);
    for (size_t i = 0; i < lists.nodes.size(); ++i) {
        for (Slot n : lists.of(i)) ++links.offsets[n + 1];
    }
    std::partial_sum(links.offsets.begin(), links.offsets.end(), links.offsets.begin());
    links.sources.resize(links.offsets[slots]);
    // The write positions advance in a copy, so that offsets still marks where each node's sources
    // begin.
    std::vector<size_t> fill(links.offsets.begin(), links.offsets.end() - 1);
    for (size_t i = 0; i < lists.nodes.size(); ++i) {
        for (Slot n : lists.of(i)) links.sources[fill[n]++] = lists.nodes[i];
    }
    return links;
}

void HnswIndex::Refinement::reselect(Slot s, uint32_t layer, std::span<const Slot> entries,
                                     const InLinks& links, size_t limit, std::vector<Slot>& list,
                                     std::vector<Cand>& pool) {
    // Joins both directions without repeating a node: entries 5, 8 and in-links 8, 11 give 5, 8,
    // 11. The list buffer serves first as this pool and later as the output of the selection.
    list.assign(entries.begin(), entries.end());
    for (Slot n : links.of(s)) {
        if (std::find(entries.begin(), entries.end(), n) == entries.end()) list.push_back(n);
    }
    // The pool's rows are scattered: their loads are started a few rows ahead
    // of the distance being computed, so that they overlap.
    const size_t lines = in.row_prefetch_lines();
    // Longer rows are fetched fewer ahead: 1 line gives 24 rows, 4 lines give 6, and 16 lines give
    // 1, raised to 2. lines must not be zero.
    const size_t ahead = std::clamp<size_t>(24 / lines, 2, 32);
    auto prefetch = [&](Slot n) {
        const unsigned char* row = in.row(n).data;
        for (size_t j = 0; j < lines; ++j) __builtin_prefetch(row + 64 * j, 0, 3);
    };
    for (size_t i = 0; i < list.size() && i < ahead; ++i) prefetch(list[i]);
    const RowRef me = in.row(s);
    pool.clear();
    for (size_t i = 0; i < list.size(); ++i) {
        // The loop above started the first rows, so one more per step covers each row once.
        if (i + ahead < list.size()) prefetch(list[i + ahead]);
        pool.push_back({in.exact(me, in.row(list[i])), list[i]});
    }
    std::sort(pool.begin(), pool.end(),
              [&](const Cand& a, const Cand& b) { return in.better(a, b); });
    in.select_neighbors(pool, limit, list);
    in.write_list(s, layer, list);
}

void HnswIndex::Refinement::reselect_layer(uint32_t layer, const LayerLists& lists,
                                           const InLinks& links) {
    // The cap is the smaller of the two, so a list never exceeds the configured max_connections.
    const size_t limit = std::min(kDescentLinks, in.ix.config_.max_connections);
    quarvo::parallel_for_ranges(0, lists.nodes.size(), 16, [&](size_t lo, size_t hi) {
        std::vector<Slot> list;
        std::vector<Cand> pool;
        for (size_t i = lo; i != hi; ++i) {
            reselect(lists.nodes[i], layer, lists.of(i), links, limit, list, pool);
        }
    });
}

void HnswIndex::Refinement::upper_layers(uint64_t top) {
    std::vector<Slot> on_layer = upper;
    for (uint32_t layer = 1; layer <= top; ++layer) {
        // Layers must go upwards for this to work: a node dropped here is too low for all later
        // layers as well. Levels 1, 3, 2 leave the nodes of levels 3 and 2 on layer 2.
        std::erase_if(on_layer, [&](Slot s) { return in.meta(s).level < layer; });
        const LayerLists lists = lists_of(layer, on_layer);
        reselect_layer(layer, lists, in_links(lists));
    }
}

}  // namespace quarvo_index
