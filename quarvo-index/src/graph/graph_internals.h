#pragma once
// The graph algorithms' shared machinery: distances on stored rows, candidate
// ordering, and the per-thread search scratch space.
#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "graph/hnsw_index.h"
#include "kernels/row_codes.h"
#include "kernels/simd_distance.h"

namespace quarvo_index {

struct Cand {
    float dist;
    Slot slot;
};

// A query (or any vector from outside) encoded like a stored row, seen as
// one (a RowRef, kernels/vector_quantized.h).
class EncodedQuery {
  public:
    EncodedQuery(const HnswIndex::Internals& in, const float* floats, bool normalize);
    RowRef ref() const { return {bytes_.data(), norm_}; }

  private:
    std::vector<unsigned char> bytes_;
    float norm_ = 0.0f;
};

// A row prepared for comparisons with the walk codes of an index (only the
// codes rounded): integer weights, so that each comparison is one integer
// pass over a code (kernels/row_codes.h).
class CodeQuery {
  public:
    CodeQuery(const HnswIndex::Internals& in, RowRef query);
    float distance(const unsigned char* code) const {
        float row_term;
        std::memcpy(&row_term, code + term_offset_, sizeof row_term);
        const float sum = scale_ * static_cast<float>(weighted_sum_(weights_.data(), code, n_));
        if (metric_ == DistanceMetric::Euclidean) {
            // Rounding may take a tiny distance below 0.
            const float squared = std::max(0.0f, offset_ + row_term + sum);
            return metric::from_reduction(metric_, squared, norm_, 0.0f, cosine_form_);
        }
        return metric::from_reduction(metric_, offset_ + sum, norm_, row_term, cosine_form_);
    }

  private:
    int32_t (*weighted_sum_)(const int16_t*, const uint8_t*, size_t);
    std::vector<int16_t> weights_;
    float scale_ = 0.0f;   // what one unit of the integer sum is worth
    float offset_ = 0.0f;  // ||r||^2, or sum_d q_d low_d
    size_t n_;
    size_t term_offset_;
    float norm_;
    DistanceMetric metric_;
    metric::CosineForm cosine_form_;
};

// One thread's scratch space for the searches of one index, reused from one
// search to the next: the visited marks (an epoch per slot) and the queues.
struct alignas(64) SearchScratch {  // on cache lines of its own: its queues change at every step
    std::vector<uint16_t> visited;
    uint16_t epoch = 0;
    std::vector<Cand> candidates;
    std::vector<Cand> results;
    std::vector<Slot> list_copy;  // a list read without its lock
    std::vector<Slot> batch;

    void begin(size_t slots) {
        if (visited.size() < slots) visited.resize(slots + slots / 4 + 1024, 0);
        if (++epoch == 0) {
            std::fill(visited.begin(), visited.end(), 0);
            epoch = 1;
        }
        candidates.clear();
        results.clear();
    }
    // Marks a slot; true when it was not marked before in this search.
    bool visit(Slot s) {
        uint16_t& mark = mark_of(s);
        if (mark == epoch) return false;
        mark = epoch;
        return true;
    }
    // A slot's mark (epoch when it was met in this search).
    uint16_t& mark_of(Slot s) {
        if (s >= visited.size()) visited.resize(size_t{s} + s / 4 + 1024, 0);
        return visited[s];
    }
};

// An index's scratch spaces, one per thread that searched it: a thread that
// goes from one index to another (the shards of a set) and back finds its
// visited marks as it left them, instead of clearing them at each switch.
// They live on the ordinary heap rather than in TBB's allocator, so that a
// leak checker follows them to the queues they own.
struct HnswIndex::ScratchSpaces {
    tbb::enumerable_thread_specific<SearchScratch, std::allocator<SearchScratch>> per_thread;
};

struct HnswIndex::Internals {
    using Index = HnswIndex;
    const HnswIndex& ix;
    // The reduction of the index's metric over two stored rows, fetched once
    // per operation, and how the metric's formula finishes it.
    float (*const reduce)(const void*, const void*, size_t);
    const DistanceMetric metric;
    const metric::CosineForm cosine_form;
    explicit Internals(const HnswIndex& index)
        : ix(index),
          reduce(metric::reduction_of(index.config_.metric) == metric::Reduction::SquaredDifference
                     ? active_row_kernels(index.precision_).l2_squared
                     : active_row_kernels(index.precision_).dot),
          metric(index.config_.metric),
          cosine_form(index.precision_ == VectorPrecision::Float32 &&
                              is_fast_length(index.dimension_)
                          ? metric::CosineForm::FastLength
                          : metric::CosineForm::General) {}

    // ---- storage access ----
    const NodeMeta& meta(Slot s) const { return ix.meta(s); }
    const NeighborList& list(Slot s, uint32_t layer) const { return ix.list(s, layer); }
    RowRef row(Slot s) const { return {ix.row(s), ix.row_norm(s)}; }
    const unsigned char* walk_code(Slot s) const { return ix.walk_code(s); }
    Slot resolve(Slot s) const { return ix.resolve(s); }
    VectorId id(Slot s) const { return ix.slot_id(s); }
    bool redirects() const { return ix.has_redirects_.load(std::memory_order_acquire); }
    size_t row_bytes() const { return ix.row_bytes_; }
    // The calling thread's scratch space for this index, ready for a search.
    SearchScratch& fresh_scratch() const {
        SearchScratch& sc = ix.scratch_->per_thread.local();
        sc.begin(ix.slots_end_.load(std::memory_order_acquire));
        return sc;
    }
    SearchScratch& current_scratch() const { return ix.scratch_->per_thread.local(); }

    // ---- distances ----
    // Where to count the distances computed through this object, when a test
    // or benchmark asks what a search costs (null: not counted). The bulk
    // builder's threads share one object, so nothing here is written per
    // distance unless asked.
    uint64_t* distance_count = nullptr;
    // The exact distance between two stored-layout vectors: one reduction on
    // the rows in place and the metric's formula, inline (a call and its
    // dispatch would cost as much as a 128-float dot product).
    float exact(RowRef a, RowRef b) const {
        if (distance_count != nullptr) ++*distance_count;
        return metric::from_reduction(metric, reduce(a.data, b.data, ix.dimension_), a.norm, b.norm,
                                      cosine_form);
    }

    // ---- candidate ordering ----
    static bool same(float a, float b) { return !(a < b) && !(a > b); }
    // a comes out of the candidate queue before b.
    bool better(const Cand& a, const Cand& b) const {
        if (a.dist < b.dist) return true;
        if (a.dist > b.dist) return false;
        return id(a.slot) > id(b.slot);
    }
    // a leaves a full result set before b.
    bool worse(const Cand& a, const Cand& b) const {
        if (a.dist > b.dist) return true;
        if (a.dist < b.dist) return false;
        return id(a.slot) < id(b.slot);
    }
    void sort_results(std::vector<Cand>& v) const {
        std::sort(v.begin(), v.end(),
                  [this](const Cand& a, const Cand& b) { return better(a, b); });
    }

    // ---- graph building blocks (slot based) ----
    void prefetch_expansion(Slot s, uint32_t layer) const;
    void prefetch_row(Slot s) const;
    // The lines of a row prefetched: all of it for the common sizes (128
    // floats are 8 lines); the hardware prefetcher follows longer rows once
    // their first kilobyte streams in.
    size_t row_prefetch_lines() const { return std::min<size_t>((ix.row_bytes_ + 63) / 64, 16); }
    size_t rows_ahead() const;
    // Best-first search of one layer at breadth `ef`; `out` gets the closest
    // nodes found, closest first. A search for a stored node's own row may
    // name that node as `stop_at`: once met, nothing can come before it, so
    // the search ends there with `out` holding it alone.
    void search_layer(RowRef query, const std::vector<Cand>& entries, size_t ef, uint32_t layer,
                      std::vector<Cand>& out, Slot stop_at = kNoSlot) const;
    // search_layer on the walk codes (the entries' distances are taken again
    // on them): the results' distances are the codes' estimates.
    void search_layer_codes(const CodeQuery& query, const std::vector<Cand>& entries, size_t ef,
                            uint32_t layer, std::vector<Cand>& out) const;
    // Layer 0 searched on the walk codes at breadth `ef`, and the nodes found
    // then measured on their rows: `out` closest first by exact distance.
    void search_layer_reranked(RowRef query, const std::vector<Cand>& entries, size_t ef,
                               std::vector<Cand>& out) const;
    void prefetch_code(Slot s) const;
    size_t code_lines() const;
    // search_layer (without its hand-over to walk_layer) on the distances of
    // `distance`: the rows' (RowDistance) or the walk codes' (CodeDistance).
    template <typename Distance>
    void search_layer_on(Distance distance, const std::vector<Cand>& entries, size_t ef,
                         uint32_t layer, std::vector<Cand>& out, Slot stop_at) const;
    // search_layer at breadth 1 from one entry (which hands such searches
    // over): a greedy walk that moves only to strictly closer nodes. A walk
    // that goes on from the one on the layer above (`fresh` false) skips the
    // nodes that walk compared already.
    Cand walk_layer(RowRef query, Cand start, uint32_t layer, Slot stop_at,
                    bool fresh = true) const;
    // The best-first walk every layer search runs: it expands the closest
    // waiting candidate until none is left or the closest is farther than the
    // worst result of a full result set, and compares each node it meets for
    // the first time once. `Frontier` holds the waiting candidates and
    // `Results` the results (heaps; for a greedy walk, the one best node);
    // `Policy` gives the layer, what may enter the results, how a neighbour
    // batch is widened, and the node that ends the walk at once (true when
    // the walk met it). `Distance` compares a node with the query (on its row
    // or its walk code) and prefetches what that reads.
    template <typename Distance, typename Frontier, typename Results, typename Policy>
    bool best_first(Distance distance, Frontier& frontier, Results& results, const Policy& policy,
                    bool redirect, SearchScratch& sc) const;
    // Calls fn(slot, distance to the query) for each of `slots` that
    // `wanted` accepts, in order, with what `distance` reads for the ones
    // ahead prefetched.
    template <typename Distance, typename Wanted, typename Fn>
    void compare_each(Distance distance, const std::vector<Slot>& slots, Wanted&& wanted,
                      Fn&& fn) const;
    Slot expandable(Slot candidate, uint32_t layer, bool redirect) const;
    bool gather_unmet(Slot node, uint32_t layer, bool redirect, Slot stop_at,
                      SearchScratch& sc) const;
    bool keep_unmet_resolved(const Slot* ids, uint32_t n, Slot stop_at, SearchScratch& sc) const;
    bool keep_unmet(const Slot* ids, uint32_t n, bool redirect, Slot stop_at,
                    SearchScratch& sc) const;
    // The greedy walk down the upper layers: from layer `top` down to the
    // layer above `floor`, `eps` becomes the closest node found on each layer
    // in turn (`scratch` is reused). It stops early once it holds `stop_at`.
    void descend(RowRef query, std::vector<Cand>& eps, uint64_t top, uint64_t floor,
                 std::vector<Cand>& scratch, Slot stop_at = kNoSlot) const;
    // The same walk on the walk codes: `eps` ends with the codes' estimates.
    void descend(const CodeQuery& query, std::vector<Cand>& eps, uint64_t top, uint64_t floor,
                 std::vector<Cand>& scratch) const;
    template <typename Distance>
    void descend_on(Distance distance, std::vector<Cand>& eps, uint64_t top, uint64_t floor,
                    std::vector<Cand>& scratch, Slot stop_at) const;
    template <typename Distance>
    Cand walk_layer_on(Distance distance, Cand start, uint32_t layer, Slot stop_at,
                       bool fresh) const;
    // ---- filtered search (filtered_search.cpp, the walk in layer_search.cpp) ----
    // Which nodes a filtered search may return: those of `filter` (every node
    // when null) that are not removed. A walk at low selectivity computes
    // distances to admitted nodes only, reaching them through the others
    // (`two_hops`); otherwise it compares every node it meets.
    struct Admission {
        const SlotFilter* filter = nullptr;
        bool two_hops = false;
    };
    bool admitted(const Admission& admission, Slot s) const {
        return (admission.filter == nullptr || admission.filter->admits(s)) && !ix.is_removed(s);
    }
    // search_layer on layer 0 whose result set holds admitted nodes only.
    void search_layer_admitted(RowRef query, const std::vector<Cand>& entries, size_t ef,
                               const Admission& admission, std::vector<Cand>& out) const;
    // The admitted nodes of the list neighbours in `sc.batch`, and of the
    // lists of those that are not admitted, in place of the batch.
    void widen_past_excluded(const Admission& admission, bool redirect, SearchScratch& sc) const;
    // The k admitted nodes of `filter` closest to the query, by comparing each.
    void scan_admitted(RowRef query, const SlotFilter& filter, size_t k,
                       std::vector<Cand>& out) const;
    // `distances`, when given, gets the distances of the nodes selected.
    void select_neighbors(std::vector<Cand>& candidates, size_t m, std::vector<Slot>& out,
                          std::vector<float>* distances = nullptr) const;
    bool contains_node(const NeighborList& l, Slot node) const;
    // The farthest entry of a list under `distance` (called with each entry's
    // live slot; entries without a node are skipped; the first of equal
    // maxima): its distance, starting from negative infinity, and position,
    // starting at 0.
    template <typename Distance>
    std::pair<float, uint32_t> farthest_entry(const NeighborList& l, Distance&& distance) const {
        float worst = -std::numeric_limits<float>::infinity();
        uint32_t worst_pos = 0;
        for (uint32_t i = 0; i < l.size; ++i) {
            const Slot n = resolve(l.data[i]);
            if (n == kNoSlot) continue;
            const float d = distance(n);
            if (d > worst) {
                worst = d;
                worst_pos = i;
            }
        }
        return {worst, worst_pos};
    }
    size_t ef_for_count(size_t count, uint64_t cap) const;
    // The first k of a search's nodes, closest first, as the search returns them.
    std::vector<SearchCandidate> answer(const std::vector<Cand>& found, uint64_t k) const;
};

// The graph algorithms that change neighbour lists, on an index the caller
// may change.
struct HnswIndex::Linker : HnswIndex::Internals {
    HnswIndex& graph;
    explicit Linker(HnswIndex& index) : Internals(index), graph(index) {}

    NeighborList& list_to_change(Slot s, uint32_t layer) { return graph.list(s, layer); }

    // Replaces a node's list on a layer by `selection`; `distances`, when
    // given, are the node's distances to them (kept on layer 0 for evictions).
    void write_list(Slot s, uint32_t layer, const std::vector<Slot>& selection,
                    const std::vector<float>* distances = nullptr);
    // Reverse edges: the target lists the new node if there is room (on
    // layer 0, possibly over its farthest entry); true when it does.
    // `known_distance`: the distance between the two nodes, if the caller has
    // measured it (NaN otherwise).
    static constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();
    bool add_connection_safe(Slot target, Slot new_slot, RowRef new_row, uint32_t layer,
                             size_t limit, float known_distance = kUnknown);
    bool try_replace_worst_neighbor(NeighborList& l, Slot owner, Slot new_slot, RowRef new_row,
                                    float known_distance = kUnknown);
    // Under the list's exclusive lock: the distances kept for the owner's
    // layer-0 list as it is now, or null; and keeping them (the list's
    // current entries, in order).
    float* known_list_distances(Slot owner, const NeighborList& l);
    void remember_list_distances(Slot owner, const NeighborList& l, const float* distances);
    // Appends the new node to a list under its exclusive lock, keeping its
    // distances up to date where they are known.
    void append(NeighborList& l, Slot owner, uint32_t layer, Slot new_slot, float known_distance);
    // The target lists the new node on layer 0, past its limit if need be.
    void force_add_reverse_edge(Slot new_slot, Slot target, RowRef new_row);
    // Layer-0 reachability: when none of the node's neighbours (read from the
    // live node `self`) lists `node`, the first of them is made to. Returns
    // false when the node has no layer-0 neighbours at all.
    bool repair_reachability(Slot self, Slot node);
    // Puts `neighbour` on the layer-0 list of `self` if that list is empty.
    void link_if_alone(Slot self, Slot neighbour);

    // Single insertion: links a published node from the entry the graph had
    // before it, and makes sure some neighbour reaches it on layer 0.
    void link_inserted(Slot slot, Entry before);
    // Where linking a published node starts: `eps` gets the entry
    // candidates, on layer `top`; the node's lists are written from
    // `first_layer` down. Nothing when there is nothing to link to.
    struct LinkStart {
        uint64_t top;
        uint32_t first_layer;
    };
    std::optional<LinkStart> linking_start(Entry before, Slot slot, std::vector<Cand>& eps) const;
    // The old entry's neighbours on its highest layer that has any (live, of
    // another id) into `eps`; returns that layer.
    uint64_t neighbours_of_replaced(Entry before, RowRef me, std::vector<Cand>& eps) const;
    // The layers from `from_layer` down to 0: each gets its selection of the
    // layer's search results, and reverse edges. `eps` holds the entry
    // candidates and ends as the layer-0 results.
    void link_layers(Slot slot, std::vector<Cand>& eps, uint32_t from_layer);
    // Adds to `pool` what the node lists on `layer` before its list is
    // written: for a node that replaced another, the links it took over, so
    // that the ones to far parts of the graph can survive the selection.
    void add_listed(Slot slot, uint32_t layer, std::vector<Cand>& pool) const;
    void ensure_reachable(Slot slot, const std::vector<Cand>& layer0_found);

    struct LinkTimes {
        uint64_t search_ns = 0, select_ns = 0, link_ns = 0;
    };
    // The bulk builder's linking of one node (its chunk's nodes linked at once).
    void connect_node_fast(Slot node, Entry from, bool timed, LinkTimes& times);
    void costliest_first(Slot first, size_t count, std::vector<Slot>& order) const;
};

}  // namespace quarvo_index
