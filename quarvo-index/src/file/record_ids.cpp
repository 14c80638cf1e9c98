// Ids and slots in the index file: the saver's node snapshot and the loader's
// list entries.
#include "file/record_ids.h"

#include <algorithm>

namespace quarvo_index {

NodeSnapshot RecordIds::snapshot_node(const HnswIndex& index, Slot slot) {
    NodeSnapshot out;
    snapshot_node(index, slot, out);
    return out;
}

void RecordIds::snapshot_node(const HnswIndex& index, Slot slot, NodeSnapshot& out) {
    const HnswIndex::NodeMeta& m = index.meta(slot);
    out.id = m.id();
    out.level = m.level;
    out.vector.resize(index.dimension_);
    decode_into(index.row(slot), index.dimension_, index.precision_, out.vector.data());
    out.layers.resize(m.level + 1);
    for (uint32_t l = 0; l <= m.level; ++l) {
        const NeighborList& nl = index.list(slot, l);
        SharedGuard guard(nl.lock);
        std::vector<VectorId>& ids = out.layers[l];
        ids.clear();
        ids.reserve(nl.size);
        for (uint32_t i = 0; i < nl.size; ++i) {
            if (!index.names_removed(nl.data[i])) ids.push_back(index.slot_id(nl.data[i]));
        }
    }
}

// ---------------------------------------------------------------- Loading

void RecordIds::Loading::list_entries(std::span<const VectorId> ids, std::vector<Slot>& out) {
    out.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) out[i] = entry_for(ids[i]);
}

Slot RecordIds::Loading::entry_for(VectorId id) {
    if (id < static_cast<VectorId>(kWideBit)) {
        const auto narrow = static_cast<Slot>(id);
        lowest_ = std::min(lowest_, narrow);
        highest_ = std::max(highest_, narrow);
        return narrow;
    }
    // Kept at most half full; grown by doubling and placing every number again.
    if (2 * (wide_ids_.size() + 1) > wide_table_.size()) {
        wide_table_.assign(std::max<size_t>(16, 2 * wide_table_.size()), kNoSlot);
        for (uint32_t n = 0; n < wide_ids_.size(); ++n) {
            size_t b = IdMap::hash(wide_ids_[n]) & (wide_table_.size() - 1);
            while (wide_table_[b] != kNoSlot) b = (b + 1) & (wide_table_.size() - 1);
            wide_table_[b] = n;
        }
    }
    const size_t mask = wide_table_.size() - 1;
    size_t b = IdMap::hash(id) & mask;
    for (; wide_table_[b] != kNoSlot; b = (b + 1) & mask) {
        if (wide_ids_[wide_table_[b]] == id) return kWideBit | wide_table_[b];
    }
    // Past 2^31 wide ids (a record of more than 32 GiB) the entries run out.
    const auto number = static_cast<uint32_t>(wide_ids_.size());
    if (number >= kWideBit) std::abort();
    wide_ids_.push_back(id);
    wide_table_[b] = number;
    return kWideBit | number;
}

void RecordIds::Loading::add_node(HnswIndex& index, VectorId id, std::span<const float> row,
                                  uint64_t level, std::span<const std::vector<Slot>> lists) {
    const Slot slot = index.load_node(id, row.data(), row.size(), level);
    for (uint32_t l = 0; l <= level && l < lists.size(); ++l) {
        index.list(slot, l).load(lists[l].data(), lists[l].size());
    }
}

// A table of the named ids' range costs at most 8 bytes a node, a few more
// than the node's layer-0 list takes as pending entries.
void RecordIds::Loading::build_dense_table(const HnswIndex& index) {
    const size_t end = index.slots_end_.load(std::memory_order_relaxed);
    if (lowest_ > highest_ || size_t{highest_ - lowest_} >= 2 * end + 1024) return;
    slot_by_id_.assign(size_t{highest_ - lowest_} + 1, kNoSlot);
    for (Slot s = 0; s < end; ++s) {
        const VectorId id = index.meta(s).id();
        if (id >= lowest_ && id <= highest_) slot_by_id_[static_cast<Slot>(id) - lowest_] = s;
    }
}

void RecordIds::Loading::find_wide_nodes(const HnswIndex& index) {
    wide_slots_.resize(wide_ids_.size());
    for (size_t n = 0; n < wide_ids_.size(); ++n) wide_slots_[n] = index.ids_.find(wide_ids_[n]);
}

Slot RecordIds::Loading::node_of(const HnswIndex& index, Slot entry) const {
    if (entry & kWideBit) return wide_slots_[entry & ~kWideBit];
    if (!slot_by_id_.empty()) return slot_by_id_[entry - lowest_];
    return index.ids_.find(entry);
}

VectorId RecordIds::Loading::id_of(Slot entry) const {
    return (entry & kWideBit) ? wide_ids_[entry & ~kWideBit] : VectorId{entry};
}

void RecordIds::Loading::finish(HnswIndex& index, std::optional<VectorId> entry,
                                uint64_t max_layer) {
    build_dense_table(index);
    find_wide_nodes(index);
    const size_t end = index.slots_end_.load(std::memory_order_relaxed);
    for (Slot s = 0; s < end; ++s) {
        for (uint32_t layer = 0; layer <= index.meta(s).level; ++layer) {
            NeighborList& l = index.list(s, layer);
            for (uint32_t i = 0; i < l.size; ++i) {
                Slot node = node_of(index, l.data[i]);
                // An id without a node stays as a placeholder, which a save
                // writes back and a node of that id added later takes over.
                if (node == kNoSlot) node = index.slot_for_list_id(id_of(l.data[i]));
                l.data[i] = node;
            }
        }
    }
    index.set_entry_for_load(entry ? index.slot_for_list_id(*entry) : kNoSlot, max_layer);
}

}  // namespace quarvo_index
