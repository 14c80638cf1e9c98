#pragma once
// The index file names nodes by their 128-bit ids; the index's lists hold
// slots. This is the one place where the two turn into each other: saving
// writes each listed slot as its node's id, and loading gives each id a list
// names the slot of its node, once the file's last node is read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/hnsw_index.h"

namespace quarvo_index {

// A node's data as the file holds it.
struct NodeSnapshot {
    VectorId id = 0;
    std::vector<float> vector;
    std::vector<std::vector<VectorId>> layers;
    uint64_t level = 0;
};

struct RecordIds {
    // The node in `slot`: its id, its row decoded to floats and its lists as
    // ids, without the entries that stand for removed nodes.
    static NodeSnapshot snapshot_node(const HnswIndex& index, Slot slot);
    // The same into `out`, reusing its storage (the saver's loop over nodes).
    static void snapshot_node(const HnswIndex& index, Slot slot, NodeSnapshot& out);

    class Loading;
};

// The ids of a file being loaded into a fresh index. A list may name nodes that
// come later in the file, so until the last node is read its entries hold ids,
// not slots: an id below 2^31 as it is, a wider one as kWideBit plus its number
// among the wider ids the file names. `finish` then turns every entry into the
// slot of its id's node, by a table of the ids' range when they are dense
// (a permutation of 0 .. N-1, or any range about as wide as the node count)
// and by the id map otherwise; an id with no node becomes a placeholder.
class RecordIds::Loading {
  public:
    // The entries of a list naming `ids`, into `out`.
    void list_entries(std::span<const VectorId> ids, std::vector<Slot>& out);
    // Stores a node with its lists (made by list_entries); a later node of the
    // same id replaces it.
    void add_node(HnswIndex& index, VectorId id, std::span<const float> row, uint64_t level,
                  std::span<const std::vector<Slot>> lists);
    // After the last node: every list entry names its id's slot, and the entry
    // point and top layer are set.
    void finish(HnswIndex& index, std::optional<VectorId> entry, uint64_t max_layer);

  private:
    static constexpr Slot kWideBit = 0x80000000u;
    Slot entry_for(VectorId id);
    // The slot of the node an entry names, kNoSlot when the file has none.
    Slot node_of(const HnswIndex& index, Slot entry) const;
    VectorId id_of(Slot entry) const;
    void build_dense_table(const HnswIndex& index);
    void find_wide_nodes(const HnswIndex& index);

    // The range of the ids below 2^31 that lists name.
    Slot lowest_ = kWideBit, highest_ = 0;
    // Slots by id - lowest_ over that range, when it is dense.
    std::vector<Slot> slot_by_id_;
    // The wider ids lists name, in the order first named, found through an
    // open-addressing table of their numbers (kNoSlot marks an empty bucket).
    std::vector<VectorId> wide_ids_;
    std::vector<uint32_t> wide_table_;
    std::vector<Slot> wide_slots_;
};

}  // namespace quarvo_index
