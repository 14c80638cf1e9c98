// Best-first search over one layer, and the diversity heuristic that picks a
// node's neighbours from a candidate list.
#include <algorithm>
#include <cmath>
#include <utility>

#include "graph/graph_internals.h"

namespace quarvo_index {

EncodedQuery::EncodedQuery(const HnswIndex::Internals& in, const float* floats, bool normalize) {
    const HnswIndex& ix = in.ix;
    bytes_.assign(in.row_bytes(), 0);
    const float* src = floats;
    std::vector<float> scaled;
    if (normalize && ix.dimension() != 0) {
        scaled.resize(ix.dimension());
        if (normalize_into(floats, ix.dimension(), scaled.data())) src = scaled.data();
    }
    VectorPrecision precision = ix.config().precision();
    encode_into(src, ix.dimension(), precision, bytes_.data());
    norm_ = stored_row_norm(precision, bytes_.data(), ix.dimension());
}

// A row about to be compared: the row itself (its first row_prefetch_lines)
// and its norm, which lives in an array of its own.
inline void HnswIndex::Internals::prefetch_row(Slot s) const {
    const unsigned char* p = ix.row(s);
    for (size_t i = 0; i < row_prefetch_lines(); ++i) __builtin_prefetch(p + 64 * i, 0, 3);
    __builtin_prefetch(&ix.segment(s).norms[ix.offset(s)], 0, 3);
}

// How many rows ahead of the distance being computed the batch is
// prefetched: about 24 lines in flight, so that the misses of a few rows
// overlap (neighbours' rows are scattered, so each one is a miss), however
// long a row is. Far more than the core's fill buffers hold stalls the
// prefetches themselves: with 96 lines, a tenth of a build on 100-d rows
// sat on one prefetch instruction.
inline size_t HnswIndex::Internals::rows_ahead() const {
    constexpr size_t kLinesInFlight = 24;
    return std::clamp<size_t>(kLinesInFlight / row_prefetch_lines(), 2, 32);
}

// A node entering the candidate queue is likely to be expanded soon: start
// loading its record and its neighbour list (lock word, size and first ids) so
// the expansion does not wait for memory.
inline void HnswIndex::Internals::prefetch_expansion(Slot s, uint32_t layer) const {
    __builtin_prefetch(&meta(s), 0, 3);
    if (layer == 0) {
        const auto block = reinterpret_cast<uintptr_t>(&ix.layer0(s));
        for (uintptr_t line = block & ~uintptr_t{63}; line < block + ix.l0_stride_; line += 64) {
            __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
        }
    }
}

// The live node behind a queued candidate when it has a list on `layer` to
// expand, else kNoSlot.
inline Slot HnswIndex::Internals::expandable(Slot candidate, uint32_t layer, bool redirect) const {
    const Slot cs = redirect ? resolve(candidate) : candidate;
    const size_t end = ix.slots_end_.load(std::memory_order_acquire);
    if (cs == kNoSlot || (cs & kPhantomBit) || cs >= end) return kNoSlot;
    if (!redirect && meta(cs).state.load(std::memory_order_acquire) != kLive) return kNoSlot;
    if (meta(cs).level < layer) return kNoSlot;
    return cs;
}

// Copies the ids of a node's list that the search has not met yet into
// `sc.batch`, marking them met, with no distance work while the list is held.
// The list is read without its lock when no writer comes in between. True
// when `stop_at` is among them.
[[gnu::always_inline]] inline bool HnswIndex::Internals::gather_unmet(Slot node, uint32_t layer,
                                                                      bool redirect, Slot stop_at,
                                                                      SearchScratch& sc) const {
    const NeighborList& nl = list(node, layer);
    sc.batch.clear();
    if (auto n = nl.copy_unlocked(sc.list_copy)) {
        return keep_unmet(sc.list_copy.data(), *n, redirect, stop_at, sc);
    }
    SharedGuard guard(nl.lock);
    return keep_unmet(nl.data, nl.size, redirect, stop_at, sc);
}

inline bool HnswIndex::Internals::keep_unmet(const Slot* ids, uint32_t n, bool redirect,
                                             Slot stop_at, SearchScratch& sc) const {
    if (redirect) return keep_unmet_resolved(ids, n, stop_at, sc);
    // Without branches on the marks: which ids were met is as good as random,
    // and a mispredicted branch would wait for each mark's load in turn
    // instead of letting the loads of the whole list overlap.
    sc.batch.resize(n);
    Slot* kept = sc.batch.data();
    uint32_t count = 0;
    bool met = false;
    for (uint32_t i = 0; i < n; ++i) {
        const Slot id = ids[i];
        uint16_t& mark = sc.mark_of(id);
        const bool unmet = mark != sc.epoch;
        mark = sc.epoch;
        kept[count] = id;
        count += unmet;
        met |= unmet & (id == stop_at);
    }
    sc.batch.resize(count);
    return met;
}

bool HnswIndex::Internals::keep_unmet_resolved(const Slot* ids, uint32_t n, Slot stop_at,
                                               SearchScratch& sc) const {
    bool met = false;
    for (uint32_t i = 0; i < n; ++i) {
        const Slot id = resolve(ids[i]);
        if (id == kNoSlot || !sc.visit(id)) continue;
        met = met || id == stop_at;
        sc.batch.push_back(id);
    }
    return met;
}

// ------------------------------------------------- the best-first walk and its parts

namespace {

using Internals = HnswIndex::Internals;

// Heap orders: the candidate on top of a max-heap under these comes out first.
struct ExpandedLater {
    const Internals& in;
    bool operator()(const Cand& x, const Cand& y) const { return in.better(y, x); }
};
struct KeptLonger {
    const Internals& in;
    bool operator()(const Cand& x, const Cand& y) const { return in.worse(y, x); }
};

// Candidates waiting to be expanded, closest first (equal distances: larger id first).
class CandidateHeap {
  public:
    CandidateHeap(const Internals& in, std::vector<Cand>& store) : later_{in}, heap_(store) {}
    void push(const Cand& c) {
        heap_.push_back(c);
        std::push_heap(heap_.begin(), heap_.end(), later_);
    }
    bool pop(Cand& c) {
        if (heap_.empty()) return false;
        std::pop_heap(heap_.begin(), heap_.end(), later_);
        c = heap_.back();
        heap_.pop_back();
        return true;
    }

  private:
    ExpandedLater later_;
    std::vector<Cand>& heap_;
};

// The best `capacity` candidates kept, worst on top: largest distance, then
// smaller id.
class ResultHeap {
  public:
    ResultHeap(const Internals& in, std::vector<Cand>& store, size_t capacity)
        : kept_longer_{in}, heap_(store), capacity_(capacity) {}
    // Whether a node met at this distance takes a place.
    bool takes(float d) const {
        return heap_.size() < capacity_ || (!heap_.empty() && d < heap_.front().dist);
    }
    // Whether a walk whose closest waiting candidate lies this far is done.
    bool done_at(float d) const {
        return heap_.size() >= capacity_ && !heap_.empty() && d > heap_.front().dist;
    }
    // Whether `c` would stay among the results (by distance, then id).
    bool improved_by(const Cand& c) const {
        return heap_.size() < capacity_ ||
               (!heap_.empty() && kept_longer_.in.worse(heap_.front(), c));
    }
    // Adds `c`, dropping the worst when the set is over its capacity (`c`
    // itself when it is the worst).
    void add(const Cand& c) {
        if (improved_by(c)) add_taken(c);
    }
    // Adds a candidate that takes() a place, or is improved_by.
    [[gnu::always_inline]] void add_taken(const Cand& c) {
        if (heap_.size() < capacity_) {
            heap_.push_back(c);
        } else {
            std::pop_heap(heap_.begin(), heap_.end(), kept_longer_);
            heap_.back() = c;
        }
        std::push_heap(heap_.begin(), heap_.end(), kept_longer_);
    }
    // The results, closest first (equal distances: larger id first), into `out`.
    [[gnu::always_inline]] void take_sorted(std::vector<Cand>& out) {
        // Worst first out of the heap, written from the back.
        out.resize(heap_.size());
        for (size_t i = heap_.size(); i > 0; --i) {
            std::pop_heap(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(i),
                          kept_longer_);
            out[i - 1] = heap_[i - 1];
        }
        heap_.clear();
    }

  private:
    KeptLonger kept_longer_;
    std::vector<Cand>& heap_;
    size_t capacity_;
};

// A greedy walk's frontier: the node that last became the best, until it
// is expanded. (Every node it displaced was farther than the best, so a
// heap would never expand one of them.)
class LatestBest {
  public:
    explicit LatestBest(const Cand& start) : next_(start) {}
    void push(const Cand& c) {
        next_ = c;
        waiting_ = true;
    }
    bool pop(Cand& c) {
        c = next_;
        return std::exchange(waiting_, false);
    }

  private:
    Cand next_;
    bool waiting_ = true;
};

// A greedy walk's result set: the closest node met, replaced only by a
// strictly closer one.
class SingleBest {
  public:
    explicit SingleBest(const Cand& start) : best_(start) {}
    bool takes(float d) const { return d < best_.dist; }
    bool done_at(float d) const { return d > best_.dist; }
    void add_taken(const Cand& c) { best_ = c; }
    const Cand& best() const { return best_; }

  private:
    Cand best_;
};

// Any node may be a result; a walk for a stored node's own row ends when it
// meets that node.
struct EveryNode {
    uint32_t layer;
    Slot stop_at;
    void widen(const Internals&, bool, SearchScratch&) const {}
    bool keeps(const Internals&, Slot) const { return true; }
};

// Layer 0 of a filtered search: only admitted nodes are results, and at low
// selectivity the batch is widened past the others.
struct AdmittedNodes {
    const Internals::Admission& admission;
    uint32_t layer = 0;
    Slot stop_at = kNoSlot;
    void widen(const Internals& in, bool redirect, SearchScratch& sc) const {
        if (admission.two_hops) in.widen_past_excluded(admission, redirect, sc);
    }
    // A widened batch holds admitted nodes only.
    bool keeps(const Internals& in, Slot u) const {
        return admission.two_hops || in.admitted(admission, u);
    }
};

// What a walk compares a node with its query on: the stored rows (exact
// distances, the entries' as the caller gives them) ...
struct RowDistance {
    RowRef query;
    size_t ahead(const Internals& in) const { return in.rows_ahead(); }
    void prefetch(const Internals& in, Slot s) const { in.prefetch_row(s); }
    float of(const Internals& in, Slot s) const { return in.exact(query, in.row(s)); }
    float of_entry(const Internals&, const Cand& given, Slot) const { return given.dist; }
};

// ... or the walk codes (estimates, the entries' taken again on them).
struct CodeDistance {
    const CodeQuery& query;
    size_t codes_ahead;  // as rows_ahead() for rows, of code_lines() each
    CodeDistance(const Internals& in, const CodeQuery& q)
        : query(q), codes_ahead(std::clamp<size_t>(24 / in.code_lines(), 2, 32)) {}
    size_t ahead(const Internals&) const { return codes_ahead; }
    void prefetch(const Internals& in, Slot s) const { in.prefetch_code(s); }
    float of(const Internals& in, Slot s) const {
        if (in.distance_count != nullptr) ++*in.distance_count;
        return query.distance(in.walk_code(s));
    }
    float of_entry(const Internals& in, const Cand&, Slot key) const { return of(in, key); }
};

}  // namespace

// The lines a code comparison reads: the code and the layer-0 list header
// behind it, one more when they straddle a line.
size_t HnswIndex::Internals::code_lines() const {
    return (ix.code_bytes_ + sizeof(NeighborList) + 63) / 64 + 1;
}

template <typename Distance, typename Wanted, typename Fn>
void HnswIndex::Internals::compare_each(Distance distance, const std::vector<Slot>& slots,
                                        Wanted&& wanted, Fn&& fn) const {
    const size_t n = slots.size();
    const size_t ahead = distance.ahead(*this);
    for (size_t i = 0; i < n && i < ahead; ++i) distance.prefetch(*this, slots[i]);
    for (size_t i = 0; i < n; ++i) {
        if (i + ahead < n) distance.prefetch(*this, slots[i + ahead]);
        const Slot u = slots[i];
        if (wanted(u)) fn(u, distance.of(*this, u));
    }
}

template <typename Distance, typename Frontier, typename Results, typename Policy>
bool HnswIndex::Internals::best_first(Distance distance, Frontier& frontier, Results& results,
                                      const Policy& policy, bool redirect,
                                      SearchScratch& sc) const {
    Cand c;
    while (frontier.pop(c)) {
        if (results.done_at(c.dist)) break;
        const Slot cs = expandable(c.slot, policy.layer, redirect);
        if (cs == kNoSlot) continue;
        if (gather_unmet(cs, policy.layer, redirect, policy.stop_at, sc)) return true;
        policy.widen(*this, redirect, sc);
        compare_each(
            distance, sc.batch, [](Slot) { return true; },
            [&](Slot u, float d) {
                if (!results.takes(d)) return;
                prefetch_expansion(u, policy.layer);
                frontier.push({d, u});
                if (policy.keeps(*this, u)) results.add_taken({d, u});
            });
    }
    return false;
}

// ------------------------------------------------- the layer searches

void HnswIndex::Internals::search_layer(RowRef query, const std::vector<Cand>& entries, size_t ef,
                                        uint32_t layer, std::vector<Cand>& out,
                                        Slot stop_at) const {
    if (ef == 1 && entries.size() == 1) {
        out.assign(1, walk_layer(query, entries.front(), layer, stop_at));
        return;
    }
    search_layer_on(RowDistance{query}, entries, ef, layer, out, stop_at);
}

void HnswIndex::Internals::search_layer_codes(const CodeQuery& query,
                                              const std::vector<Cand>& entries, size_t ef,
                                              uint32_t layer, std::vector<Cand>& out) const {
    search_layer_on(CodeDistance(*this, query), entries, ef, layer, out, kNoSlot);
}

void HnswIndex::Internals::search_layer_reranked(RowRef query, const std::vector<Cand>& entries,
                                                 size_t ef, std::vector<Cand>& out) const {
    search_layer_codes(CodeQuery(*this, query), entries, ef, 0, out);
    const size_t n = out.size(), ahead = rows_ahead();
    for (size_t i = 0; i < n && i < ahead; ++i) prefetch_row(out[i].slot);
    for (size_t i = 0; i < n; ++i) {
        if (i + ahead < n) prefetch_row(out[i + ahead].slot);
        out[i].dist = exact(query, row(out[i].slot));
    }
    sort_results(out);
}

template <typename Distance>
void HnswIndex::Internals::search_layer_on(Distance distance, const std::vector<Cand>& entries,
                                           size_t ef, uint32_t layer, std::vector<Cand>& out,
                                           Slot stop_at) const {
    SearchScratch& sc = fresh_scratch();
    CandidateHeap frontier(*this, sc.candidates);
    ResultHeap results(*this, sc.results, ef);
    const bool redirect = redirects();
    for (const Cand& given : entries) {
        const Slot key = redirect ? resolve(given.slot) : given.slot;
        Cand e = given;
        if (key != kNoSlot && !(key & kPhantomBit)) {
            sc.visit(key);
            e.dist = distance.of_entry(*this, given, key);
        }
        frontier.push(e);
        results.add(e);
    }
    if (best_first(distance, frontier, results, EveryNode{layer, stop_at}, redirect, sc)) {
        out.assign(1, {distance.of(*this, stop_at), stop_at});
        sc.results.clear();
    } else {
        results.take_sorted(out);
    }
    sc.candidates.clear();
}

// A code about to be compared, with the layer-0 list behind it.
inline void HnswIndex::Internals::prefetch_code(Slot s) const {
    const auto first = reinterpret_cast<uintptr_t>(ix.walk_code(s)) & ~uintptr_t{63};
    const auto end = reinterpret_cast<uintptr_t>(&ix.layer0(s)) + sizeof(NeighborList);
    for (uintptr_t line = first; line < end; line += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
    }
}

// The layer search at breadth 1 from one entry, without its queues: the
// result set holds the one closest node met, and the next node expanded is
// always that one (every node queued after it was closer, every node queued
// before it farther). So the walk expands the closest node met until an
// expansion meets none closer.
template <typename Distance>
Cand HnswIndex::Internals::walk_layer_on(Distance distance, Cand start, uint32_t layer,
                                         Slot stop_at, bool fresh) const {
    SearchScratch& sc = fresh ? fresh_scratch() : current_scratch();
    const bool redirect = redirects();
    const Slot key = redirect ? resolve(start.slot) : start.slot;
    if (key != kNoSlot && !(key & kPhantomBit)) {
        sc.visit(key);
        start.dist = distance.of_entry(*this, start, key);
    }
    LatestBest frontier(start);
    SingleBest results(start);
    if (best_first(distance, frontier, results, EveryNode{layer, stop_at}, redirect, sc)) {
        return {distance.of(*this, stop_at), stop_at};
    }
    return results.best();
}

Cand HnswIndex::Internals::walk_layer(RowRef query, Cand start, uint32_t layer, Slot stop_at,
                                      bool fresh) const {
    return walk_layer_on(RowDistance{query}, start, layer, stop_at, fresh);
}

template <typename Distance>
void HnswIndex::Internals::descend_on(Distance distance, std::vector<Cand>& eps, uint64_t top,
                                      uint64_t floor, std::vector<Cand>& scratch,
                                      Slot stop_at) const {
    // Walking down from one node, the walks share their visited marks: a node
    // compared on a higher layer was no closer than that walk's best, and the
    // best only gets closer, so no lower walk would move to it either.
    bool fresh = true;
    for (uint64_t l = top; l > floor && eps.front().slot != stop_at; --l) {
        const auto layer = static_cast<uint32_t>(l);
        if (eps.size() == 1) {
            eps.front() = walk_layer_on(distance, eps.front(), layer, stop_at, fresh);
            fresh = false;
            continue;
        }
        search_layer_on(distance, eps, 1, layer, scratch, stop_at);
        eps.swap(scratch);
        fresh = true;
    }
}

void HnswIndex::Internals::descend(RowRef query, std::vector<Cand>& eps, uint64_t top,
                                   uint64_t floor, std::vector<Cand>& scratch, Slot stop_at) const {
    descend_on(RowDistance{query}, eps, top, floor, scratch, stop_at);
}

void HnswIndex::Internals::descend(const CodeQuery& query, std::vector<Cand>& eps, uint64_t top,
                                   uint64_t floor, std::vector<Cand>& scratch) const {
    descend_on(CodeDistance(*this, query), eps, top, floor, scratch, kNoSlot);
}

void HnswIndex::Internals::select_neighbors(std::vector<Cand>& candidates, size_t m,
                                            std::vector<Slot>& out,
                                            std::vector<float>* distances) const {
    out.clear();
    if (distances != nullptr) distances->clear();
    if (m == 0) return;
    auto take = [&](const Cand& c) {
        out.push_back(c.slot);
        if (distances != nullptr) distances->push_back(c.dist);
    };
    if (candidates.size() <= m) {
        for (const Cand& c : candidates) take(c);
        return;
    }
    // Layer-search results arrive sorted already; a stable sort would leave them
    // as they are, so skip it (and its buffer) then.
    auto closer = [](const Cand& a, const Cand& b) { return a.dist < b.dist; };
    if (!std::is_sorted(candidates.begin(), candidates.end(), closer)) {
        std::stable_sort(candidates.begin(), candidates.end(), closer);
    }
    if (candidates.size() > 5 * m) candidates.resize(5 * m);
    thread_local std::vector<Cand> selected;
    selected.clear();
    // The shortcut below bounds a distance by the triangle inequality; negative
    // distances (dot product) would make it skip every test.
    const bool bounded = ix.config_.metric != DistanceMetric::DotProduct;
    for (const Cand& c : candidates) {
        Slot cs = resolve(c.slot);
        bool keep = true;
        if (cs != kNoSlot) {
            RowRef cr = row(cs);
            for (const Cand& s : selected) {
                if (bounded && c.dist <= std::fabs(c.dist - s.dist)) continue;
                Slot ss = resolve(s.slot);
                if (ss == kNoSlot) continue;
                if (exact(cr, row(ss)) < c.dist) {
                    keep = false;
                    break;
                }
            }
        }
        if (keep) {
            selected.push_back(c);
            if (selected.size() >= m) break;
        }
    }
    for (const Cand& s : selected) take(s);
}

// ------------------------------------------------- filtered search: the walk and the scan

void HnswIndex::Internals::search_layer_admitted(RowRef query, const std::vector<Cand>& entries,
                                                 size_t ef, const Admission& admission,
                                                 std::vector<Cand>& out) const {
    SearchScratch& sc = fresh_scratch();
    CandidateHeap frontier(*this, sc.candidates);
    ResultHeap results(*this, sc.results, ef);
    const bool redirect = redirects();
    for (const Cand& e : entries) {
        const Slot key = redirect ? resolve(e.slot) : e.slot;
        if (key == kNoSlot || (key & kPhantomBit)) continue;
        sc.visit(key);
        frontier.push({e.dist, key});
        if (admitted(admission, key)) results.add({e.dist, key});
    }
    best_first(RowDistance{query}, frontier, results, AdmittedNodes{admission}, redirect, sc);
    results.take_sorted(out);
    sc.candidates.clear();
}

void HnswIndex::Internals::widen_past_excluded(const Admission& admission, bool redirect,
                                               SearchScratch& sc) const {
    thread_local std::vector<Slot> widened;
    widened.clear();
    for (const Slot u : sc.batch) {
        if (!admitted(admission, u)) prefetch_expansion(u, 0);
    }
    for (const Slot u : sc.batch) {
        if (admitted(admission, u)) {
            widened.push_back(u);
            continue;
        }
        const Slot us = expandable(u, 0, redirect);
        if (us == kNoSlot) continue;
        const NeighborList& nl = list(us, 0);
        std::optional<uint32_t> n = nl.copy_unlocked(sc.list_copy);
        if (!n) {
            SharedGuard guard(nl.lock);
            n = nl.size;
            if (sc.list_copy.size() < *n) sc.list_copy.resize(*n);
            std::copy(nl.data, nl.data + *n, sc.list_copy.begin());
        }
        for (uint32_t j = 0; j < *n; ++j) {
            const Slot w = redirect ? resolve(sc.list_copy[j]) : sc.list_copy[j];
            if (w == kNoSlot || !admitted(admission, w) || !sc.visit(w)) continue;
            widened.push_back(w);
        }
    }
    sc.batch.swap(widened);
}

void HnswIndex::Internals::scan_admitted(RowRef query, const SlotFilter& filter, size_t k,
                                         std::vector<Cand>& out) const {
    out.clear();
    ResultHeap results(*this, out, k);
    compare_each(
        RowDistance{query}, filter.slots,
        [this](Slot s) { return resolve(s) == s && !ix.is_removed(s); },
        [&](Slot s, float d) {
            results.add({d, s});
        });
    sort_results(out);
}

}  // namespace quarvo_index
