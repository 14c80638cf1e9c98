// k-nearest-neighbour queries, and the by-id wrappers of the graph building blocks.
#include <algorithm>
#include <cmath>

#include "core/metrics.h"
#include "graph/graph_internals.h"

namespace quarvo_index {

// Answers k-nearest queries and lets callers run single graph steps by id. A query is checked and
// encoded, descends from the entry point to layer 0, is searched there with a wider breadth, and
// is cut to k results; while removals are pending, the filtered search takes over. The by-id
// wrappers turn ids into slots, run the same internal routines, and turn the slots back into ids.
// The statistics walk the lists under their shared locks.
Expected<std::vector<SearchCandidate>> HnswIndex::search(const float* query, size_t len, uint64_t k,
                                                         std::optional<uint64_t> ef,
                                                         bool on_codes) const {
    // Removed nodes still in lists may be met but not returned.
    if (removals_pending() != 0) return search_filtered(query, len, k, ef, nullptr);
    using Result = Expected<std::vector<SearchCandidate>>;
    HistogramTimer timer(hnsw_search_duration_seconds());
    if (auto mismatch = count_search(len)) return Result::failure(std::move(*mismatch));
    if (on_codes && !codes_ready()) return Result::failure("The index keeps no walk codes");
    Internals in(*this);
    const Entry from = entry();
    // No entry point means an empty index, which is a valid query with no results. An entry point
    // that does not resolve is reported as a failure instead.
    if (from.slot == kNoSlot) return std::vector<SearchCandidate>{};
    Slot entry_live = resolve(from.slot);
    if (entry_live == kNoSlot) return Result::failure("Entry point not found");
    if (answers_nothing()) return std::vector<SearchCandidate>{};

    // The query is normalized under the same condition that picks the plain dot product below;
    // that shortcut holds only if both sides are unit length.
    EncodedQuery encoded(in, query, config_.normalizes());
    RowRef q = encoded.ref();

    float d0;
    RowRef er = in.row(entry_live);
    if (config_.normalizes()) {
        // Stored cosine rows are unit length.
        d0 = metric::between_unit_vectors(
            config_.metric, active_row_kernels(precision_).dot(q.data, er.data, dimension_));
    } else {
        d0 = in.exact(q, er);
    }
    std::vector<Cand> eps{{d0, entry_live}};
    std::vector<Cand> w;
    in.descend(q, eps, from.top, 0, w);
    // A breadth below k could not fill the answer, so k is the floor: k = 50 with ef = 10 searches
    // at 50, while k = 5 with ef = 64 searches at 64.
    const uint64_t breadth = std::max<uint64_t>(k, ef.value_or(config_.ef_search));
    if (on_codes) {
        in.search_layer_reranked(q, eps, breadth, w);
    } else {
        in.search_layer(q, eps, breadth, 0, w);
    }
    return in.answer(w, k);
}

std::optional<std::string> HnswIndex::count_search(size_t len) const {
    // Counted before the length check, so a query of the wrong dimension adds to both the total
    // and the errors. An empty result means the search may go on.
    hnsw_search_total().inc();
    if (len == dimension_) return std::nullopt;
    hnsw_errors_total().inc();
    return "Query dimension mismatch: expected " + std::to_string(dimension_) + ", got " +
           std::to_string(len);
}

// Takes the leading k entries without sorting, so `found` must already be closest first. With k =
// 10 and 7 found, 7 are returned and observed.
std::vector<SearchCandidate> HnswIndex::Internals::answer(const std::vector<Cand>& found,
                                                          uint64_t k) const {
    std::vector<SearchCandidate> out;
    const size_t n = std::min<size_t>(k, found.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back({id(found[i].slot), found[i].dist});
    hnsw_search_results_returned().observe(static_cast<double>(out.size()));
    return out;
}

std::vector<SearchCandidate> HnswIndex::search_layer_concurrent(
    const QuantizedVector& query, const std::vector<SearchCandidate>& entry, uint64_t ef,
    uint64_t layer) {
    return search_layer_by_id(Internals(*this), query, entry, ef, layer);
}

std::vector<SearchCandidate> HnswIndex::search_layer_by_id(
    const Internals& in, const QuantizedVector& query, const std::vector<SearchCandidate>& entry,
    uint64_t ef, uint64_t layer, bool codes) {
    std::vector<float> floats = query.to_f32();
    // A short query is padded with zeros and a long one cut: in dimension 4, {1, 2} becomes {1, 2,
    // 0, 0}. The kernels can then read a full row.
    floats.resize(dimension_, 0.0f);
    EncodedQuery encoded(in, floats.data(), /*normalize=*/false);
    std::vector<Cand> eps;
    std::vector<Slot> phantom_ids;
    for (const SearchCandidate& c : entry) {
        Slot s = ids_.find(c.id);
        // An id missing from the index still gets a slot, so the candidate stays in the list with
        // the distance the caller gave.
        if (s == kNoSlot) s = slot_for_list_id(c.id);
        eps.push_back({c.distance, s});
    }
    std::vector<Cand> w;
    if (codes) {
        in.search_layer_codes(CodeQuery(in, encoded.ref()), eps, ef, static_cast<uint32_t>(layer),
                              w);
    } else {
        in.search_layer(encoded.ref(), eps, ef, static_cast<uint32_t>(layer), w);
    }
    std::vector<SearchCandidate> out;
    for (const Cand& c : w) out.push_back({slot_id(c.slot), c.dist});
    return out;
}

std::vector<VectorId> HnswIndex::select_neighbors_heuristic(std::vector<SearchCandidate> candidates,
                                                            uint64_t m) {
    Internals in(*this);
    std::vector<Cand> cands;
    for (const SearchCandidate& c : candidates) {
        Slot s = ids_.find(c.id);
        if (s == kNoSlot) s = slot_for_list_id(c.id);
        cands.push_back({c.distance, s});
    }
    std::vector<Slot> selected;
    in.select_neighbors(cands, m, selected);
    std::vector<VectorId> out;
    for (Slot s : selected) out.push_back(slot_id(s));
    return out;
}

float HnswIndex::calculate_distance(const QuantizedVector& a, const QuantizedVector& b) const {
    // The qualification is needed: inside the class, the plain name finds this two-argument member
    // and hides the free function.
    return quarvo_index::calculate_distance(config_.metric, a, b);
}

// ---------------------------------------------------------------- stats

quarvo::IndexStats HnswIndex::stats() const {
    quarvo::IndexStats out;
    uint64_t edges = 0;
    uint64_t top = 0;
    ids_.for_each([&](VectorId, Slot slot) {
        Slot s = resolve(slot);
        if (s == kNoSlot) return;
        const NodeMeta& m = meta(s);
        // The level is inclusive: a node of level 2 has three lists. Two nodes with list sizes {3}
        // and {2, 1} give 6 edges and an average of 3.
        for (uint32_t l = 0; l <= m.level; ++l) {
            const NeighborList& nl = list(s, l);
            // Each list is locked on its own, so totals taken during insertions need not match any
            // single moment.
            SharedGuard g(nl.lock);
            edges += nl.size;
        }
        top = std::max<uint64_t>(top, m.level);
    });
    size_t count = ids_.size();
    out.avg_connections =
        count == 0 ? 0.0f : static_cast<float>(edges) / static_cast<float>(ids_.size());
    out.max_layer = top;
    out.size = ids_.size();
    out.dimension = dimension_;
    out.max_connections = config_.max_connections;
    out.max_connections_layer0 = config_.max_connections_layer0;
    return out;
}

}  // namespace quarvo_index
