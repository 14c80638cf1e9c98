#pragma once
// Parallel iteration over an index range on the process-wide worker pool
// (oneTBB's), as the index runs its own loops.
//
// Under ThreadSanitizer the pool's own synchronisation is invisible (the
// packaged oneTBB is not instrumented), so sanitizer builds run the same loop
// on plain threads, whose start and join the sanitizer understands. Results
// do not depend on how the range is split.
#include <algorithm>
#include <cstddef>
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
#endif

namespace quarvo {

// Calls body(first, last) on disjoint sub-ranges covering [begin, end), each at
// most `grain` long when grain > 0 (0 lets the pool choose).
template <typename Body>
void parallel_for_ranges(size_t begin, size_t end, size_t grain, Body&& body) {
    if (begin >= end) return;
#ifdef QUARVO_PLAIN_THREADS
    const size_t workers =
        std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), 4));
    const size_t step =
        grain > 0 ? grain : std::max<size_t>(1, (end - begin + workers - 1) / workers);
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (size_t first = begin + w * step; first < end; first += workers * step) {
                body(first, std::min(end, first + step));
            }
        });
    }
    for (auto& t : threads) t.join();
#else
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, std::max<size_t>(1, grain)),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
#endif
}

}  // namespace quarvo
