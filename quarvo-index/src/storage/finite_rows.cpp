/*
 * Counts the rows of a flat, row-major float array that hold a NaN or infinity, or a magnitude too
 * large for a narrower format. Both functions split the rows into parallel ranges, count locally
 * and add to a shared atomic once per range, so workers rarely contend for it.
 */
#include "storage/finite_rows.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "runtime/parallel_for.h"

namespace quarvo_index {

// The span must hold at least n * dimension floats. A row counts once, however many such values it
// has.
uint64_t count_non_finite_rows(std::span<const float> rows, uint64_t n, uint64_t dimension) {
    if (dimension == 0) return 0;
    std::atomic<uint64_t> bad{0};
    quarvo::parallel_for_ranges(0, n, 1024, [&](size_t first, size_t last) {
        uint64_t here = 0;
        for (size_t r = first; r != last; ++r) {
            const float* row = rows.data() + r * dimension;
            here += !std::all_of(row, row + dimension, [](float x) { return std::isfinite(x); });
        }
        bad.fetch_add(here, std::memory_order_relaxed);
    });
    return bad.load(std::memory_order_relaxed);
}

uint64_t count_rows_beyond_precision(VectorPrecision precision, std::span<const float> rows,
                                     uint64_t dimension) {
    // The smallest magnitude (as float bits) that rounds to an infinity.
    uint32_t rounds_to_infinity = 0;
    if (precision == VectorPrecision::Float16) rounds_to_infinity = 0x477FF000u;   // 65520
    if (precision == VectorPrecision::BFloat16) rounds_to_infinity = 0x7F7F8000u;  // ~3.3962e38
    if (rounds_to_infinity == 0 || dimension == 0) return 0;
    const uint64_t n = rows.size() / dimension;
    std::atomic<uint64_t> beyond{0};
    quarvo::parallel_for_ranges(0, n, 1024, [&](size_t first, size_t last) {
        uint64_t here = 0;
        for (size_t r = first; r != last; ++r) {
            const float* row = rows.data() + r * dimension;
            uint32_t over = 0;
            for (uint64_t i = 0; i < dimension; ++i) {
                // With the sign bit cleared, float bit patterns sort by magnitude, so one integer
                // comparison serves both signs: -70000 compares as 70000 and passes the 65520
                // limit. Infinities and NaNs lie above both limits and count too.
                const uint32_t magnitude = std::bit_cast<uint32_t>(row[i]) & 0x7FFFFFFFu;
                over |= magnitude >= rounds_to_infinity;
            }
            here += over;
        }
        beyond.fetch_add(here, std::memory_order_relaxed);
    });
    return beyond.load(std::memory_order_relaxed);
}

}  // namespace quarvo_index
