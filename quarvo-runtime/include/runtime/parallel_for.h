#pragma once
// How the index and its front ends run work in parallel: every parallel loop
// is parallel_for_ranges, on the process-wide worker pool (oneTBB's); a
// call that is given a number of threads runs its loops inside
// run_on_workers; only a program's command bounds the whole pool, with a
// WorkerPoolLimit. The pool's other algorithms are parallel_sort
// (runtime/parallel_sort.h) and ordered_pipeline (runtime/ordered_pipeline.h).
// See docs/concurrency.md, "Running work in parallel".
//
// Under ThreadSanitizer the pool's own synchronisation is invisible (the
// packaged oneTBB is not instrumented), so sanitizer builds run the same loop
// on plain threads, whose start and join the sanitizer understands. Results
// do not depend on how the range is split.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define QUARVO_PLAIN_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARVO_PLAIN_THREADS 1
#endif
#endif

#ifndef QUARVO_PLAIN_THREADS
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif
// The pool's bound is set even where the loops run on plain threads, so that a
// command reports the same worker count in every build.
#include <tbb/global_control.h>

namespace quarvo {

#ifdef QUARVO_PLAIN_THREADS
namespace detail {
// A plain worker may be given the thread id of one that has ended, and so
// take over its per-thread storage (TBB's enumerable_thread_specific is keyed
// by thread id). The C library orders the two inside its own bookkeeping,
// where the sanitizer does not look; every plain worker passes this counter
// when it starts and when it ends, so that the sanitizer sees that order too.
class PlainWorkerTurn {
  public:
    PlainWorkerTurn() { pass(); }
    ~PlainWorkerTurn() { pass(); }
    PlainWorkerTurn(const PlainWorkerTurn&) = delete;
    PlainWorkerTurn& operator=(const PlainWorkerTurn&) = delete;

  private:
    static void pass() {
        static std::atomic<unsigned long> turns{0};
        turns.fetch_add(1, std::memory_order_acq_rel);
    }
};
}  // namespace detail
#endif

// Calls body(first, last) on disjoint sub-ranges covering [begin, end), each at
// most `grain` long when grain > 0 (0 lets the pool choose). An exception
// thrown by the body reaches the caller once the loop has stopped.
template <typename Body>
void parallel_for_ranges(size_t begin, size_t end, size_t grain, Body&& body) {
    if (begin >= end) return;
#ifdef QUARVO_PLAIN_THREADS
    const size_t workers =
        std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), 4));
    const size_t step =
        grain > 0 ? grain : std::max<size_t>(1, (end - begin + workers - 1) / workers);
    std::exception_ptr failure;
    std::mutex failure_mutex;
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            const detail::PlainWorkerTurn worker_turn;
            try {
                for (size_t first = begin + w * step; first < end; first += workers * step) {
                    body(first, std::min(end, first + step));
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) failure = std::current_exception();
            }
        });
    }
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
#else
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, std::max<size_t>(1, grain)),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
#endif
}

// Runs work() and returns what it returns, its parallel loops using at most
// `threads` workers (an arena of that many), or the caller's pool as it is
// for 0 (one worker per processor unless the program limited the pool).
// Plain threads under ThreadSanitizer take no limit.
template <typename Work>
decltype(auto) run_on_workers(size_t threads, Work&& work) {
#ifndef QUARVO_PLAIN_THREADS
    if (threads != 0) return tbb::task_arena(static_cast<int>(threads)).execute(work);
#else
    (void)threads;
#endif
    return work();
}

// The process-wide worker pool held to at most `threads` workers for as long
// as this object lives; 0 leaves the pool as it is (one worker per logical
// processor unless something else bounded it). A pool that cannot be bounded
// runs at its default size. For a program's commands only: the library never
// bounds the pool (its calls take run_on_workers' per-call bound).
class WorkerPoolLimit {
  public:
    explicit WorkerPoolLimit(size_t threads) {
        if (threads == 0) return;
        try {
            limit_.emplace(tbb::global_control::max_allowed_parallelism, threads);
        } catch (...) {
            limit_.reset();
        }
    }
    WorkerPoolLimit(const WorkerPoolLimit&) = delete;
    WorkerPoolLimit& operator=(const WorkerPoolLimit&) = delete;

    // The workers the pool may use now, under the tightest bound alive.
    static size_t workers() {
        return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    }

  private:
    std::optional<tbb::global_control> limit_;
};

}  // namespace quarvo
