// Single-vector insertion and the level draw.
#include <algorithm>
#include <cmath>
#include <random>

#include "core/metrics.h"
#include "graph/graph_internals.h"

namespace quarvo_index {
namespace {

std::mt19937& level_generator() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

uint32_t next_random_u32() {
    return static_cast<uint32_t>(level_generator()());
}

}  // namespace

void HnswIndex::seed_level_draws(uint32_t seed) {
    level_generator().seed(seed);
}

uint64_t HnswIndex::random_level() const {
    uint64_t level = 0;
    for (;;) {
        float r = static_cast<float>(next_random_u32() >> 9) / 8388608.0f;
        if (!(r < config_.level_multiplier)) return level;
        if (++level == 16) return 16;
    }
}

uint64_t HnswIndex::level_for(VectorId id, Entry current) const {
    const uint64_t level = random_level();
    // A node that replaces the entry's id takes the entry's place on every
    // layer, so searches that start there keep their upper layers.
    const bool replaces_entry = current.slot != kNoSlot && slot_id(current.slot) == id;
    return replaces_entry ? std::max(level, current.top) : level;
}

size_t HnswIndex::Internals::ef_for_count(size_t count, uint64_t cap) const {
    uint64_t s = static_cast<uint64_t>(std::sqrt(static_cast<float>(count)) * 10.0f);
    uint64_t ef = std::min<uint64_t>(cap, s);
    return static_cast<size_t>(std::max<uint64_t>(ix.config_.max_connections, ef));
}

Expected<void> HnswIndex::insert(VectorId id, std::vector<float> vector) {
    HistogramTimer timer(hnsw_insert_duration_seconds());
    hnsw_insert_total().inc();
    if (vector.size() != dimension_) {
        hnsw_errors_total().inc();
        return Expected<void>::failure("Vector dimension mismatch: expected " +
                                       std::to_string(dimension_) + ", got " +
                                       std::to_string(vector.size()));
    }
    const uint64_t level = level_for(id, entry());
    const Slot slot = allocate_slots(1);
    init_node(slot, id, vector.data(), level, config_.normalizes());
    vector = {};
    // From here on searches may start at the new node, which has no edges yet.
    const Entry before = raise_entry(slot, level);
    publish(slot);
    Linker(*this).link_inserted(slot, before);
    if (config_.rng_optimization.pq_enabled && !has_product_quantizer() &&
        ids_.size() >= config_.rng_optimization.pq_training_vectors) {
        (void)train_product_quantization();
    }
    return {};
}

void HnswIndex::Linker::link_inserted(Slot slot, Entry before) {
    std::vector<Cand> eps;
    const auto start = linking_start(before, slot, eps);
    if (!start) return;
    std::vector<Cand> scratch;
    descend(row(slot), eps, start->top, meta(slot).level, scratch);
    link_layers(slot, eps, start->first_layer);
    ensure_reachable(slot, eps);
}

std::optional<HnswIndex::Linker::LinkStart> HnswIndex::Linker::linking_start(
    Entry before, Slot slot, std::vector<Cand>& eps) const {
    eps.clear();
    if (before.slot == kNoSlot) return std::nullopt;  // an empty graph
    const RowRef me = row(slot);
    const uint32_t level = meta(slot).level;
    if (id(before.slot) != id(slot)) {
        const Slot live = resolve(before.slot);
        if (live == kNoSlot) return std::nullopt;
        eps.push_back({exact(me, row(live)), live});
        return LinkStart{before.top, level};
    }
    // The entry's own id again: the entry now forwards to this node, which
    // has no lists yet, so start from the old entry's neighbours instead.
    // Above their layer the old entry had no neighbours, nor has this node.
    const uint64_t top = neighbours_of_replaced(before, me, eps);
    if (eps.empty()) return std::nullopt;
    return LinkStart{top, static_cast<uint32_t>(std::min<uint64_t>(level, top))};
}

uint64_t HnswIndex::Linker::neighbours_of_replaced(Entry before, RowRef me,
                                                   std::vector<Cand>& eps) const {
    const VectorId own_id = id(before.slot);
    // A loaded file's entry may name an id that had no node (a placeholder,
    // without lists) or a node below the top layer.
    if ((before.slot & kPhantomBit) || before.slot >= ix.slots_end_.load()) return 0;
    const uint64_t top = std::min<uint64_t>(before.top, meta(before.slot).level);
    for (uint64_t l = top + 1; l-- > 0;) {
        const NeighborList& nl = list(before.slot, static_cast<uint32_t>(l));
        SharedGuard guard(nl.lock);
        for (uint32_t i = 0; i < nl.size; ++i) {
            const Slot n = resolve(nl.data[i]);
            if (n != kNoSlot && id(n) != own_id) eps.push_back({exact(me, row(n)), n});
        }
        if (!eps.empty()) return l;
    }
    return 0;
}

void HnswIndex::Linker::link_layers(Slot slot, std::vector<Cand>& eps, uint32_t from_layer) {
    const VectorId own_id = id(slot);
    const RowRef me = row(slot);
    const size_t ef_build = ef_for_count(ix.ids_.size(), ix.config_.ef_construction);
    std::vector<Cand> found, others;
    std::vector<Slot> selection;
    for (uint32_t l = from_layer + 1; l-- > 0;) {
        search_layer(me, eps, ef_build, l, found);
        const size_t m = l == 0 ? ix.config_.max_connections_layer0 : ix.config_.max_connections;
        // A node never lists itself: its own id can be met when it replaces an
        // earlier node of that id, or when another insertion has linked to it.
        others.clear();
        for (const Cand& c : found) {
            if (id(c.slot) != own_id) others.push_back(c);
        }
        add_listed(slot, l, others);
        select_neighbors(others, m, selection);
        write_list(slot, l, selection);
        bool any = false;
        for (Slot n : selection) any = add_connection_safe(n, slot, me, l, m) || any;
        if (l == 0 && !any && !selection.empty()) force_add_reverse_edge(slot, selection[0], me);
        eps.swap(found);
    }
}

void HnswIndex::Linker::add_listed(Slot slot, uint32_t layer, std::vector<Cand>& pool) const {
    if (!redirects()) return;  // no node has replaced another
    const VectorId own_id = id(slot);
    const RowRef me = row(slot);
    const NeighborList& nl = list(slot, layer);
    SharedGuard guard(nl.lock);
    for (uint32_t i = 0; i < nl.size; ++i) {
        const Slot n = resolve(nl.data[i]);
        if (n == kNoSlot || id(n) == own_id) continue;
        const bool known = std::any_of(pool.begin(), pool.end(),
                                       [&](const Cand& c) { return id(c.slot) == id(n); });
        if (!known) pool.push_back({exact(me, row(n)), n});
    }
}

void HnswIndex::Linker::ensure_reachable(Slot slot, const std::vector<Cand>& layer0_found) {
    const Slot self = resolve(slot);
    if (self == kNoSlot || repair_reachability(self, slot)) return;
    // No neighbour on layer 0 at all: the closest node the search found, else
    // the entry, becomes one, both ways.
    const VectorId own_id = id(slot);
    const Cand* best = nullptr;
    for (const Cand& c : layer0_found) {
        if (id(c.slot) == own_id) continue;
        if (best == nullptr || c.dist < best->dist) best = &c;
    }
    Slot neighbour = kNoSlot;
    if (best != nullptr) {
        neighbour = best->slot;
    } else if (ix.ids_.size() >= 2) {
        const Slot entry = ix.entry().slot;
        if (entry != kNoSlot && id(entry) != own_id) neighbour = entry;
    }
    if (neighbour == kNoSlot) return;
    link_if_alone(self, neighbour);
    force_add_reverse_edge(slot, neighbour, row(slot));
}

void HnswIndex::Linker::link_if_alone(Slot self, Slot neighbour) {
    NeighborList& l0 = list_to_change(self, 0);
    ExclusiveGuard guard(l0.lock);
    if (l0.size == 0) l0.push_back(neighbour);
}

}  // namespace quarvo_index
