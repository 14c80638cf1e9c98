// Neighbour lists read without their lock: a copy is kept only when no writer
// came in between, so every copy kept is a state the list really had.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "hnsw_index.h"

using namespace quarvo_index;

namespace {

// A list laid out as in a layer-0 block: the header, then room for its ids.
class InlineList {
  public:
    explicit InlineList(uint32_t room)
        : block_(new std::byte[sizeof(NeighborList) + room * sizeof(Slot)]) {
        list_ = new (block_.get()) NeighborList;
        list_->capacity = room;
        list_->data = reinterpret_cast<Slot*>(block_.get() + sizeof(NeighborList));
    }
    ~InlineList() {
        list_->release();
        list_->~NeighborList();
    }
    NeighborList& operator*() { return *list_; }
    NeighborList* operator->() { return list_; }

  private:
    std::unique_ptr<std::byte[]> block_;
    NeighborList* list_;
};

std::vector<Slot> copy_of(const NeighborList& l) {
    std::vector<Slot> out;
    const auto n = l.copy_unlocked(out);
    if (!n) return {kNoSlot};
    out.resize(*n);
    return out;
}

TEST(NeighborListUnlockedRead, KeepsACopyOnlyWhenNoWriterCameBetween) {
    InlineList l(8);
    const std::vector<Slot> three{7, 8, 9};
    l->assign(three.data(), three.size());
    EXPECT_EQ(copy_of(*l), three);

    // Readers that lock do not spoil a copy; a writer does, while it holds
    // the lock and after it let go.
    const uint32_t stamp = l->lock.stamp();
    l->lock.lock_shared();
    l->lock.unlock_shared();
    EXPECT_TRUE(l->lock.unchanged_since(stamp));
    {
        ExclusiveGuard guard(l->lock);
        EXPECT_EQ(copy_of(*l), std::vector<Slot>{kNoSlot});
    }
    EXPECT_FALSE(l->lock.unchanged_since(stamp));

    // Past the inline room the ids move to the heap, and are read there.
    std::vector<Slot> grown = three;
    for (Slot s = 10; s < 30; ++s) {
        l->push_back(s);
        grown.push_back(s);
    }
    EXPECT_EQ(copy_of(*l), grown);
}

// Readers copy the list without its lock while `write(v)` runs for v = 1, 2,
// ...; every copy kept must pass `whole`.
void race_readers(NeighborList& l, Slot writes, const std::function<void(Slot)>& write,
                  const std::function<bool(const std::vector<Slot>&, uint32_t)>& whole) {
    std::atomic<bool> done{false};
    std::atomic<int> reading{0};
    std::atomic<size_t> torn{0}, kept{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            std::vector<Slot> out;
            ++reading;
            while (!done.load(std::memory_order_acquire)) {
                const auto n = l.copy_unlocked(out);
                if (!n) continue;
                ++kept;
                if (!whole(out, *n)) ++torn;
            }
        });
    }
    while (reading.load() < 2) std::this_thread::yield();
    for (Slot v = 1; v <= writes; ++v) {
        ExclusiveGuard guard(l.lock);
        write(v);
    }
    done.store(true, std::memory_order_release);
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0u) << "of " << kept.load() << " copies kept";
}

TEST(NeighborListConcurrency, UnlockedCopiesAreWholeListsUnderRewrites) {
    // Rewrite v holds (v % kSizes) + 1 ids, every one of them v: within the
    // inline room at first, then on the heap.
    constexpr uint32_t kRoom = 32, kSizes = 80;
    InlineList l(kRoom);
    auto rewrite = [&](Slot v) {
        const std::vector<Slot> ids(v % kSizes + 1, v);
        l->assign(ids.data(), ids.size());
    };
    rewrite(0);
    race_readers(*l, 20000, rewrite, [&](const std::vector<Slot>& ids, uint32_t n) {
        if (n == 0 || n != ids[0] % kSizes + 1) return false;
        for (uint32_t i = 0; i < n; ++i) {
            if (ids[i] != ids[0]) return false;
        }
        return true;
    });
    EXPECT_EQ(copy_of(*l), std::vector<Slot>(20000 % kSizes + 1, 20000));
}

TEST(NeighborListConcurrency, UnlockedCopiesFollowAListThatKeepsGrowing) {
    // Appends move the ids to ever larger storage; a copy is always the
    // first n of 1, 2, 3, ...
    constexpr Slot kAppends = 5000;
    NeighborList l;
    race_readers(
        l, kAppends, [&](Slot v) { l.push_back(v); },
        [&](const std::vector<Slot>& ids, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) {
                if (ids[i] != i + 1) return false;
            }
            return true;
        });
    EXPECT_EQ(copy_of(l).size(), kAppends);
    l.release();
}

}  // namespace
