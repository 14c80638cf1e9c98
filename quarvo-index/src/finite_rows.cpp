/*
 * Tests rows in parallel ranges, each adding its own tally once to a shared atomic total.
 */
#include "finite_rows.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "parallel_for.h"

namespace quarvo_index {

uint64_t count_non_finite_rows(std::span<const float> rows, uint64_t n, uint64_t dimension) {
    if (dimension == 0) return 0;
    std::atomic<uint64_t> bad{0};
    parallel_for_ranges(0, n, 1024, [&](size_t first, size_t last) {
        uint64_t here = 0;
        for (size_t r = first; r != last; ++r) {
            const float* row = rows.data() + r * dimension;
            // A row adds 1 however many bad values it holds; the scan stops at the first.
            here += !std::all_of(row, row + dimension, [](float x) { return std::isfinite(x); });
        }
        // Relaxed order suffices: the counter publishes no other data.
        bad.fetch_add(here, std::memory_order_relaxed);
    });
    return bad.load(std::memory_order_relaxed);
}

}  // namespace quarvo_index
