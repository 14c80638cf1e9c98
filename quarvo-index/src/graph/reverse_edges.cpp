// Reverse edges: each chosen neighbour should list the new node in turn.
#include <cmath>
#include <limits>
#include <vector>

#include "graph/graph_internals.h"

namespace quarvo_index {

// Makes a chosen neighbour list the new node in return. The usual path tries the neighbour's list
// lock, accepts a node already listed, appends while there is room, and on a full layer-0 list
// evicts the farthest entry if the new node is nearer. The forced path waits for the lock and lets
// the list outgrow its limit rather than leave the node off. Layer-0 lists can keep their entries'
// distances, tagged with the list version, so that an eviction need not measure them again.
bool HnswIndex::Internals::contains_node(const NeighborList& l, Slot node) const {
    if (!redirects()) {
        for (uint32_t i = 0; i < l.size; ++i) {
            if (l.data[i] == node) return true;
        }
        return false;
    }
    // With redirects, two slots can carry the same id, so comparing slots would miss a duplicate:
    // if slots 4 and 9 both have id 7, a list holding 4 already contains 9.
    VectorId want = id(node);
    for (uint32_t i = 0; i < l.size; ++i) {
        if (id(l.data[i]) == want) return true;
    }
    return false;
}

// Returns the distances kept for the owner's layer-0 list, in entry order, or null when they must
// be measured. They count only if their tag is the list's version plus one: a list at version 7
// needs tag 8, and tag 0 does not fit version 0. Ask before changing the list, since a new version
// makes the tag stale.
float* HnswIndex::Linker::known_list_distances(Slot owner, const NeighborList& l) {
    if (!graph.keeps_list_distances() || redirects() ||
        l.size > ix.config_.max_connections_layer0) {
        return nullptr;
    }
    return *graph.list_distances_version(owner) == l.version + 1 ? graph.list_distances(owner)
                                                                 : nullptr;
}

void HnswIndex::Linker::remember_list_distances(Slot owner, const NeighborList& l,
                                                const float* distances) {
    if (!graph.keeps_list_distances() || redirects() ||
        l.size > ix.config_.max_connections_layer0) {
        return;
    }
    float* kept = graph.list_distances(owner);
    // A caller that edited the kept array in place has nothing to copy, and std::copy does not
    // allow a destination that starts inside its source.
    if (distances != kept) std::copy(distances, distances + l.size, kept);
    *graph.list_distances_version(owner) = l.version + 1;
}

// Needs the list's exclusive lock. With distances {0.2, 0.9, 0.9}, a new node at 0.5 takes
// position 1, while one at 0.9 is refused because it must be strictly nearer. An empty list leaves
// the worst at minus infinity, so nothing is replaced.
bool HnswIndex::Linker::try_replace_worst_neighbor(NeighborList& l, Slot owner, Slot new_slot,
                                                   RowRef new_row, float known_distance) {
    RowRef owner_row = row(owner);
    const float d_new = std::isnan(known_distance) ? exact(owner_row, new_row) : known_distance;
    // The distances to the entries: kept from when the list was last written,
    // or measured now (and then kept).
    float* kept = known_list_distances(owner, l);
    thread_local std::vector<float> measured;
    bool complete = true;
    if (kept == nullptr) {
        measured.assign(l.size, 0.0f);
        for (uint32_t i = 0; i < l.size; ++i) {
            const Slot n = resolve(l.data[i]);
            complete = complete && n != kNoSlot;
            // An entry that no longer resolves gets minus infinity, so it cannot be picked as the
            // farthest. It also clears `complete`, which keeps this placeholder out of the
            // remembered distances.
            measured[i] =
                n == kNoSlot ? -std::numeric_limits<float>::infinity() : exact(owner_row, row(n));
        }
    }
    float* distances = kept != nullptr ? kept : measured.data();
    // The farthest entry, the first of equal maxima.
    float worst = -std::numeric_limits<float>::infinity();
    uint32_t worst_pos = 0;
    for (uint32_t i = 0; i < l.size; ++i) {
        if (distances[i] > worst) {
            worst = distances[i];
            worst_pos = i;
        }
    }
    const bool replaced = d_new < worst;
    if (replaced) {
        l.set(worst_pos, new_slot);
        distances[worst_pos] = d_new;
    }
    // Runs after a refusal too, so that distances just measured can serve the next attempt. It has
    // to follow the change to the list, because the tag takes the version the list has now.
    if (complete) remember_list_distances(owner, l, distances);
    return replaced;
}

void HnswIndex::Linker::append(NeighborList& l, Slot owner, uint32_t layer, Slot new_slot,
                               float known_distance) {
    // Looked up before the push, while the tag can still match. The kept array can only be
    // extended if it was valid for the old entries and the new distance is known (NaN means it is
    // not).
    float* kept =
        layer == 0 && !std::isnan(known_distance) ? known_list_distances(owner, l) : nullptr;
    l.push_back(new_slot);
    if (kept == nullptr || l.size > ix.config_.max_connections_layer0) return;
    kept[l.size - 1] = known_distance;
    remember_list_distances(owner, l, kept);
}

// Returns true if the node is on the list afterwards, including when it already was. False means
// the target is gone or has no such layer, a full list refused the node, or the lock stayed
// contended; the caller then has no reverse edge.
bool HnswIndex::Linker::add_connection_safe(Slot target, Slot new_slot, RowRef new_row,
                                            uint32_t layer, size_t limit, float known_distance) {
    Slot t = resolve(target);
    if (t == kNoSlot || meta(t).level < layer) return false;
    NeighborList& l = list_to_change(t, layer);

    if (l.lock.try_lock()) {
        bool result;
        if (contains_node(l, new_slot)) {
            result = true;
        } else if (l.size < limit) {
            append(l, t, layer, new_slot, known_distance);
            result = true;
        } else if (layer != 0) {
            result = false;
        } else {
            result = try_replace_worst_neighbor(l, t, new_slot, new_row, known_distance);
        }
        l.lock.unlock();
        return result;
    }

    // The lock was busy: look under a shared lock, release it, then try for the exclusive one. A
    // failed try or a changed version uses up one of the three attempts.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        uint64_t seen_version;
        size_t seen_size;
        bool present;
        {
            SharedGuard guard(l.lock);
            seen_version = l.version;
            seen_size = l.size;
            present = contains_node(l, new_slot);
        }
        if (present) return true;
        if (seen_size >= limit) {
            if (layer != 0) return false;
            if (!l.lock.try_lock()) continue;
            // An unchanged version means the presence and size seen under the shared lock still
            // hold, so the node cannot be entered twice.
            if (l.version == seen_version) {
                bool result = try_replace_worst_neighbor(l, t, new_slot, new_row, known_distance);
                l.lock.unlock();
                return result;
            }
            l.lock.unlock();
            continue;
        }
        if (!l.lock.try_lock()) continue;
        if (l.version == seen_version && l.size < limit) {
            append(l, t, layer, new_slot, known_distance);
            l.lock.unlock();
            return true;
        }
        l.lock.unlock();
    }
    return false;
}

void HnswIndex::Linker::force_add_reverse_edge(Slot new_slot, Slot target, RowRef new_row) {
    Slot t = resolve(target);
    if (t == kNoSlot) return;
    NeighborList& l = list_to_change(t, 0);
    ExclusiveGuard guard(l.lock);
    const size_t limit = ix.config_.max_connections_layer0;
    if (contains_node(l, new_slot)) return;
    if (l.size < limit) {
        l.push_back(new_slot);
        return;
    }
    RowRef target_row = row(t);
    float d_new = exact(target_row, new_row);
    auto [worst, worst_pos] =
        farthest_entry(l, [&](Slot other) { return exact(target_row, row(other)); });
    if (d_new < worst) {
        l.set(worst_pos, new_slot);
    } else {
        // Even a node farther than all entries gets its edge, so the list grows past the limit.
        // The distance helpers check the size for such lists.
        l.push_back(new_slot);
    }
}

void HnswIndex::Linker::write_list(Slot s, uint32_t layer, const std::vector<Slot>& selection,
                                   const std::vector<float>* distances) {
    NeighborList& l = list_to_change(s, layer);
    // Upper-layer lists take reverse edges up to their limit: room for it at
    // once spares them growing (storage outgrown is kept until the list goes).
    const size_t room = layer == 0 ? 0 : ix.config_.max_connections;
    if (!redirects()) {
        ExclusiveGuard guard(l.lock);
        l.assign(selection.data(), selection.size(), room);
        if (layer == 0 && distances != nullptr) remember_list_distances(s, l, distances->data());
        return;
    }
    // While an id is being replaced, its old and new node are both live for a
    // moment and a search can return both: the list keeps the first.
    std::vector<Slot> distinct;
    distinct.reserve(selection.size());
    for (Slot candidate : selection) {
        const VectorId candidate_id = id(candidate);
        bool listed = false;
        // Slots 4, 9 and 12 with ids 7, 8 and 7 leave 4 and 9. Dropping entries shifts positions,
        // so `distances`, which runs parallel to `selection`, is not used on this path.
        for (Slot kept : distinct) listed = listed || id(kept) == candidate_id;
        if (!listed) distinct.push_back(candidate);
    }
    ExclusiveGuard guard(l.lock);
    l.assign(distinct.data(), distinct.size(), room);
}

// Looks one hop out: if no layer-0 neighbour of `self` lists `node`, the first neighbour is made
// to. False means `self` lists nobody.
bool HnswIndex::Linker::repair_reachability(Slot self, Slot node) {
    std::vector<Slot> r;
    {
        const NeighborList& l0 = list(self, 0);
        SharedGuard g(l0.lock);
        // Copied so that this lock is released before the neighbours' locks are taken, one at a
        // time. Holding both could deadlock with a thread going the other way.
        r.assign(l0.data, l0.data + l0.size);
    }
    if (r.empty()) return false;
    for (Slot n : r) {
        Slot nl = resolve(n);
        if (nl == kNoSlot) continue;
        const NeighborList& other = list(nl, 0);
        SharedGuard g(other.lock);
        if (contains_node(other, node)) return true;
    }
    force_add_reverse_edge(node, r[0], row(node));
    return true;
}

// ---- id-level entry points ----

bool HnswIndex::add_connection_safe(VectorId target, VectorId new_id,
                                    const QuantizedVector& new_vector, uint64_t layer,
                                    uint64_t limit) {
    Linker in(*this);
    Slot t = live_slot(target);
    Slot n = live_slot(new_id);
    if (t == kNoSlot || n == kNoSlot) return false;
    (void)new_vector;
    // Distances are measured from the row stored for the new id; the vector passed in is not read.
    return in.add_connection_safe(t, n, in.row(n), static_cast<uint32_t>(layer), limit);
}

void HnswIndex::force_add_reverse_edge(VectorId new_id, VectorId target,
                                       const QuantizedVector& new_vector) {
    Linker in(*this);
    Slot t = live_slot(target);
    Slot n = live_slot(new_id);
    if (t == kNoSlot || n == kNoSlot) return;
    (void)new_vector;
    in.force_add_reverse_edge(n, t, in.row(n));
}

}  // namespace quarvo_index
