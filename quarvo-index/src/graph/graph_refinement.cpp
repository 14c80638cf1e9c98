// The refinement pass after a build (graph_refinement.h): its shared view of
// the graph, and the pass itself.
#include "graph/graph_refinement.h"

#include <algorithm>

namespace quarvo_index {

void HnswIndex::Refinement::entries(Slot s, uint32_t layer, std::vector<Slot>& out) const {
    out.clear();
    const NeighborList& l = in.list(s, layer);
    for (uint32_t j = 0; j < l.size; ++j) {
        const Slot n = in.resolve(l.data[j]);
        if (n == s || !is_live(n) || in.meta(n).level < layer) continue;
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
}

void HnswIndex::refine_graph() {
    if (ids_.size() < 2) return;
    Linker in(*this);
    Refinement refinement(in);
    refinement.upper_layers(entry().top);
    // Layer 0 is checked by searching for each node's own row, which finds
    // the node under a metric, where a row is closest to itself. Under an
    // inner product rows of larger norm come first: the searches "miss" a
    // third of the nodes, and relinking them fills the largest rows' lists
    // past their limit (50k x 768: 4x the distances per query, lower recall).
    if (config_.metric != DistanceMetric::DotProduct) refinement.layer0();
}

}  // namespace quarvo_index
