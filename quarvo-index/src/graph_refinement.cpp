// Graph refinement after a build: the maintenance insertion leaves for later.
//
// Insertion refuses reverse edges on full upper-layer lists and fills a full
// layer-0 list by evicting its farthest entry. So a region built late (one
// cluster of an ordered input, say) can hang off the rest by edges that lead
// out of it but not in, and a node can lose most or all of its in-links:
// searches then rarely reach it. The pass
// - re-selects every upper-layer list from its entries and the nodes that
//   list its owner, with the diversity heuristic, so that routes into late
//   regions exist where the descent starts;
// - searches for every node's stored row as a query would (a search that
//   meets the node stops there, so a check costs a fraction of a query), and
//   puts each node missed, and each node no list names, on the lists of the
//   nodes those searches end at. A full list gives up its farthest entry that
//   other lists name as well, so no node loses its last in-link.
//
// It runs with no insertion in flight (after the last batch of a build).
#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <limits>
#include <numeric>

#include "graph_internals.h"
#include "parallel_for.h"

namespace quarvo_index {
namespace {

// The breadth of the checking searches: well below a query's usual breadth,
// so a node they find, queries find too.
constexpr size_t kCheckBreadth = 16;
// The nodes a missed node is put on the lists of, and the rounds of doing so.
constexpr size_t kLandingLinks = 2;
constexpr int kLinkRounds = 3;
// An entry may give way to a missed node when at least this many lists name it.
constexpr uint32_t kReplaceableNamed = 3;

}  // namespace

struct HnswIndex::Refinement {
    Linker& in;
    const size_t slots;
    const size_t limit;
    std::vector<Slot> live;   // live slots, ascending
    std::vector<Slot> upper;  // the live slots with lists above layer 0

    explicit Refinement(Linker& internals)
        : in(internals),
          slots(internals.ix.slots_end_.load(std::memory_order_acquire)),
          limit(internals.ix.config_.max_connections_layer0) {
        for (Slot s = 0; s < slots; ++s) {
            if (in.meta(s).state.load(std::memory_order_acquire) != kLive) continue;
            live.push_back(s);
            if (in.meta(s).level > 0) upper.push_back(s);
        }
    }

    bool is_live(Slot s) const {
        return s < slots && in.meta(s).state.load(std::memory_order_relaxed) == kLive;
    }

    // The live nodes a layer-0 list names: forwarded entries resolved, without
    // the owner and without repeats.
    void entries(Slot s, uint32_t layer, std::vector<Slot>& out) const {
        out.clear();
        const NeighborList& l = in.list(s, layer);
        for (uint32_t j = 0; j < l.size; ++j) {
            const Slot n = in.resolve(l.data[j]);
            if (n == s || !is_live(n) || in.meta(n).level < layer) continue;
            if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
        }
    }

    // Who lists each node: node n's in-links are sources[offsets[n] .. offsets[n + 1]).
    struct InLinks {
        std::vector<size_t> offsets;
        std::vector<Slot> sources;
        std::span<const Slot> of(Slot n) const {
            return {sources.data() + offsets[n], offsets[n + 1] - offsets[n]};
        }
    };

    InLinks in_links(uint32_t layer) const {
        InLinks links;
        links.offsets.assign(slots + 1, 0);
        std::vector<Slot> list;
        for (Slot s : upper) {
            if (in.meta(s).level < layer) continue;
            entries(s, layer, list);
            for (Slot n : list) ++links.offsets[n + 1];
        }
        std::partial_sum(links.offsets.begin(), links.offsets.end(), links.offsets.begin());
        links.sources.resize(links.offsets[slots]);
        std::vector<size_t> fill(links.offsets.begin(), links.offsets.end() - 1);
        for (Slot s : upper) {
            if (in.meta(s).level < layer) continue;
            entries(s, layer, list);
            for (Slot n : list) links.sources[fill[n]++] = s;
        }
        return links;
    }

    // Re-selects a node's list from its entries and its in-links with the
    // diversity heuristic, then tops it up nearest first to its former length,
    // so that a direction gained never costs the list its size. Writing it at
    // once is safe: no other node's selection reads this list.
    void reselect(Slot s, uint32_t layer, const InLinks& links, size_t limit,
                  std::vector<Slot>& list, std::vector<Cand>& pool, std::vector<Cand>& candidates) {
        entries(s, layer, list);
        const size_t former = list.size();
        const RowRef me = in.row(s);
        pool.clear();
        for (Slot n : list) pool.push_back({in.exact(me, in.row(n)), n});
        for (Slot n : links.of(s)) {
            if (std::find(list.begin(), list.end(), n) == list.end()) {
                pool.push_back({in.exact(me, in.row(n)), n});
            }
        }
        if (pool.size() == former) return;
        std::sort(pool.begin(), pool.end(),
                  [&](const Cand& a, const Cand& b) { return in.better(a, b); });
        candidates.assign(pool.begin(), pool.end());
        in.select_neighbors(candidates, limit, list);
        for (const Cand& c : pool) {
            if (list.size() >= std::min(limit, std::max(former, list.size()))) break;
            if (std::find(list.begin(), list.end(), c.slot) == list.end()) list.push_back(c.slot);
        }
        in.write_list(s, layer, list);
    }

    void reselect_layer(uint32_t layer, const InLinks& links) {
        const size_t limit = in.ix.config_.max_connections;
        parallel_for_ranges(0, upper.size(), 16, [&](size_t lo, size_t hi) {
            std::vector<Slot> list;
            std::vector<Cand> pool, candidates;
            for (size_t i = lo; i != hi; ++i) {
                if (in.meta(upper[i]).level >= layer) {
                    reselect(upper[i], layer, links, limit, list, pool, candidates);
                }
            }
        });
    }

    // How many lists name each node on layer 0.
    std::vector<std::atomic<uint32_t>> count_named() const {
        std::vector<std::atomic<uint32_t>> named(slots);
        parallel_for_ranges(0, live.size(), 256, [&](size_t lo, size_t hi) {
            std::vector<Slot> list;
            for (size_t i = lo; i != hi; ++i) {
                entries(live[i], 0, list);
                for (Slot n : list) named[n].fetch_add(1, std::memory_order_relaxed);
            }
        });
        return named;
    }

    // Puts `node` on `owner`'s layer-0 list: on a free place, else over the
    // farthest entry that kReplaceableNamed lists name, else after the last
    // entry. Returns the node given up, if any.
    Slot add_in_link(Slot owner, Slot node, std::vector<std::atomic<uint32_t>>& named) {
        NeighborList& l = in.list_to_change(owner, 0);
        ExclusiveGuard guard(l.lock);
        if (in.contains_node(l, node)) return kNoSlot;
        ++named[node];
        if (l.size < limit) {
            l.push_back(node);
            return kNoSlot;
        }
        const RowRef owner_row = in.row(owner);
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

    // Takes one name from a node that keeps at least two more; false when
    // other replacements have taken them meanwhile.
    static bool give_up_name(std::atomic<uint32_t>& named) {
        uint32_t seen = named.load(std::memory_order_relaxed);
        while (seen >= kReplaceableNamed) {
            if (named.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) return true;
        }
        return false;
    }

    using Start = HnswIndex::Entry;
    Start start() const { return in.ix.entry(); }

    // Searches at kCheckBreadth for a node's own row as a query would; `found`
    // gets the layer-0 nodes it ends at, closest first. A search given the
    // node as `stop_at` ends where it meets it, with `found` holding it alone.
    void search_own_row(Start from, Slot s, Slot stop_at, std::vector<Cand>& found) const {
        const RowRef me = in.row(s);
        std::vector<Cand> eps{{in.exact(me, in.row(from.slot)), from.slot}};
        in.descend(me, eps, from.top, 0, found, stop_at);
        if (eps.front().slot == stop_at) {
            found = eps;
            return;
        }
        in.search_layer(me, eps, kCheckBreadth, 0, found, stop_at);
    }

    // The first kLandingLinks nodes other than `node` that a search for its
    // row ended at, into `out` (kNoSlot where there are fewer).
    static void landing_of(Slot node, const std::vector<Cand>& found, Slot* out) {
        size_t taken = 0;
        for (const Cand& c : found) {
            if (taken == kLandingLinks) break;
            if (c.slot != node) out[taken++] = c.slot;
        }
        std::fill(out + taken, out + kLandingLinks, kNoSlot);
    }

    // Nodes to put on more lists, each with where a search for its own row
    // ended (all kNoSlot when that search is still to be made).
    struct Lost {
        std::vector<Slot> nodes;
        std::vector<Slot> landing;  // kLandingLinks per node

        void add(Slot node, const Slot* node_landing) {
            nodes.push_back(node);
            landing.insert(landing.end(), node_landing, node_landing + kLandingLinks);
        }
        void add_unsearched(Slot node) {
            nodes.push_back(node);
            landing.insert(landing.end(), kLandingLinks, kNoSlot);
        }
        const Slot* landing_of(size_t i) const { return landing.data() + i * kLandingLinks; }
    };

    // Nodes of `candidates` that searches for their own rows miss. Such a
    // search ran its full course, so where it ended is where the node goes.
    Lost missed(const std::vector<Slot>& candidates) const {
        std::vector<char> miss(candidates.size(), 0);
        std::vector<Slot> landing(candidates.size() * kLandingLinks);
        const Start from = start();
        parallel_for_ranges(0, candidates.size(), 64, [&](size_t lo, size_t hi) {
            std::vector<Cand> found;
            for (size_t i = lo; i != hi; ++i) {
                const Slot s = candidates[i];
                search_own_row(from, s, s, found);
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

    // Each node goes on the lists of the nodes a search for it ends at.
    // Returns the nodes, ascending, that lists gave up to make room: each has
    // lost an in-link and is checked again.
    std::vector<Slot> link_from_landing(const Lost& lost,
                                        std::vector<std::atomic<uint32_t>>& named) {
        std::vector<Slot> given_up(lost.nodes.size() * kLandingLinks, kNoSlot);
        const Start from = start();
        parallel_for_ranges(0, lost.nodes.size(), 16, [&](size_t lo, size_t hi) {
            std::vector<Cand> found;
            std::array<Slot, kLandingLinks> searched;
            for (size_t i = lo; i != hi; ++i) {
                const Slot s = lost.nodes[i];
                const Slot* landing = lost.landing_of(i);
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
        std::sort(given_up.begin(), given_up.end());
        given_up.erase(std::unique(given_up.begin(), given_up.end()), given_up.end());
        if (!given_up.empty() && given_up.back() == kNoSlot) given_up.pop_back();
        return given_up;
    }

    // Live nodes in breadth-first order over layer 0: nodes checked one after
    // the other are neighbours, so their searches find much of what they
    // read still in the caches.
    std::vector<Slot> neighbourhood_order() const {
        std::vector<char> queued(slots, 0);
        std::vector<Slot> order;
        order.reserve(live.size());
        for (Slot root : live) {
            if (queued[root]) continue;
            queued[root] = 1;
            order.push_back(root);
            for (size_t next = order.size() - 1; next < order.size(); ++next) {
                const NeighborList& l = in.list(order[next], 0);
                for (uint32_t j = 0; j < l.size; ++j) {
                    const Slot n = in.resolve(l.data[j]);
                    if (is_live(n) && !queued[n]) {
                        queued[n] = 1;
                        order.push_back(n);
                    }
                }
            }
        }
        return order;
    }

    // The nodes that searches for their own rows miss, and the nodes no list names.
    Lost lost_nodes(const std::vector<std::atomic<uint32_t>>& named) const {
        Lost lost = missed(neighbourhood_order());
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

    void upper_layers(uint64_t top) {
        for (uint32_t layer = 1; layer <= top; ++layer) reselect_layer(layer, in_links(layer));
    }

    void layer0() {
        auto named = count_named();
        Lost lost = lost_nodes(named);
        for (int round = 0; round < kLinkRounds && !lost.nodes.empty(); ++round) {
            const std::vector<Slot> given_up = link_from_landing(lost, named);
            std::vector<Slot> linked = std::move(lost.nodes), recheck;
            std::sort(linked.begin(), linked.end());
            std::set_union(linked.begin(), linked.end(), given_up.begin(), given_up.end(),
                           std::back_inserter(recheck));
            lost = missed(recheck);
        }
    }
};

void HnswIndex::refine_graph() {
    if (ids_.size() < 2) return;
    Linker in(*this);
    Refinement refinement(in);
    refinement.upper_layers(entry().top);
    refinement.layer0();
}

}  // namespace quarvo_index
