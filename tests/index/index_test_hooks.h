#pragma once
// Hooks into the graph's storage for tests that build graphs by hand or
// simulate contention; the index grants them private access (and nothing
// outside the tests uses them).
#include <optional>
#include <utility>
#include <vector>

#include "graph/graph_internals.h"
#include "graph/hnsw_index.h"

namespace quarvo_index {

struct IndexTestHooks {
    // Adds a node with the given vector (encoded as insertion would) and level,
    // with empty lists, without linking it.
    static void add_unlinked_node(HnswIndex& index, VectorId id, std::vector<float> vector,
                                  uint64_t level) {
        vector.resize(index.dimension_, 0.0f);
        const Slot slot = index.allocate_slots(1);
        index.init_node(slot, id, vector.data(), level, index.config_.normalizes());
        index.publish(slot);
    }

    static void set_neighbors(HnswIndex& index, VectorId id, uint64_t layer,
                              const std::vector<VectorId>& neighbors) {
        const Slot s = index.live_slot(id);
        if (s == kNoSlot || layer > index.meta(s).level) return;
        std::vector<Slot> slots;
        for (VectorId n : neighbors) slots.push_back(index.slot_for_list_id(n));
        NeighborList& list = index.list(s, static_cast<uint32_t>(layer));
        ExclusiveGuard guard(list.lock);
        list.assign(slots.data(), slots.size());
    }

    static void set_entry(HnswIndex& index, std::optional<VectorId> entry, uint64_t max_layer) {
        index.set_entry_for_load(entry ? index.slot_for_list_id(*entry) : kNoSlot, max_layer);
    }

    // search_layer_concurrent (on the walk codes when `codes`), and the
    // number of distances it computed.
    static std::pair<std::vector<SearchCandidate>, uint64_t> counted_layer_search(
        HnswIndex& index, const QuantizedVector& query, const std::vector<SearchCandidate>& entry,
        uint64_t ef, uint64_t layer, bool codes = false) {
        HnswIndex::Internals in(index);
        uint64_t distances = 0;
        in.distance_count = &distances;
        std::vector<SearchCandidate> found =
            index.search_layer_by_id(in, query, entry, ef, layer, codes);
        return {std::move(found), distances};
    }

    // The distances a search for `vector` computes on its greedy walk down the
    // upper layers, from the entry to where layer 0 is searched.
    static uint64_t descent_distances(const HnswIndex& index, const std::vector<float>& vector) {
        HnswIndex::Internals in(index);
        uint64_t distances = 0;
        in.distance_count = &distances;
        const EncodedQuery query(in, vector.data(), index.config_.normalizes());
        const HnswIndex::Entry from = index.entry();
        const Slot entry = index.resolve(from.slot);
        if (entry == kNoSlot) return 0;
        std::vector<Cand> eps{{in.exact(query.ref(), in.row(entry)), entry}}, scratch;
        in.descend(query.ref(), eps, from.top, 0, scratch);
        return distances;
    }

    // The walk-code estimate of the distance from `vector` to the node of `id`
    // (normalized first as a query would be, unless `as_given`).
    static float walk_code_distance(const HnswIndex& index, const std::vector<float>& vector,
                                    VectorId id, bool as_given = false) {
        const HnswIndex::Internals in(index);
        const EncodedQuery query(in, vector.data(), !as_given && index.config_.normalizes());
        return CodeQuery(in, query.ref()).distance(index.walk_code(index.live_slot(id)));
    }
    static bool walk_codes_ready(const HnswIndex& index) { return index.codes_ready(); }

    // What the index keeps of a node's layer-0 list for its evictions: the
    // entries and their distances to the node, or nullopt when it keeps none
    // for the list as it is now.
    struct KeptDistances {
        std::vector<VectorId> entries;
        std::vector<float> kept, measured;  // kept, and measured now on the rows
    };
    static std::optional<KeptDistances> kept_list_distances(HnswIndex& index, VectorId id) {
        HnswIndex::Linker in(index);
        const Slot s = index.live_slot(id);
        NeighborList& list = index.layer0(s);
        ExclusiveGuard guard(list.lock);
        const float* kept = in.known_list_distances(s, list);
        if (kept == nullptr) return std::nullopt;
        KeptDistances out;
        for (uint32_t i = 0; i < list.size; ++i) {
            out.entries.push_back(index.slot_id(list.data[i]));
            out.kept.push_back(kept[i]);
            out.measured.push_back(in.exact(in.row(s), in.row(list.data[i])));
        }
        return out;
    }

    // Takes or releases a list's write lock, or its read lock when `shared`.
    static void lock_list(HnswIndex& index, VectorId id, uint64_t layer, bool lock,
                          bool shared = false) {
        const Slot s = index.live_slot(id);
        if (s == kNoSlot || layer > index.meta(s).level) return;
        NeighborList& list = index.list(s, static_cast<uint32_t>(layer));
        if (shared) {
            lock ? list.lock.lock_shared() : list.lock.unlock_shared();
        } else {
            lock ? list.lock.lock() : list.lock.unlock();
        }
    }
};

}  // namespace quarvo_index
