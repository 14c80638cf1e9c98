// Refinement of layer 0: every node a search for its own row misses, or that no
// list names, goes on the lists of the nodes such a search ends at.
#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <numeric>

#include "graph/graph_refinement.h"
#include "runtime/parallel_for.h"

namespace quarvo_index {

// Makes live nodes reachable on layer 0. It counts how many lists name each node, searches for
// every live node's own row, and puts the nodes that were missed or unnamed on the lists of the
// nodes where such a search lands. A full list may drop a well-named entry to make room, so
// dropped nodes are searched for again together with the newly linked ones, for at most
// kLinkRounds rounds. The name counts and the cached descent ends are shared by these steps and by
// their parallel workers.
std::vector<std::atomic<uint32_t>> HnswIndex::Refinement::count_named() const {
    std::vector<std::atomic<uint32_t>> named(slots);
    quarvo::parallel_for_ranges(0, live.size(), 256, [&](size_t lo, size_t hi) {
        std::vector<Slot> list;
        for (size_t i = lo; i != hi; ++i) {
            entries(live[i], 0, list);
            for (Slot n : list) named[n].fetch_add(1, std::memory_order_relaxed);
        }
    });
    return named;
}

// Puts node on owner's layer 0 list and returns the slot that lost its place, or kNoSlot if none
// did. The list's lock is held throughout, since several workers may link to the same owner.
Slot HnswIndex::Refinement::add_in_link(Slot owner, Slot node,
                                        std::vector<std::atomic<uint32_t>>& named) {
    NeighborList& l = in.list_to_change(owner, 0);
    ExclusiveGuard guard(l.lock);
    if (in.contains_node(l, node)) return kNoSlot;
    ++named[node];
    if (l.size < limit) {
        l.push_back(node);
        return kNoSlot;
    }
    const RowRef owner_row = in.row(owner);
    // Entries with too few names rate minus infinity, so any real distance beats them as the
    // farthest. If the worst is still kKept, no entry may be replaced and the list grows past
    // limit instead.
    constexpr float kKept = -std::numeric_limits<float>::infinity();
    const auto [worst, worst_pos] = in.farthest_entry(l, [&](Slot n) {
        if (named[n].load(std::memory_order_relaxed) < kReplaceableNamed) return kKept;
        return in.exact(owner_row, in.row(n));
    });
    const Slot given_up = worst == kKept ? kNoSlot : in.resolve(l.data[worst_pos]);
    if (given_up == kNoSlot || !give_up_name(named[given_up])) {
        l.push_back(node);
        return kNoSlot;
    }
    l.set(worst_pos, node);
    return given_up;
}

// Takes one name off the count, but only from kReplaceableNamed or more. A failed exchange reloads
// seen and the loop tests it again: if two lists drop a node whose count is exactly
// kReplaceableNamed, one succeeds and the other gets false and keeps its entry.
bool HnswIndex::Refinement::give_up_name(std::atomic<uint32_t>& named) {
    uint32_t seen = named.load(std::memory_order_relaxed);
    while (seen >= kReplaceableNamed) {
        if (named.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

void HnswIndex::Refinement::search_own_row(Start from, Slot s, Slot stop_at,
                                           std::vector<Cand>& found) const {
    search_layer0_from(descent_end(from, s, stop_at), s, stop_at, found);
}

Cand HnswIndex::Refinement::descent_end(Start from, Slot s, Slot stop_at) const {
    const RowRef me = in.row(s);
    thread_local std::vector<Cand> eps, scratch;
    eps.assign(1, {in.exact(me, in.row(from.slot)), from.slot});
    in.descend(me, eps, from.top, 0, scratch, stop_at);
    return eps.front();
}

void HnswIndex::Refinement::search_layer0_from(Cand entry, Slot s, Slot stop_at,
                                               std::vector<Cand>& found) const {
    // The descent already ended at the wanted row, so that entry alone is the result and layer 0
    // is not searched.
    if (entry.slot == stop_at) {
        found.assign(1, entry);
        return;
    }
    thread_local std::vector<Cand> eps;
    eps.assign(1, entry);
    in.search_layer(in.row(s), eps, kCheckBreadth, 0, found, stop_at);
}

// Writes exactly kLandingLinks slots to out, best found first and without node itself. Unused
// places hold kNoSlot, which readers take as the end.
void HnswIndex::Refinement::landing_of(Slot node, const std::vector<Cand>& found, Slot* out) {
    size_t taken = 0;
    for (const Cand& c : found) {
        if (taken == kLandingLinks) break;
        if (c.slot != node) out[taken++] = c.slot;
    }
    std::fill(out + taken, out + kLandingLinks, kNoSlot);
}

HnswIndex::Refinement::Lost HnswIndex::Refinement::missed(const std::vector<Slot>& candidates) {
    // Chars rather than vector<bool>, whose packed bits would make workers race when they write
    // neighbouring flags.
    std::vector<char> miss(candidates.size(), 0);
    std::vector<Slot> landing(candidates.size() * kLandingLinks);
    const Start from = start();
    quarvo::parallel_for_ranges(0, candidates.size(), 64, [&](size_t lo, size_t hi) {
        std::vector<Cand> found;
        for (size_t i = lo; i != hi; ++i) {
            const Slot s = candidates[i];
            Cand& entry = descent_ends[s];
            // A descent end is computed once and kept for later rounds, as linking changes layer 0
            // lists only. Candidates must be distinct, or two workers could write the same entry.
            if (entry.slot == kNoSlot) entry = descent_end(from, s, s);
            search_layer0_from(entry, s, s, found);
            miss[i] = found.empty() || found.front().slot != s;
            if (miss[i]) landing_of(s, found, &landing[i * kLandingLinks]);
        }
    });
    Lost out;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (miss[i]) out.add(candidates[i], &landing[i * kLandingLinks]);
    }
    return out;
}

std::vector<Slot> HnswIndex::Refinement::link_from_landing(
    const Lost& lost, std::vector<std::atomic<uint32_t>>& named) {
    std::vector<Slot> given_up(lost.nodes.size() * kLandingLinks, kNoSlot);
    const Start from = start();
    quarvo::parallel_for_ranges(0, lost.nodes.size(), 16, [&](size_t lo, size_t hi) {
        std::vector<Cand> found;
        std::array<Slot, kLandingLinks> searched;
        for (size_t i = lo; i != hi; ++i) {
            const Slot s = lost.nodes[i];
            const Slot* landing = lost.landing_of(i);
            // No landing is known, as for a node that was found but is unnamed. The search gets
            // kNoSlot as its stop, so that it does not end on reaching s and gathers the nodes
            // around it.
            if (landing[0] == kNoSlot) {
                search_own_row(from, s, kNoSlot, found);
                landing_of(s, found, searched.data());
                landing = searched.data();
            }
            for (size_t j = 0; j < kLandingLinks && landing[j] != kNoSlot; ++j) {
                given_up[i * kLandingLinks + j] = add_in_link(landing[j], s, named);
            }
        }
    });
    // Sorting brings the kNoSlot entries together at the back, unique leaves one of them, and a
    // single pop removes it. layer0 relies on the result being sorted and free of duplicates.
    std::sort(given_up.begin(), given_up.end());
    given_up.erase(std::unique(given_up.begin(), given_up.end()), given_up.end());
    if (!given_up.empty() && given_up.back() == kNoSlot) given_up.pop_back();
    return given_up;
}

std::vector<Slot> HnswIndex::Refinement::by_descent_end() {
    const Start from = start();
    quarvo::parallel_for_ranges(0, live.size(), 64, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i != hi; ++i)
            descent_ends[live[i]] = descent_end(from, live[i], live[i]);
    });
    // A counting sort on the entry: first[e] is where the nodes entering at e go.
    std::vector<size_t> first(slots + 1, 0);
    // Counting one place higher makes the sums come out as starts. With three slots and descent
    // ends 2, 0, 2, first becomes 0, 1, 1, 3: the node entering at 0 goes to place 0, those
    // entering at 2 to places 1 and 2.
    for (Slot s : live) ++first[descent_ends[s].slot + 1];
    std::partial_sum(first.begin(), first.end(), first.begin());
    std::vector<Slot> order(live.size());
    for (Slot s : live) order[first[descent_ends[s].slot]++] = s;
    return order;
}

HnswIndex::Refinement::Lost HnswIndex::Refinement::lost_nodes(
    const std::vector<std::atomic<uint32_t>>& named) {
    Lost lost = missed(by_descent_end());
    // A copy is sorted for the binary search, because lost.nodes must keep the order that pairs
    // each node with its landing.
    std::vector<Slot> missed_nodes = lost.nodes;
    std::sort(missed_nodes.begin(), missed_nodes.end());
    for (Slot s : live) {
        if (named[s].load(std::memory_order_relaxed) == 0 &&
            !std::binary_search(missed_nodes.begin(), missed_nodes.end(), s)) {
            lost.add_unsearched(s);
        }
    }
    return lost;
}

void HnswIndex::Refinement::layer0() {
    descent_ends.assign(slots, Cand{0.0f, kNoSlot});
    auto named = count_named();
    Lost lost = lost_nodes(named);
    for (int round = 0; round < kLinkRounds && !lost.nodes.empty(); ++round) {
        const std::vector<Slot> given_up = link_from_landing(lost, named);
        std::vector<Slot> linked = std::move(lost.nodes), recheck;
        std::sort(linked.begin(), linked.end());
        // A node both linked and given up must appear once, since missed needs distinct
        // candidates: linked 4, 9 and given up 7, 9 give 4, 7, 9.
        std::set_union(linked.begin(), linked.end(), given_up.begin(), given_up.end(),
                       std::back_inserter(recheck));
        lost = missed(recheck);
    }
}

}  // namespace quarvo_index
