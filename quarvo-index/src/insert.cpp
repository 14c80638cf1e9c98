// Single-vector insertion and the level draw.
#include <cmath>
#include <random>

#include "graph_internals.h"
#include "metrics.h"

namespace quarvo_index {
namespace {

// Inserts one vector into the graph: the node is filled in a new slot, published under its id,
// then linked from its own top layer down to layer 0 and checked for reachability there. The level
// drawn at the start decides which layers it joins and whether it becomes the entry point. Each
// layer's search results seed the search of the layer below. Entry point, node map and neighbour
// lists are shared with concurrent insertions, so the slot is resolved again after linking. Level
// draws use one generator per thread.
std::mt19937& level_generator() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

uint32_t next_random_u32() {
    return static_cast<uint32_t>(level_generator()());
}

}  // namespace

// Affects the calling thread's generator only; other threads keep drawing from their own.
void HnswIndex::seed_level_draws(uint32_t seed) {
    level_generator().seed(seed);
}

uint64_t HnswIndex::random_level() const {
    uint64_t level = 0;
    for (;;) {
        // Dropping 9 of 32 bits leaves 23, which a float holds exactly, so r lies in [0, 1) and
        // never rounds up to 1. With a multiplier of 0.25, draws of 0.1, 0.2 and 0.6 give level 2.
        float r = static_cast<float>(next_random_u32() >> 9) / 8388608.0f;
        if (!(r < config_.level_multiplier)) return level;
        if (++level == 16) return 16;
    }
}

// The breadth is ten times the square root of the node count, limited by cap but never below
// max_connections, which wins over a smaller cap. With max_connections 16 and cap 200, 100 nodes
// give 100 and 10000 nodes give 200.
size_t HnswIndex::Internals::ef_for_count(size_t count, uint64_t cap) const {
    uint64_t s = static_cast<uint64_t>(std::sqrt(static_cast<float>(count)) * 10.0f);
    uint64_t ef = std::min<uint64_t>(cap, s);
    return static_cast<size_t>(std::max<uint64_t>(ix.config_.max_connections, ef));
}

Status HnswIndex::insert(VectorId id, std::vector<float> vector) {
    HistogramTimer timer(hnsw_insert_duration_seconds());
    hnsw_insert_total().inc();
    if (vector.size() != dimension_) {
        hnsw_errors_total().inc();
        return "Vector dimension mismatch: expected " + std::to_string(dimension_) + ", got " +
               std::to_string(vector.size());
    }
    Internals in(*this);
    const uint64_t level = random_level();
    Slot slot = allocate_slots(1);
    init_node(slot, id, vector.data(), level, config_.normalizes());
    vector = {};
    RowRef me = in.row(slot);

    Slot old_entry;
    uint64_t old_max;
    {
        SharedGuard g(entry_lock_);
        // Read before this node may become the entry itself, so the walk starts in the existing
        // graph and not at the still unlinked node.
        old_entry = entry_slot_;
    }
    {
        SharedGuard g(entry_lock_);
        old_max = max_layer_;
    }
    {
        ExclusiveGuard g(entry_lock_);
        if (entry_slot_ == kNoSlot || level > max_layer_) {
            entry_slot_ = slot;
            max_layer_ = level;
        }
    }
    publish(slot);

    std::vector<Cand> last_w;
    Slot entry_live = old_entry == kNoSlot ? kNoSlot : resolve(old_entry);
    if (old_entry != kNoSlot && slot_id(old_entry) != id && entry_live != kNoSlot) {
        std::vector<Cand> eps{{in.exact(me, in.row(entry_live)), entry_live}};
        std::vector<Cand> w;
        in.descend(me, eps, old_max, level, w);
        const size_t ef_build = in.ef_for_count(ids_.size(), config_.ef_construction);
        std::vector<Cand> scratch;
        std::vector<Slot> selection;
        // l1 is the layer plus one, so the unsigned counter ends after layer 0 without wrapping.
        for (uint64_t l1 = level + 1; l1 > 0; --l1) {
            const uint32_t l = static_cast<uint32_t>(l1 - 1);
            in.search_layer(me, eps, ef_build, l, w);
            const size_t m = l == 0 ? config_.max_connections_layer0 : config_.max_connections;
            // A node never lists itself: its own id can be met when it replaces an
            // earlier node of that id, or when another insertion has linked to it.
            scratch.clear();
            for (const Cand& c : w) {
                if (slot_id(c.slot) != id) scratch.push_back(c);
            }
            in.select_neighbors(scratch, m, selection);
            in.write_list(slot, l, selection);
            bool any = false;
            // The call stands left of || so that every selected neighbour is offered the link,
            // even after one has accepted.
            for (Slot n : selection) any = in.add_connection_safe(n, slot, me, l, m) || any;
            if (l == 0 && !any && !selection.empty()) {
                in.force_add_reverse_edge(slot, selection[0], me);
            }
            eps = w;
        }
        last_w = eps;

        // Make sure some neighbour can reach the new node on layer 0.
        Slot self = resolve(slot);
        if (self != kNoSlot) {
            if (!in.repair_reachability(self, slot)) {
                const Cand* best = nullptr;
                for (const Cand& c : last_w) {
                    if (slot_id(c.slot) == id) continue;
                    if (best == nullptr || c.dist < best->dist) best = &c;
                }
                if (best != nullptr) {
                    {
                        NeighborList& l0 = list(self, 0);
                        ExclusiveGuard g(l0.lock);
                        if (l0.size == 0) {
                            l0.push_back(best->slot);
                            ++l0.version;
                        }
                    }
                    in.force_add_reverse_edge(slot, best->slot, me);
                } else if (ids_.size() >= 2) {
                    // No candidate is left but other nodes exist, so the entry point serves as
                    // neighbour. entry_lock_ stays held while a list lock is taken, so code
                    // holding a list lock must not wait for entry_lock_ exclusively.
                    SharedGuard ge(entry_lock_);
                    if (entry_slot_ != kNoSlot && slot_id(entry_slot_) != id) {
                        {
                            NeighborList& l0 = list(self, 0);
                            ExclusiveGuard g(l0.lock);
                            if (l0.size == 0) {
                                l0.push_back(entry_slot_);
                                ++l0.version;
                            }
                        }
                        in.force_add_reverse_edge(slot, entry_slot_, me);
                    }
                }
            }
        }
    }

    if (config_.rng_optimization.pq_enabled && !has_product_quantizer()) {
        if (ids_.size() >= config_.rng_optimization.pq_training_vectors) {
            (void)train_product_quantization();
        }
    }

    {
        // The scheduler is safe to share; no lock keeps insertions apart here.
        (void)scheduler_.schedule_task(
            {RngOptimizationTask::PruneLevel{id, 0.8f, 0.88f, level, 800}});
        Slot self = resolve(slot);
        if (self != kNoSlot) {
            uint32_t degree;
            {
                const NeighborList& l0 = list(self, 0);
                SharedGuard lg(l0.lock);
                degree = l0.size;
            }
            // Past this test degree is at least 1, so the division below is never by zero; a
            // degree of 50 gives 20000.
            if (degree > config_.max_connections_layer0) {
                (void)scheduler_.schedule_task(
                    {RngOptimizationTask::Rebalance{id, degree, 0, 1000000 / degree}});
            }
        }
        // The count must exceed 1000, so the first multiple of 100 to pass is 1100.
        if (ids_.size() % 100 == 0 && ids_.size() > 1000) {
            (void)scheduler_.schedule_task({RngOptimizationTask::Refresh{id, 10, 8, 16, 0, 1000}});
        }
        if (dimension_ > 512) {
            (void)scheduler_.schedule_task(
                {RngOptimizationTask::DimensionPass{id, dimension_, 0, 500}});
        }
    }
    return std::nullopt;
}

}  // namespace quarvo_index
