#pragma once
// Graph refinement after a build: the maintenance insertion leaves for later.
//
// Insertion refuses reverse edges on full upper-layer lists and fills a full
// layer-0 list by evicting its farthest entry. So a region built late (one
// cluster of an ordered input, say) can hang off the rest by edges that lead
// out of it but not in, and a node can lose most or all of its in-links:
// searches then rarely reach it. The pass
// - re-selects every upper-layer list from its entries and the nodes that
//   list its owner, with the diversity heuristic, so that routes into late
//   regions exist where the descent starts, and keeps only the few most
//   diverse of them (kDescentLinks): a search walks the upper layers greedily,
//   comparing every entry of each list it passes;
// - searches for every node's stored row as a query would (a search that
//   meets the node stops there, so a check costs a fraction of a query), and
//   puts each node missed, and each node no list names, on the lists of the
//   nodes those searches end at. A full list gives up its farthest entry that
//   other lists name as well, so no node loses its last in-link.
//
// It runs with no insertion in flight (after the last batch of a build).
#include <atomic>
#include <span>
#include <vector>

#include "graph/graph_internals.h"

namespace quarvo_index {

struct HnswIndex::Refinement {
    // The breadth of the checking searches: well below a query's usual breadth,
    // so a node they find, queries find too.
    static constexpr size_t kCheckBreadth = 16;
    // The nodes a missed node is put on the lists of, and the rounds of doing so.
    static constexpr size_t kLandingLinks = 2;
    static constexpr int kLinkRounds = 3;
    // An entry may give way to a missed node when at least this many lists name it.
    static constexpr uint32_t kReplaceableNamed = 3;
    // The entries an upper-layer list keeps. With a level drawn up with
    // probability 0.36, each layer holds about a third of the nodes of the
    // one below, so the greedy walk of a search moves only a step or two on
    // each of a dozen layers: what it costs is the lists it compares. Six
    // diverse entries lead it as close as sixteen do: the layer-0 part of a
    // search costs the same, the descent about half (100- to 128-dimensional
    // real sets; 60-90 distances fewer per query from 96 to 960 dimensions).
    static constexpr size_t kDescentLinks = 6;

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
    void entries(Slot s, uint32_t layer, std::vector<Slot>& out) const;

    // Who lists each node: node n's in-links are sources[offsets[n] .. offsets[n + 1]).
    struct InLinks {
        std::vector<size_t> offsets;
        std::vector<Slot> sources;
        std::span<const Slot> of(Slot n) const {
            return {sources.data() + offsets[n], offsets[n + 1] - offsets[n]};
        }
    };

    // ---- Upper layers (refinement_upper_layers.cpp) ----
    // The lists of one upper layer as entries() gives them, read once and in
    // parallel: nodes[i] names named[offsets[i] .. offsets[i] + counts[i]).
    struct LayerLists {
        std::vector<Slot> nodes;  // the nodes with a list on the layer, ascending
        std::vector<size_t> offsets;
        std::vector<uint32_t> counts;
        std::vector<Slot> named;
        std::span<const Slot> of(size_t i) const { return {named.data() + offsets[i], counts[i]}; }
    };
    LayerLists lists_of(uint32_t layer, std::vector<Slot> nodes) const;
    InLinks in_links(const LayerLists& lists) const;

    // Re-selects a node's list from its entries and its in-links with the
    // diversity heuristic, at most `limit` of them. Writing it at once is
    // safe: no other node's selection reads this list.
    void reselect(Slot s, uint32_t layer, std::span<const Slot> entries, const InLinks& links,
                  size_t limit, std::vector<Slot>& list, std::vector<Cand>& pool);

    void reselect_layer(uint32_t layer, const LayerLists& lists, const InLinks& links);

    // ---- Layer 0 (refinement_layer0.cpp) ----
    // How many lists name each node on layer 0.
    std::vector<std::atomic<uint32_t>> count_named() const;

    // Puts `node` on `owner`'s layer-0 list: on a free place, else over the
    // farthest entry that kReplaceableNamed lists name, else after the last
    // entry. Returns the node given up, if any.
    Slot add_in_link(Slot owner, Slot node, std::vector<std::atomic<uint32_t>>& named);

    // Takes one name from a node that keeps at least two more; false when
    // other replacements have taken them meanwhile.
    static bool give_up_name(std::atomic<uint32_t>& named);

    using Start = HnswIndex::Entry;
    Start start() const { return in.ix.entry(); }

    // Searches at kCheckBreadth for a node's own row as a query would; `found`
    // gets the layer-0 nodes it ends at, closest first. A search given the
    // node as `stop_at` ends where it meets it, with `found` holding it alone.
    void search_own_row(Start from, Slot s, Slot stop_at, std::vector<Cand>& found) const;
    // Its two parts: the descent over the upper layers, which ends at the
    // layer-0 entry of the search (or at `stop_at`, met on the way), and the
    // search of layer 0 from there.
    Cand descent_end(Start from, Slot s, Slot stop_at) const;
    void search_layer0_from(Cand entry, Slot s, Slot stop_at, std::vector<Cand>& found) const;

    // Where the descent of each node's check ended (slot kNoSlot: not made
    // yet). The descent reads the upper layers alone, and relinking changes
    // layer 0 only: a check made again descends the same way, so it starts
    // from here.
    std::vector<Cand> descent_ends;

    // The first kLandingLinks nodes other than `node` that a search for its
    // row ended at, into `out` (kNoSlot where there are fewer).
    static void landing_of(Slot node, const std::vector<Cand>& found, Slot* out);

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

    // Nodes of `candidates` that searches for their own rows miss (from the
    // descent_ends, made first where missing). Such a search ran its full
    // course, so where it ended is where the node goes.
    Lost missed(const std::vector<Slot>& candidates);

    // Each node goes on the lists of the nodes a search for it ends at.
    // Returns the nodes, ascending, that lists gave up to make room: each has
    // lost an in-link and is checked again.
    std::vector<Slot> link_from_landing(const Lost& lost,
                                        std::vector<std::atomic<uint32_t>>& named);

    // Makes the descent of every live node's check, in slot order, and returns
    // the live nodes grouped by the layer-0 entry their descents ended at:
    // searches from one entry read much the same rows and lists, so checked
    // one after the other they find most of them still in the caches. (Made
    // in one pass, the descents keep the upper layers in the caches too.)
    std::vector<Slot> by_descent_end();

    // The nodes that searches for their own rows miss, and the nodes no list names.
    Lost lost_nodes(const std::vector<std::atomic<uint32_t>>& named);

    // The two parts of the pass, in this order.
    void upper_layers(uint64_t top);  // refinement_upper_layers.cpp
    void layer0();                    // refinement_layer0.cpp
};

}  // namespace quarvo_index
