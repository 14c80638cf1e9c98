/*
 * Maps 128-bit ids to slots through sharded hash tables with linear probing. One hash serves each
 * operation: its top bits pick the shard and its low bits the first bucket, and the shard's lock
 * is held for the whole probe. Tables stay at most half full, so every probe reaches an empty
 * bucket and ends. Erasing closes the gap it makes instead of leaving a marker, which lets lookups
 * stop at the first empty bucket.
 */
#include "storage/id_map.h"

#include <bit>
#include <thread>

namespace quarvo_index {

IdMap::IdMap(size_t shard_count) {
    if (shard_count == 0) {
        size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
        shard_count = std::bit_ceil(hw * 4);
    }
    // At least two shards, because a single one would make the shift below 64, which is undefined
    // for a 64-bit value. With 32 shards the shift is 59, leaving the top five bits as the shard
    // number.
    shard_count = std::max<size_t>(2, std::bit_ceil(shard_count));
    shard_shift_ = 64 - static_cast<unsigned>(std::countr_zero(shard_count));
    shards_.reserve(shard_count);
    for (size_t i = 0; i < shard_count; ++i) shards_.push_back(std::make_unique<Shard>());
}

uint64_t IdMap::hash(VectorId id) {
    uint64_t x =
        static_cast<uint64_t>(id) ^ (static_cast<uint64_t>(id >> 64) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// The caller holds the exclusive lock. min_capacity counts entries, not buckets: 9 entries give
// bit_ceil(18) = 32 buckets. Tables never shrink, and both new arrays are allocated before the
// shard changes.
void IdMap::grow(Shard& shard, size_t min_capacity) {
    size_t capacity = std::max<size_t>(16, std::bit_ceil(min_capacity * 2));
    if (capacity <= shard.values.size()) return;
    std::vector<VectorId> keys(capacity);
    std::vector<Slot> values(capacity, kNoSlot);
    size_t mask = capacity - 1;
    for (size_t i = 0; i < shard.values.size(); ++i) {
        if (shard.values[i] == kNoSlot) continue;
        size_t b = hash(shard.keys[i]) & mask;
        while (values[b] != kNoSlot) b = (b + 1) & mask;
        keys[b] = shard.keys[i];
        values[b] = shard.values[i];
    }
    shard.keys.swap(keys);
    shard.values.swap(values);
}

void IdMap::reserve(size_t n) {
    // An even share plus a quarter, since hashing does not fill shards evenly: 100000 ids over 8
    // shards give 12500 + 3125 + 16 = 15641 entries each.
    size_t per_shard = n / shards_.size() + n / (4 * shards_.size()) + 16;
    for (auto& shard : shards_) {
        ExclusiveGuard guard(shard->lock);
        grow(*shard, per_shard);
    }
}

size_t IdMap::bytes() const {
    size_t total = shards_.size() * sizeof(Shard);
    for (const auto& shard : shards_) {
        SharedGuard guard(shard->lock);
        total +=
            shard->keys.capacity() * sizeof(VectorId) + shard->values.capacity() * sizeof(Slot);
    }
    return total;
}

Slot IdMap::find(VectorId id) const {
    uint64_t h = hash(id);
    const Shard& shard = shard_for(h);
    SharedGuard guard(shard.lock);
    // A shard has no table until its first insertion or a reserve, and the mask of an empty one
    // would wrap around.
    if (shard.values.empty()) return kNoSlot;
    size_t mask = shard.values.size() - 1;
    for (size_t b = h & mask;; b = (b + 1) & mask) {
        Slot v = shard.values[b];
        if (v == kNoSlot) return kNoSlot;
        if (shard.keys[b] == id) return v;
    }
}

Slot IdMap::insert(VectorId id, Slot slot) {
    return put(id, slot, /*replace=*/true);
}

Slot IdMap::try_insert(VectorId id, Slot slot) {
    return put(id, slot, /*replace=*/false);
}

// The slot must not be kNoSlot, which would leave the bucket marked empty although it was counted.
Slot IdMap::put(VectorId id, Slot slot, bool replace) {
    uint64_t h = hash(id);
    Shard& shard = shard_for(h);
    ExclusiveGuard guard(shard.lock);
    // Keep the load factor at or below one half.
    if ((shard.count + 1) * 2 > shard.values.size()) grow(shard, shard.count + 1);
    const size_t mask = shard.values.size() - 1;
    size_t b = h & mask;
    while (shard.values[b] != kNoSlot && shard.keys[b] != id) b = (b + 1) & mask;
    const Slot before = shard.values[b];
    if (before == kNoSlot) {
        shard.keys[b] = id;
        ++shard.count;
        total_.fetch_add(1, std::memory_order_release);
    }
    if (before == kNoSlot || replace) shard.values[b] = slot;
    return before;
}

Slot IdMap::erase(VectorId id) {
    uint64_t h = hash(id);
    Shard& shard = shard_for(h);
    ExclusiveGuard guard(shard.lock);
    if (shard.values.empty()) return kNoSlot;
    const size_t mask = shard.values.size() - 1;
    size_t hole = h & mask;
    for (;; hole = (hole + 1) & mask) {
        if (shard.values[hole] == kNoSlot) return kNoSlot;
        if (shard.keys[hole] == id) break;
    }
    const Slot erased = shard.values[hole];
    // Backward shift: every entry after the hole in its run moves into the
    // hole when its home bucket does not lie between the hole and itself.
    for (size_t b = (hole + 1) & mask; shard.values[b] != kNoSlot; b = (b + 1) & mask) {
        const size_t home = hash(shard.keys[b]) & mask;
        // An entry stays when its home lies cyclically after the hole and up to b. With 16
        // buckets, hole 14 and b 1, homes 15 and 0 stay, while home 14 moves, as its probe would
        // otherwise stop at the hole.
        const bool stays = hole <= b ? (hole < home && home <= b) : (hole < home || home <= b);
        if (stays) continue;
        shard.keys[hole] = shard.keys[b];
        shard.values[hole] = shard.values[b];
        hole = b;
    }
    shard.values[hole] = kNoSlot;
    --shard.count;
    total_.fetch_sub(1, std::memory_order_release);
    return erased;
}

}  // namespace quarvo_index
