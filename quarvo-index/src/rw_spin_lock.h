#pragma once
// A four-byte reader-writer lock for neighbour lists and map shards: many
// readers or one writer, with a non-blocking exclusive attempt. Critical
// sections are a few hundred nanoseconds, so waiting spins and then yields.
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
        uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void lock() {
        for (unsigned spins = 0;; ++spins) {
            if (try_lock()) return;
            backoff(spins);
        }
    }
    void unlock() { state_.fetch_and(~kWriter, std::memory_order_release); }

  private:
    static constexpr uint32_t kWriter = 0x80000000u;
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
