// Removal of nodes: a removed node leaves the node map at once and is never
// returned again, but stays in the lists that name it (so searches still pass
// through it) until unlink_removed rewrites those lists without it.
#include <algorithm>

#include "graph/graph_internals.h"
#include "runtime/parallel_for.h"

namespace quarvo_index {
namespace {

// How far a rewritten list looks through removed nodes for replacements: the
// removed node's neighbours, and theirs when those were removed too.
constexpr int kRemovedHops = 2;

}  // namespace

bool HnswIndex::remove(VectorId id) {
    const Slot listed = ids_.erase(id);
    if (listed == kNoSlot) return false;
    const Slot slot = resolve(listed);
    if (slot == kNoSlot) return true;
    has_removals_.store(true, std::memory_order_release);
    segment(slot).removed[offset(slot) >> 6].fetch_or(uint64_t{1} << (slot & 63),
                                                      std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> lock(removal_mutex_);
        removed_pending_.push_back(slot);
        removals_pending_.fetch_add(1, std::memory_order_acq_rel);
    }
    choose_entry_without(slot);
    return true;
}

// Searches start from a node that can be returned: when the entry point is
// removed, the live node of the highest level takes its place.
void HnswIndex::choose_entry_without(Slot removed) {
    {
        SharedGuard guard(entry_lock_);
        if (entry_slot_ == kNoSlot || resolve(entry_slot_) != removed) return;
    }
    Slot best = kNoSlot;
    uint32_t best_level = 0;
    for_each_node([&](VectorId, Slot listed) {
        const Slot s = resolve(listed);
        if (s == kNoSlot) return;
        const uint32_t level = meta(s).level;
        if (best == kNoSlot || level > best_level || (level == best_level && s < best)) {
            best = s;
            best_level = level;
        }
    });
    ExclusiveGuard guard(entry_lock_);
    entry_slot_ = best;
    max_layer_ = best == kNoSlot ? 0 : best_level;
}

bool HnswIndex::names_removed(Slot entry) const {
    if (!has_removals_.load(std::memory_order_acquire)) return false;
    for (int hops = 0; hops < 64 && entry != kNoSlot; ++hops) {
        if (entry & kPhantomBit) {
            entry = phantom_forward_[entry & ~kPhantomBit].load(std::memory_order_acquire);
            continue;
        }
        if (entry >= slots_end_.load(std::memory_order_acquire)) return false;
        if (is_removed(entry)) return true;
        const NodeMeta& m = meta(entry);
        if (m.state.load(std::memory_order_acquire) != kReplaced) return false;
        entry = m.forward.load(std::memory_order_acquire);
    }
    return false;
}

// One list being rewritten without its removed entries.
struct RemovedNeighbors {
    explicit RemovedNeighbors(HnswIndex::Linker& linker) : in(linker) {}

    HnswIndex::Linker& in;
    std::vector<Cand> candidates;
    std::vector<Slot> through;  // removed nodes whose lists are read next
    std::vector<Slot> selection;

    // Whether the list of `owner` on `layer` names a removed node.
    bool affected(Slot owner, uint32_t layer) const {
        const NeighborList& l = in.list(owner, layer);
        SharedGuard guard(l.lock);
        for (uint32_t i = 0; i < l.size; ++i) {
            const Slot n = in.resolve(l.data[i]);
            if (n != kNoSlot && in.ix.is_removed(n)) return true;
        }
        return false;
    }

    // The list's entries that stay come first among the candidates, then
    // those found through removed entries. The heuristic picks among them, and
    // the list is then filled up to its former length, entries that stay
    // first, so that it does not lose the edges other insertions gave it.
    void rewrite(Slot owner, uint32_t layer) {
        candidates.clear();
        std::vector<Slot> frontier{owner};
        const RowRef me = in.row(owner);
        for (int hop = 0; hop <= kRemovedHops && !frontier.empty(); ++hop) {
            through.clear();
            for (Slot from : frontier) collect(owner, from, layer, me, hop < kRemovedHops);
            if (hop == 0) staying = candidates.size();
            frontier.swap(through);
        }
        const size_t limit =
            layer == 0 ? in.ix.config().max_connections_layer0 : in.ix.config().max_connections;
        auto closer = [](const Cand& a, const Cand& b) { return a.dist < b.dist; };
        const auto first_found = candidates.begin() + static_cast<std::ptrdiff_t>(staying);
        std::sort(candidates.begin(), first_found, closer);
        std::sort(first_found, candidates.end(), closer);
        const size_t former = std::min<size_t>(limit, list_size(owner, layer));
        std::vector<Cand> pool = candidates;
        in.select_neighbors(pool, limit, selection);
        for (size_t i = 0; i < candidates.size() && selection.size() < former; ++i) {
            const Slot c = candidates[i].slot;
            if (std::find(selection.begin(), selection.end(), c) == selection.end()) {
                selection.push_back(c);
            }
        }
        in.write_list(owner, layer, selection);
    }

  private:
    size_t staying = 0;  // candidates that the list names now

    uint32_t list_size(Slot owner, uint32_t layer) const {
        const NeighborList& l = in.list(owner, layer);
        SharedGuard guard(l.lock);
        return l.size;
    }

    void collect(Slot owner, Slot from, uint32_t layer, RowRef me, bool go_through) {
        if (in.meta(from).level < layer) return;
        const NeighborList& l = in.list(from, layer);
        SharedGuard guard(l.lock);
        for (uint32_t i = 0; i < l.size; ++i) {
            const Slot n = in.resolve(l.data[i]);
            if (n == kNoSlot || n == owner || in.meta(n).level < layer) continue;
            if (in.ix.is_removed(n)) {
                if (go_through && std::find(through.begin(), through.end(), n) == through.end()) {
                    through.push_back(n);
                }
                continue;
            }
            const bool known = std::any_of(candidates.begin(), candidates.end(),
                                           [n](const Cand& c) { return c.slot == n; });
            if (!known) candidates.push_back({in.exact(me, in.row(n)), n});
        }
    }
};

void HnswIndex::unlink_removed() {
    std::vector<Slot> removed;
    {
        std::lock_guard<std::mutex> lock(removal_mutex_);
        removed.swap(removed_pending_);
    }
    if (removed.empty()) return;
    Linker in(*this);
    const size_t end = slots_end_.load(std::memory_order_acquire);
    quarvo::parallel_for_ranges(0, end, 256, [&](size_t first, size_t last) {
        RemovedNeighbors lists(in);
        for (size_t i = first; i != last; ++i) {
            const Slot s = static_cast<Slot>(i);
            if (meta(s).state.load(std::memory_order_acquire) != kLive || is_removed(s)) continue;
            for (uint32_t layer = 0; layer <= meta(s).level; ++layer) {
                if (lists.affected(s, layer)) lists.rewrite(s, layer);
            }
        }
    });
    // No list names them now: searches that meet one in a list read earlier
    // take it for a missing node.
    for (Slot s : removed) meta(s).state.store(kUnlinked, std::memory_order_release);
    removals_pending_.fetch_sub(removed.size(), std::memory_order_acq_rel);
}

}  // namespace quarvo_index
