// Exact k-nearest-neighbour search (every query against every admitted node,
// on the stored rows with the search's kernels), and the size of the index's
// storage.
#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/graph_internals.h"
#include "runtime/parallel_for.h"

namespace quarvo_index {
namespace {

// Queries compared together against one tile of rows, so that the tile is
// read from memory once per group rather than once per query.
constexpr size_t kQueriesPerGroup = 8;
// Bytes of stored rows per tile: about what stays in a core's L2 cache while
// every query of the group passes over it.
constexpr size_t kTileBytes = 256 * 1024;

// A scored row: its distance and its position in the scanned list.
struct Scored {
    float dist;
    uint32_t pos;
};

// NaN (a query holding one) orders after every distance.
float order_key(float dist) {
    return std::isnan(dist) ? std::numeric_limits<float>::infinity() : dist;
}

}  // namespace

std::vector<std::vector<SearchCandidate>> HnswIndex::search_exact(std::span<const float> queries,
                                                                  uint64_t k,
                                                                  const SlotFilter* filter) const {
    const size_t dim = dimension_;
    const size_t count = dim == 0 ? 0 : queries.size() / dim;
    std::vector<std::vector<SearchCandidate>> out(count);
    Internals in(*this);

    // The rows compared, in memory order, with their ids for the ties.
    std::vector<Slot> slots;
    if (filter != nullptr) {
        for (const Slot s : filter->slots) {
            if (resolve(s) == s && !is_removed(s)) slots.push_back(s);
        }
    } else {
        slots.reserve(node_count());
        for_each_node([&](VectorId, Slot slot) {
            const Slot live = resolve(slot);
            if (live != kNoSlot && !is_removed(live)) slots.push_back(live);
        });
        std::sort(slots.begin(), slots.end());
    }
    const size_t n = slots.size();
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(k, n));
    if (kept == 0) return out;
    std::vector<VectorId> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = slot_id(slots[i]);
    // Nearer first; equal distances smaller id first.
    auto nearer = [&](const Scored& a, const Scored& b) {
        const float da = order_key(a.dist);
        const float db = order_key(b.dist);
        return da < db || (da == db && ids[a.pos] < ids[b.pos]);
    };

    const size_t tile = std::max<size_t>(64, kTileBytes / std::max<size_t>(row_bytes_, 1));
    quarvo::parallel_for_ranges(0, count, kQueriesPerGroup, [&](size_t first, size_t last) {
        const size_t group_size = last - first;
        std::vector<EncodedQuery> encoded;
        encoded.reserve(group_size);
        for (size_t q = first; q != last; ++q) {
            encoded.emplace_back(in, queries.data() + q * dim, config_.normalizes());
        }
        // Per query, a max-heap of its best so far: the worst on top.
        std::vector<std::vector<Scored>> best(group_size);
        for (auto& heap : best) heap.reserve(kept + 1);
        for (size_t start = 0; start < n; start += tile) {
            const size_t end = std::min(n, start + tile);
            for (size_t g = 0; g < group_size; ++g) {
                const RowRef query = encoded[g].ref();
                std::vector<Scored>& heap = best[g];
                for (size_t i = start; i < end; ++i) {
                    const Scored s{in.exact(query, in.row(slots[i])), static_cast<uint32_t>(i)};
                    if (heap.size() == kept) {
                        if (!nearer(s, heap.front())) continue;
                        std::pop_heap(heap.begin(), heap.end(), nearer);
                        heap.back() = s;
                    } else {
                        heap.push_back(s);
                    }
                    std::push_heap(heap.begin(), heap.end(), nearer);
                }
            }
        }
        for (size_t g = 0; g < group_size; ++g) {
            std::sort_heap(best[g].begin(), best[g].end(), nearer);
            auto& answer = out[first + g];
            answer.reserve(kept);
            for (const Scored& s : best[g]) answer.push_back({ids[s.pos], s.dist});
        }
    });
    return out;
}

size_t HnswIndex::memory_bytes() const {
    const size_t used = slots_end_.load(std::memory_order_acquire);
    // Per slot in use: its record, row, norm, layer-0 block and removed bit.
    const size_t per_slot =
        sizeof(NodeMeta) + row_step_ + sizeof(float) + (interleaved() ? 0 : l0_step_);
    size_t total = sizeof(*this) + kMaxSegments * sizeof(segments_[0]);
    const size_t segments = (used + kSegmentSize - 1) >> kSegmentBits;
    total += segments * sizeof(Segment) + used * per_slot + (used + 7) / 8;
    for (Slot s = 0; s < used; ++s) {
        const NodeMeta& m = meta(s);
        if (m.state.load(std::memory_order_acquire) == kUnpublished) continue;
        {
            const NeighborList& l0 = layer0(s);
            SharedGuard guard(l0.lock);
            total += l0.heap_bytes();
        }
        if (m.upper == nullptr) continue;
        total += m.level * upper_stride_;
        for (uint32_t l = 1; l <= m.level; ++l) {
            const NeighborList& list = upper_list(m, l);
            SharedGuard upper_guard(list.lock);
            total += list.heap_bytes();
        }
    }
    total += ids_.bytes();
    total += phantom_ids_.size() * (sizeof(VectorId) + sizeof(std::atomic<Slot>)) +
             phantom_table_.capacity() * sizeof(uint32_t);
    return total;
}

}  // namespace quarvo_index
