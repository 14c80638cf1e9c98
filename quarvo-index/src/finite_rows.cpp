#include "finite_rows.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace quarvo_index {

uint64_t count_non_finite_rows(std::span<const float> rows, uint64_t n, uint64_t dimension) {
    if (dimension == 0) return 0;
    return tbb::parallel_reduce(
        tbb::blocked_range<uint64_t>(0, n, 1024), uint64_t{0},
        [&](const tbb::blocked_range<uint64_t>& range, uint64_t bad) {
            for (uint64_t r = range.begin(); r != range.end(); ++r) {
                const float* row = rows.data() + r * dimension;
                bad += !std::all_of(row, row + dimension, [](float x) { return std::isfinite(x); });
            }
            return bad;
        },
        std::plus<>());
}

}  // namespace quarvo_index
