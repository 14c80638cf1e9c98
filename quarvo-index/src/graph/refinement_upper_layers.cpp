// Refinement of the upper layers: every list re-selected from its entries and
// the nodes that list its owner, down to the few entries a descent compares.
#include <algorithm>
#include <numeric>

#include "graph/graph_refinement.h"
#include "runtime/parallel_for.h"

namespace quarvo_index {

HnswIndex::Refinement::InLinks HnswIndex::Refinement::in_links(uint32_t layer) const {
    InLinks links;
    links.offsets.assign(slots + 1, 0);
    std::vector<Slot> list;
    for (Slot s : upper) {
        if (in.meta(s).level < layer) continue;
        entries(s, layer, list);
        for (Slot n : list) ++links.offsets[n + 1];
    }
    std::partial_sum(links.offsets.begin(), links.offsets.end(), links.offsets.begin());
    links.sources.resize(links.offsets[slots]);
    std::vector<size_t> fill(links.offsets.begin(), links.offsets.end() - 1);
    for (Slot s : upper) {
        if (in.meta(s).level < layer) continue;
        entries(s, layer, list);
        for (Slot n : list) links.sources[fill[n]++] = s;
    }
    return links;
}

void HnswIndex::Refinement::reselect(Slot s, uint32_t layer, const InLinks& links, size_t limit,
                                     std::vector<Slot>& list, std::vector<Cand>& pool) {
    entries(s, layer, list);
    const RowRef me = in.row(s);
    pool.clear();
    for (Slot n : list) pool.push_back({in.exact(me, in.row(n)), n});
    for (Slot n : links.of(s)) {
        if (std::find(list.begin(), list.end(), n) == list.end()) {
            pool.push_back({in.exact(me, in.row(n)), n});
        }
    }
    std::sort(pool.begin(), pool.end(),
              [&](const Cand& a, const Cand& b) { return in.better(a, b); });
    in.select_neighbors(pool, limit, list);
    in.write_list(s, layer, list);
}

void HnswIndex::Refinement::reselect_layer(uint32_t layer, const InLinks& links) {
    const size_t limit = std::min(kDescentLinks, in.ix.config_.max_connections);
    quarvo::parallel_for_ranges(0, upper.size(), 16, [&](size_t lo, size_t hi) {
        std::vector<Slot> list;
        std::vector<Cand> pool;
        for (size_t i = lo; i != hi; ++i) {
            if (in.meta(upper[i]).level >= layer) {
                reselect(upper[i], layer, links, limit, list, pool);
            }
        }
    });
}

void HnswIndex::Refinement::upper_layers(uint64_t top) {
    for (uint32_t layer = 1; layer <= top; ++layer) reselect_layer(layer, in_links(layer));
}

}  // namespace quarvo_index
