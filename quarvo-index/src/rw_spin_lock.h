#pragma once
// A four-byte reader-writer lock for neighbour lists and map shards: many
// readers or one writer, with a non-blocking exclusive attempt. Critical
// sections are a few hundred nanoseconds, so waiting spins and then yields.
//
// Each release by a writer also advances a sequence, so a reader may skip
// the lock altogether: take a stamp, read, and keep what it read only when
// the lock is unchanged since the stamp. Such a reader writes nothing, so it
// neither waits on other readers nor moves the lock's cache line; the data
// it reads must be read with acquire loads and written with release stores
// while the lock is held.
#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarvo_index {

class RwSpinLock {
  public:
    void lock_shared() {
        for (unsigned spins = 0;; ++spins) {
            uint32_t s = state_.load(std::memory_order_relaxed);
            if ((s & kWriter) == 0 &&
                state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return;
            }
            backoff(spins);
        }
    }
    void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

    bool try_lock() {
        uint32_t seen = state_.load(std::memory_order_relaxed);
        return (seen & (kWriter | kReaders)) == 0 &&
               state_.compare_exchange_strong(seen, seen | kWriter, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void lock() {
        for (unsigned spins = 0;; ++spins) {
            if (try_lock()) return;
            backoff(spins);
        }
    }
    // No reader can enter while the writer holds the lock, so the writer alone
    // changes the word until this store.
    void unlock() {
        const uint32_t held = state_.load(std::memory_order_relaxed);
        state_.store((held + kSequenceStep) & kSequence, std::memory_order_release);
    }

    // The stamp of an optimistic read; it can succeed only when no writer
    // holds the lock now.
    uint32_t stamp() const { return state_.load(std::memory_order_acquire); }
    static bool writer_holds(uint32_t stamp) { return (stamp & kWriter) != 0; }
    // True when no writer has taken the lock since `stamp` was taken, so the
    // reads in between (acquire loads) saw one state of the data. Readers
    // that lock and unlock meanwhile do not count.
    bool unchanged_since(uint32_t stamp) const {
        return ((state_.load(std::memory_order_relaxed) ^ stamp) & ~kReaders) == 0;
    }

  private:
    // The word: a writer bit, the writers' sequence and the count of readers.
    static constexpr uint32_t kWriter = 0x80000000u;
    static constexpr uint32_t kSequence = 0x7fff0000u;
    static constexpr uint32_t kSequenceStep = 0x00010000u;
    static constexpr uint32_t kReaders = 0x0000ffffu;
    static void backoff(unsigned spins) {
        if (spins < 64) {
#if defined(__x86_64__)
            _mm_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        } else {
            std::this_thread::yield();
        }
    }
    std::atomic<uint32_t> state_{0};
};

template <typename Lock>
class SharedGuard {
  public:
    explicit SharedGuard(Lock& lock) : lock_(lock) { lock_.lock_shared(); }
    ~SharedGuard() { lock_.unlock_shared(); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

  private:
    Lock& lock_;
};

template <typename Lock>
class ExclusiveGuard {
  public:
    explicit ExclusiveGuard(Lock& lock) : lock_(lock) { lock_.lock(); }
    ~ExclusiveGuard() { lock_.unlock(); }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

  private:
    Lock& lock_;
};

}  // namespace quarvo_index
