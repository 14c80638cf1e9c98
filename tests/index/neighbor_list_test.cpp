// Neighbour lists read without their lock: a copy is kept only when no writer
// came in between, so every copy kept is a state the list really had.
#include <gtest/gtest.h>

#include <atomic>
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
        : room_(room), block_(new std::byte[sizeof(NeighborList) + room * sizeof(Slot)]) {
        list_ = new (block_.get()) NeighborList;
        list_->capacity = room;
        list_->data = ids();
    }
    ~InlineList() {
        list_->release();
        list_->~NeighborList();
    }
    NeighborList& list() { return *list_; }
    Slot* ids() { return reinterpret_cast<Slot*>(block_.get() + sizeof(NeighborList)); }
    std::optional<uint32_t> copy(std::vector<Slot>& out) {
        out.assign(room_, kNoSlot);
        return list_->copy_inline(ids(), room_, out.data());
    }

  private:
    uint32_t room_;
    std::unique_ptr<std::byte[]> block_;
    NeighborList* list_;
};

TEST(NeighborListUnlockedRead, KeepsACopyOnlyWhenNoWriterCameBetween) {
    InlineList l(8);
    const std::vector<Slot> three{7, 8, 9};
    l.list().assign(three.data(), three.size());
    std::vector<Slot> out;

    auto n = l.copy(out);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::vector<Slot>(out.begin(), out.begin() + *n), three);

    // Readers that lock do not spoil a copy; a writer does, while it holds
    // the lock and after it let go.
    const uint32_t stamp = l.list().lock.stamp();
    l.list().lock.lock_shared();
    l.list().lock.unlock_shared();
    EXPECT_TRUE(l.list().lock.unchanged_since(stamp));
    {
        ExclusiveGuard guard(l.list().lock);
        EXPECT_FALSE(l.copy(out).has_value());
    }
    EXPECT_FALSE(l.list().lock.unchanged_since(stamp));
    EXPECT_TRUE(l.copy(out).has_value());

    // Once the ids outgrow the inline room they live on the heap: only a
    // locked read may follow them there.
    for (Slot s = 10; s < 20; ++s) l.list().push_back(s);
    EXPECT_FALSE(l.copy(out).has_value());
    EXPECT_EQ(l.list().size, 13u);
}

TEST(NeighborListConcurrency, UnlockedCopiesAreWholeListsUnderRewrites) {
    constexpr uint32_t kRoom = 32;
    constexpr Slot kRewrites = 20000;
    InlineList l(kRoom);
    // Rewrite v holds (v % kRoom) + 1 ids, every one of them v.
    auto rewrite = [&](Slot v) {
        const std::vector<Slot> ids(v % kRoom + 1, v);
        ExclusiveGuard guard(l.list().lock);
        l.list().assign(ids.data(), ids.size());
    };
    rewrite(0);
    std::atomic<bool> done{false};
    std::atomic<size_t> torn{0}, kept{0};
    std::atomic<int> reading{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            std::vector<Slot> out;
            ++reading;
            while (!done.load(std::memory_order_acquire)) {
                const auto n = l.copy(out);
                if (!n) continue;
                ++kept;
                const Slot v = out[0];
                bool whole = *n == v % kRoom + 1;
                for (uint32_t i = 0; i < *n; ++i) whole = whole && out[i] == v;
                if (!whole) ++torn;
            }
        });
    }
    while (reading.load() < 2) std::this_thread::yield();
    for (Slot v = 1; v <= kRewrites; ++v) rewrite(v);
    done.store(true, std::memory_order_release);
    for (auto& t : readers) t.join();

    EXPECT_EQ(torn.load(), 0u) << "of " << kept.load() << " copies kept";
    std::vector<Slot> out;
    const auto n = l.copy(out);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, kRewrites % kRoom + 1);
    EXPECT_EQ(out[0], kRewrites);
}

}  // namespace
