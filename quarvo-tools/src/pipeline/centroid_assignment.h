#pragma once
// Nearest-centroid assignment for the k-means ordering: every row gets the
// index of the centroid at the smallest squared Euclidean distance.
#include <cstdint>
#include <span>

#include "kernels/simd_capability.h"

namespace quarvo_tools::ordering {

// For each row of `rows` (row-major, `dimension` floats each), writes to
// `assignment` the index of its nearest centroid among `centroids` (also
// row-major). A distance is the sum of the squared differences taken in
// component order in single precision; the scan starts from the largest finite
// float and takes a centroid only when it is strictly nearer, so ties go to the
// lowest index and a row whose distances are all NaN or infinite stays at 0.
// Runs on the process-wide worker pool; the result does not depend on it.
void assign_nearest_centroids(std::span<const float> rows, size_t dimension,
                              std::span<const float> centroids, std::span<uint32_t> assignment);

// The same with the loop of one instruction set (which the processor must
// support), for tests and benchmarks.
void assign_nearest_centroids(std::span<const float> rows, size_t dimension,
                              std::span<const float> centroids, std::span<uint32_t> assignment,
                              quarvo_index::SimdCapability capability);

}  // namespace quarvo_tools::ordering
