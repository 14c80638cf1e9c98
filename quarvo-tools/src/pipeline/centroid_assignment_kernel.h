#pragma once
// The nearest-centroid loop, written once over a GCC vector type and compiled
// once per instruction set (each including file defines its own lane type).
//
// Layout: the centroids come as a panel of blocks of `kLanes` centroids; inside
// a block, component j of all its centroids is kLanes consecutive floats. One
// lane then follows one centroid through the components in order, so every
// distance is the plain single-precision sum of squared differences in
// component order: the same bits as the one-centroid-at-a-time loop.
//
// Everything here has internal linkage and uses no library template, so code
// built for one instruction set cannot be picked by the linker for another.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarvo_tools::ordering::detail {

// Rows handled together: each centroid block is read once per tile.
inline constexpr size_t kAssignmentRowsPerTile = 8;

// The loop for each instruction set; `scratch` holds kAssignmentRowsPerTile *
// (panel blocks) * lanes floats.
using AssignRowsFn = void (*)(const float* rows, size_t count, size_t dimension, const float* panel,
                              size_t centroid_count, float* scratch, uint32_t* out);
void assign_rows_portable(const float* rows, size_t count, size_t dimension, const float* panel,
                          size_t centroid_count, float* scratch, uint32_t* out);
#if defined(__x86_64__)
void assign_rows_avx2(const float* rows, size_t count, size_t dimension, const float* panel,
                      size_t centroid_count, float* scratch, uint32_t* out);
void assign_rows_avx512(const float* rows, size_t count, size_t dimension, const float* panel,
                        size_t centroid_count, float* scratch, uint32_t* out);
#endif

namespace {

// The index of the smallest of `count` distances, scanning in order from the
// largest finite float and moving only on a strictly smaller value: ties go to
// the lowest index, and NaN or infinite distances never win.
inline uint32_t nearest_of(const float* distances, size_t count) {
    float best = 3.40282347e+38f;
    uint32_t best_index = 0;
    for (size_t c = 0; c < count; ++c) {
        if (distances[c] < best) {
            best = distances[c];
            best_index = static_cast<uint32_t>(c);
        }
    }
    return best_index;
}

// For rows [0, count) of `rows` (row-major, `dimension` floats each), writes the
// nearest of the panel's `centroid_count` centroids to `out`.
template <typename Lanes, size_t kLanes, size_t kRows>
void assign_rows(const float* rows, size_t count, size_t dimension, const float* panel,
                 size_t centroid_count, float* scratch, uint32_t* out) {
    const size_t blocks = (centroid_count + kLanes - 1) / kLanes;
    const size_t row_stride = blocks * kLanes;
    for (size_t first = 0; first < count; first += kRows) {
        // A short last tile repeats its last row; the repeats are not written out.
        const float* tile[kRows];
        for (size_t r = 0; r < kRows; ++r) {
            const size_t row = first + r < count ? first + r : count - 1;
            tile[r] = rows + row * dimension;
        }
        for (size_t b = 0; b < blocks; ++b) {
            const float* block = panel + b * dimension * kLanes;
            Lanes sums[kRows] = {};
            for (size_t j = 0; j < dimension; ++j) {
                Lanes centroid_values;
                std::memcpy(&centroid_values, block + j * kLanes, sizeof(Lanes));
#pragma GCC unroll 16
                for (size_t r = 0; r < kRows; ++r) {
                    const Lanes difference = centroid_values - tile[r][j];
                    sums[r] += difference * difference;
                }
            }
            for (size_t r = 0; r < kRows; ++r) {
                std::memcpy(scratch + r * row_stride + b * kLanes, &sums[r], sizeof(Lanes));
            }
        }
        for (size_t r = 0; r < kRows && first + r < count; ++r) {
            out[first + r] = nearest_of(scratch + r * row_stride, centroid_count);
        }
    }
}

}  // namespace
}  // namespace quarvo_tools::ordering::detail
