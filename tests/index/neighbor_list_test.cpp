// Neighbour lists read without their lock: a copy is kept only when no writer
// held the lock or changed the list meanwhile, so every copy kept is a state
// the list really had; and the version that tells changes apart.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "graph/hnsw_index.h"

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

TEST(NeighborListUnlockedRead, KeepsACopyOnlyWhenNoWriterHoldsTheLock) {
    InlineList l(8);
    const std::vector<Slot> three{7, 8, 9};
    l->assign(three.data(), three.size());
    EXPECT_EQ(copy_of(*l), three);

    // Readers that lock do not spoil a copy; a writer does while it holds the
    // lock, and holding it without a change moves no version.
    l->lock.lock_shared();
    EXPECT_EQ(copy_of(*l), three);
    l->lock.unlock_shared();
    const uint64_t version = l->version;
    {
        ExclusiveGuard guard(l->lock);
        EXPECT_EQ(copy_of(*l), std::vector<Slot>{kNoSlot});
    }
    EXPECT_EQ(l->version, version);
    EXPECT_EQ(copy_of(*l), three);

    // Past the inline room the ids move to the heap, and are read there.
    std::vector<Slot> grown = three;
    for (Slot s = 10; s < 30; ++s) {
        l->push_back(s);
        grown.push_back(s);
    }
    EXPECT_EQ(copy_of(*l), grown);
}

TEST(NeighborListVersion, EveryChangeOfTheNeighboursIsOneStep) {
    InlineList l(4);
    const std::vector<Slot> two{1, 2};
    l->load(two.data(), two.size());
    EXPECT_EQ(l->version, 0u) << "a list as a file stored it";
    struct Step {
        const char* change;
        std::function<void()> make;
        uint64_t steps;
    };
    const Step steps[] = {
        {"assign", [&] { l->assign(two.data(), two.size()); }, 1},
        {"push_back", [&] { l->push_back(3); }, 1},
        {"two push_backs, onto the heap",
         [&] {
             l->push_back(4);
             l->push_back(5);
         },
         2},
        {"set", [&] { l->set(0, 9); }, 1},
        {"redirect (same id, another slot)", [&] { l->redirect(1, 8); }, 0},
    };
    for (const Step& step : steps) {
        const uint64_t before = l->version;
        step.make();
        EXPECT_EQ(l->version, before + step.steps) << step.change;
    }
    EXPECT_EQ(copy_of(*l), (std::vector<Slot>{9, 8, 3, 4, 5}));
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
