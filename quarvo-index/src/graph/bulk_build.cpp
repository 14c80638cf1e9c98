// Batch insertion: seed a young index one vector at a time, then the
// three-phase parallel bulk build (encode, publish, link in chunks of 32).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/metrics.h"
#include "graph/graph_internals.h"
#include "runtime/parallel_for.h"
#include "runtime/profiling.h"

namespace quarvo_index {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 32;

// The most neighbours taken from `pool` candidates. A pool no longer than the
// list's limit would be taken whole, without the diversity rule: at a breadth
// of 2·M or less every layer-0 list would fill at once with near neighbours of
// each other, and each reverse edge then evicts from a full list (a distance to
// every entry). One less than the pool keeps the rule for short pools too; it
// stops at the limit long before that.
size_t diverse_limit(size_t pool, size_t limit) {
    return pool > 1 && pool <= limit ? pool - 1 : limit;
}

}  // namespace

// The `count` slots from `first` into `order`, highest level first (a
// node's linking costs about one layer search per level it lives on).
void HnswIndex::Linker::costliest_first(Slot first, size_t count, std::vector<Slot>& order) const {
    order.resize(count);
    for (size_t i = 0; i < count; ++i) order[i] = first + static_cast<Slot>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](Slot a, Slot b) { return meta(a).level > meta(b).level; });
}

void HnswIndex::Linker::connect_node_fast(Slot node, Entry from, bool timed, LinkTimes& times) {
    std::vector<Cand> cands;
    const auto link_start = linking_start(from, node, cands);
    if (!link_start) return;
    Clock::time_point t0;
    auto start = [&] {
        if (timed) t0 = Clock::now();
    };
    auto stop = [&](uint64_t& sum) {
        if (timed) sum += quarvo::elapsed_ns(t0, Clock::now());
    };

    const uint32_t level = link_start->first_layer;
    RowRef me = row(node);
    std::vector<Cand> w;
    start();
    std::optional<CodeQuery> coded;
    if (ix.codes_ready()) coded.emplace(*this, me);
    if (coded) {
        descend(*coded, cands, link_start->top, meta(node).level, w);
    } else {
        descend(me, cands, link_start->top, meta(node).level, w);
    }
    const size_t ef =
        ef_for_count(ix.ids_.size(), std::min(ix.config_.ef_construction, ix.max_build_ef()));
    auto search = [&](uint32_t layer) {
        if (coded) {
            search_layer_codes(*coded, cands, ef, layer, w);
        } else {
            search_layer(me, cands, ef, layer, w);
        }
        cands.swap(w);
    };
    search(level);
    stop(times.search_ns);

    std::vector<Cand> pool;
    std::vector<Slot> selection;
    std::vector<float> distances;  // the node's to the nodes selected
    const bool redirect = redirects();
    const VectorId own_id = id(node);
    for (uint32_t l = level + 1; l-- > 0;) {
        const size_t limit =
            l == 0 ? ix.config_.max_connections_layer0 : ix.config_.max_connections;
        start();
        // Nodes of one chunk can reach each other, and so this node itself: a node
        // never lists itself, nor (by its id) a node that took the id over.
        pool.clear();
        // Whether every distance in the pool is exact: a list's kept distances
        // must be what its evictions would measure.
        bool exact_pool = true;
        for (const Cand& c : cands) {
            if (redirect ? id(c.slot) == own_id : c.slot == node) continue;
            // The list is decided on the rows themselves.
            const Slot live = coded ? resolve(c.slot) : kNoSlot;
            exact_pool = exact_pool && (!coded || live != kNoSlot);
            pool.push_back(live != kNoSlot ? Cand{exact(me, row(live)), c.slot} : c);
        }
        add_listed(node, l, pool);
        select_neighbors(pool, diverse_limit(pool.size(), limit), selection, &distances);
        stop(times.select_ns);
        start();
        write_list(node, l, selection, exact_pool ? &distances : nullptr);
        for (size_t i = 0; i < selection.size(); ++i) {
            add_connection_safe(selection[i], node, me, l, limit,
                                exact_pool ? distances[i] : kUnknown);
        }
        stop(times.link_ns);
        if (l > 0) {
            start();
            search(l - 1);
            stop(times.search_ns);
        }
    }
}

uint64_t HnswIndex::insert_batch_contiguous_bulk(std::span<const VectorId> ids,
                                                 std::span<const float> vectors,
                                                 uint64_t dimension) {
    const size_t n = ids.size();
    if (n == 0) return 0;
    if (vectors.size() < n * dimension || dimension != dimension_) std::abort();
    const bool profiling = quarvo::profiling_enabled();
    auto& profile = quarvo::ProfileCollector::global();
    Linker in(*this);
    const bool normalize = config_.normalizes();
    train_walk_codes(vectors.first(n * dimension));

    // Phase 1: encode and draw levels in parallel, into a fresh run of slots.
    Clock::time_point t = profiling ? Clock::now() : Clock::time_point{};
    const Slot base = allocate_slots(n);
    const Entry before = entry();
    quarvo::parallel_for_ranges(0, n, 64, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i != hi; ++i) {
            init_node(base + static_cast<Slot>(i), ids[i], vectors.data() + i * dimension,
                      level_for(ids[i], before), normalize);
        }
    });
    if (profiling) {
        auto now = Clock::now();
        profile.record_with_count("hnsw.phase1.quantize_parallel", quarvo::elapsed_ns(t, now), n);
        t = now;
    }

    // Phase 2: publish every node in input order; find the batch's top node.
    Slot top_slot = base;
    uint32_t top_level = 0;
    for (size_t i = 0; i < n; ++i) {
        Slot s = base + static_cast<Slot>(i);
        uint32_t level = meta(s).level;
        if (i == 0 || level >= top_level) {
            top_slot = s;
            top_level = level;
        }
        publish(s);
    }
    if (profiling) {
        auto now = Clock::now();
        profile.record_with_count("hnsw.phase2.map_insert", quarvo::elapsed_ns(t, now), n);
        t = now;
    }

    // Phase 3: link chunk by chunk against a fresh entry snapshot.
    std::atomic<uint64_t> search_ns{0}, select_ns{0}, link_ns{0};
    std::vector<Slot> order;
    for (size_t first = 0; first < n; first += kChunk) {
        const size_t last = std::min(n, first + kChunk);
        const Entry from = entry();
        const size_t count = last - first;
        in.costliest_first(base + static_cast<Slot>(first), count, order);
        std::atomic<size_t> claimed{0};
        // Each task links the chunk's next unclaimed node until none is left,
        // so a worker that finishes early takes over the rest; the nodes of
        // higher levels (a layer search more per level) start first, which
        // keeps the last ones to finish short.
        quarvo::parallel_for_ranges(0, count, 1, [&](size_t, size_t) {
            Linker::LinkTimes times;
            for (size_t i; (i = claimed.fetch_add(1, std::memory_order_relaxed)) < count;) {
                in.connect_node_fast(order[i], from, profiling, times);
            }
            if (profiling) {
                search_ns += times.search_ns;
                select_ns += times.select_ns;
                link_ns += times.link_ns;
            }
        });
        // A node whose reverse edges were all refused, or overwritten by its
        // chunk neighbours, would be unreachable on layer 0 and so never found:
        // the same repair single insertion makes, once the chunk is linked.
        quarvo::parallel_for_ranges(first, last, 4, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i != hi; ++i) {
                const Slot s = base + static_cast<Slot>(i);
                const Slot self = resolve(s);
                if (self != kNoSlot) in.repair_reachability(self, s);
            }
        });
    }
    if (profiling) {
        auto now = Clock::now();
        profile.record_with_count("hnsw.phase3.connect_total", quarvo::elapsed_ns(t, now), n);
        profile.record_with_count("hnsw.phase3.search_layer", search_ns.load(), n);
        profile.record_with_count("hnsw.phase3.neighbor_select", select_ns.load(), n);
        profile.record_with_count("hnsw.phase3.add_connections", link_ns.load(), n);
    }

    raise_entry(top_slot, top_level);
    hnsw_insert_total().inc(static_cast<double>(n));
    return n;
}

Expected<uint64_t> HnswIndex::insert_batch_contiguous(std::span<const VectorId> ids,
                                                      std::span<const float> vectors,
                                                      uint64_t dimension) {
    const size_t n = ids.size();
    if (n == 0) return uint64_t{0};
    if (dimension != dimension_) {
        return Expected<uint64_t>::failure("Vector dimension mismatch: expected " +
                                           std::to_string(dimension_) + ", got " +
                                           std::to_string(dimension));
    }
    if (vectors.size() != n * dimension) {
        return Expected<uint64_t>::failure("Vector data size mismatch: expected " +
                                           std::to_string(n * dimension) + " floats, got " +
                                           std::to_string(vectors.size()));
    }
    const size_t existing = ids_.size();
    const uint64_t seed_limit = 2 * config_.max_connections_layer0;
    if (existing >= seed_limit) return insert_batch_contiguous_bulk(ids, vectors, dimension);

    const size_t k = std::min<size_t>({n, static_cast<size_t>(seed_limit - existing), 128});
    uint64_t inserted = 0;
    for (size_t i = 0; i < k; ++i) {
        std::vector<float> copy(vectors.begin() + static_cast<std::ptrdiff_t>(i * dimension),
                                vectors.begin() + static_cast<std::ptrdiff_t>((i + 1) * dimension));
        if (insert(ids[i], std::move(copy))) ++inserted;
    }
    if (k < n) {
        inserted +=
            insert_batch_contiguous_bulk(ids.subspan(k), vectors.subspan(k * dimension), dimension);
    }
    return inserted;
}

}  // namespace quarvo_index
