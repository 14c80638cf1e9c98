#pragma once
// A four-byte reader-writer lock for neighbour lists and map shards: many
// readers or one writer, with a non-blocking exclusive attempt. Critical
// sections are a few hundred nanoseconds, so waiting spins and then yields.
//
// The word holds a writer bit and the count of readers, nothing else. Data
// that is also read without the lock carries its own version, advanced by
// every change (NeighborList::version): a reader that skips the lock checks
// that no writer holds it now (writer_holds) and that the version did not
// move while it read.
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
    // No reader can enter while the writer holds the lock, so the word is
    // the writer bit alone until this store.
    void unlock() { state_.store(0, std::memory_order_release); }

    // Whether a writer holds the lock now. The acquire load makes everything
    // a writer did before letting go visible to what the caller reads next.
    bool writer_holds() const { return (state_.load(std::memory_order_acquire) & kWriter) != 0; }

  private:
    // The word: a writer bit and the count of readers.
    static constexpr uint32_t kWriter = 0x80000000u;
    static constexpr uint32_t kReaders = 0x7fffffffu;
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
