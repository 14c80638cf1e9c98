// The finishing pass of loading an index file: a node's lists may name nodes
// stored later in the file, which loading records as placeholders that forward
// to the node once it arrives. Searches would follow that forwarding for every
// neighbour they look at; this pass writes the live node into the lists once.
#include "graph/hnsw_index.h"

namespace quarvo_index {

void HnswIndex::settle_loaded_references() {
    const size_t end = slots_end_.load(std::memory_order_acquire);
    // Guesses past the last node named ids the file holds no node for.
    if (ids_are_slots_) guesses_from(static_cast<Slot>(end));
    if (!has_redirects_.load(std::memory_order_acquire)) return;
    bool indirect_left = false;
    for (Slot s = 0; s < end; ++s) {
        const NodeMeta& m = meta(s);
        if (m.state.load(std::memory_order_acquire) != kLive) {
            indirect_left = true;  // a replaced node: its id forwards to its successor
            continue;
        }
        for (uint32_t layer = 0; layer <= m.level; ++layer) {
            NeighborList& l = list(s, layer);
            ExclusiveGuard guard(l.lock);
            for (uint32_t i = 0; i < l.size; ++i) {
                const Slot entry = l.data[i];
                const bool direct = entry < end && !(entry & kPhantomBit) &&
                                    meta(entry).state.load(std::memory_order_acquire) == kLive;
                if (direct) continue;
                const Slot live = resolve_slow(entry);
                if (live == kNoSlot) {
                    indirect_left = true;  // an id without a node stays a placeholder
                } else {
                    l.redirect(i, live);
                }
            }
        }
    }
    {
        ExclusiveGuard guard(entry_lock_);
        if (entry_slot_ != kNoSlot) {
            const Slot live = resolve_slow(entry_slot_);
            if (live != kNoSlot) {
                entry_slot_ = live;
            } else {
                indirect_left = true;
            }
        }
    }
    if (!indirect_left) has_redirects_.store(false, std::memory_order_release);
}

}  // namespace quarvo_index
