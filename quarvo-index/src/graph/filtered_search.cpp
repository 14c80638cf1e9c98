// k-nearest-neighbour queries restricted to some nodes (an allow-list, and in
// any case the nodes not removed): a scan of the admitted rows when they are
// few, else a graph walk that passes through the others but returns admitted
// nodes only.
#include <algorithm>

#include "core/metrics.h"
#include "graph/graph_internals.h"

namespace quarvo_index {
namespace {

// A walk compares about breadth x layer-0 limit nodes (fewer admitted nodes
// make it no dearer when it compares admitted nodes only); a scan of up to
// kScanPerWalk times that many rows costs about as much, and finds them all.
constexpr size_t kScanPerWalk = 2;
// Below this share of the index admitted, the admitted nodes near the query
// are too sparse for a walk to find its way between them: scan, whatever it
// costs.
constexpr double kScanBelowShare = 0.03;
// Below this share a walk compares admitted nodes only (reached through the
// others); above it, the others are compared too and steer the walk.
constexpr double kTwoHopsBelowShare = 0.3;

}  // namespace

SlotFilter HnswIndex::slots_of_ids(std::span<const uint64_t> ids) const {
    SlotFilter out;
    out.bits.assign((slots_end_.load(std::memory_order_acquire) + 63) / 64, 0);
    for (const uint64_t id : ids) {
        const Slot s = live_slot(id);
        if (s != kNoSlot && !out.admits(s)) out.admit(s);
    }
    std::sort(out.slots.begin(), out.slots.end());
    return out;
}

HnswIndex::FilterStrategy HnswIndex::filter_strategy(const SlotFilter* filter,
                                                     uint64_t breadth) const {
    if (filter == nullptr) return FilterStrategy::kWalk;
    const size_t admitted = filter->slots.size();
    const double share =
        static_cast<double>(admitted) / static_cast<double>(std::max<size_t>(node_count(), 1));
    if (admitted <= kScanPerWalk * breadth * config_.max_connections_layer0 ||
        share < kScanBelowShare) {
        return FilterStrategy::kScan;
    }
    return share < kTwoHopsBelowShare ? FilterStrategy::kWalkAdmitted : FilterStrategy::kWalk;
}

Expected<std::vector<SearchCandidate>> HnswIndex::search_filtered(
    const float* query, size_t len, uint64_t k, std::optional<uint64_t> ef,
    const SlotFilter* filter, std::optional<FilterStrategy> strategy) const {
    using Result = Expected<std::vector<SearchCandidate>>;
    HistogramTimer timer(hnsw_search_duration_seconds());
    if (auto mismatch = count_search(len)) return Result::failure(std::move(*mismatch));
    // The same answers as an unfiltered search where it gives none.
    const Entry from = entry();
    if (from.slot == kNoSlot) return std::vector<SearchCandidate>{};
    const Slot entry_live = resolve(from.slot);
    if (entry_live == kNoSlot) return Result::failure("Entry point not found");
    if (answers_nothing()) return std::vector<SearchCandidate>{};

    Internals in(*this);
    EncodedQuery encoded(in, query, config_.normalizes());
    const RowRef q = encoded.ref();
    const uint64_t breadth = std::max<uint64_t>(k, ef.value_or(config_.ef_search));
    const FilterStrategy how = strategy.value_or(filter_strategy(filter, breadth));

    std::vector<Cand> found;
    if (filter != nullptr && how == FilterStrategy::kScan) {
        if (k != 0) in.scan_admitted(q, *filter, static_cast<size_t>(k), found);
    } else {
        std::vector<Cand> eps{{in.exact(q, in.row(entry_live)), entry_live}};
        in.descend(q, eps, from.top, 0, found);
        const Internals::Admission admission{filter, how == FilterStrategy::kWalkAdmitted};
        in.search_layer_admitted(q, eps, breadth, admission, found);
        // A walk that compares admitted nodes only moves two hops at a time
        // from admitted node to admitted node; where the entry's two-hop
        // neighbourhood holds none (or the admitted nodes it reaches run
        // out), it ends with fewer results than the filter admits. The scan
        // answers such a query in full.
        if (filter != nullptr && found.size() < std::min<size_t>(k, filter->slots.size())) {
            in.scan_admitted(q, *filter, static_cast<size_t>(k), found);
        }
    }
    return in.answer(found, k);
}

}  // namespace quarvo_index
