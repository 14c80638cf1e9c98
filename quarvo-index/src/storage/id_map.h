#pragma once
// The node map: 128-bit ids to dense internal slots, split into a power-of-two
// number of shards, each an open-addressing table behind its own lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/types.h"
#include "storage/rw_spin_lock.h"

namespace quarvo_index {

using Slot = uint32_t;
inline constexpr Slot kNoSlot = 0xFFFFFFFFu;

class IdMap {
  public:
    // shard_count 0 chooses four times the hardware parallelism, rounded up to a
    // power of two (at least 2).
    explicit IdMap(size_t shard_count = 0);

    Slot find(VectorId id) const;
    // Inserts or replaces; returns the slot the id had before, or kNoSlot.
    Slot insert(VectorId id, Slot slot);
    // Inserts unless the id is present: the slot it has then, or kNoSlot.
    Slot try_insert(VectorId id, Slot slot);
    // Removes an id; returns the slot it had, or kNoSlot.
    Slot erase(VectorId id);
    // Entries in the map (the sum of the shards' counts).
    size_t size() const { return total_.load(std::memory_order_acquire); }
    size_t shard_count() const { return shards_.size(); }
    void reserve(size_t n);
    // The bytes of the shards' tables.
    size_t bytes() const;

    // Calls fn(id, slot) for every entry, shard by shard under each shard's lock.
    template <typename Fn>
    void for_each(Fn&& fn) const {
        for (const auto& shard : shards_) {
            SharedGuard guard(shard->lock);
            for (size_t i = 0; i < shard->values.size(); ++i) {
                if (shard->values[i] != kNoSlot) fn(shard->keys[i], shard->values[i]);
            }
        }
    }

    // The 64-bit hash the map places ids by (also used for other id tables).
    static uint64_t hash(VectorId id);

  private:
    struct Shard {
        mutable RwSpinLock lock;
        std::vector<VectorId> keys;
        std::vector<Slot> values;  // kNoSlot marks an empty bucket
        size_t count = 0;
    };
    Shard& shard_for(uint64_t h) { return *shards_[h >> shard_shift_]; }
    const Shard& shard_for(uint64_t h) const { return *shards_[h >> shard_shift_]; }
    static void grow(Shard& shard, size_t min_capacity);
    // Inserts, or replaces when `replace`; returns the slot the id had before.
    Slot put(VectorId id, Slot slot, bool replace);

    std::vector<std::unique_ptr<Shard>> shards_;
    unsigned shard_shift_ = 63;
    std::atomic<size_t> total_{0};
};

}  // namespace quarvo_index
