/*
 * Lays the centroids out as a panel of lane-wide blocks, then hands ranges of rows to the worker
 * pool, where the loop for one instruction set finds each row's nearest centroid. That loop and
 * its lane count are picked together, once per call, because the panel's layout has to match the
 * loop that reads it. The tasks share the panel read-only; each has its own scratch and writes its
 * own slice of the output, so they need no locking.
 */
#include "pipeline/centroid_assignment.h"

#include <vector>

#include "pipeline/centroid_assignment_kernel.h"
#include "runtime/parallel_for.h"

namespace quarvo_tools::ordering {

namespace detail {
namespace {
typedef float Lanes4 __attribute__((vector_size(16)));
}  // namespace

void assign_rows_portable(const float* rows, size_t count, size_t dimension, const float* panel,
                          size_t centroid_count, float* scratch, uint32_t* out) {
    assign_rows<Lanes4, 4, kAssignmentRowsPerTile>(rows, count, dimension, panel, centroid_count,
                                                   scratch, out);
}
}  // namespace detail

namespace {

// The lane count must equal the one its function is instantiated with: the panel is built with the
// former and read with the latter.
struct AssignmentLoop {
    size_t lanes;
    detail::AssignRowsFn assign_rows;
};

AssignmentLoop loop_for(quarvo_index::SimdCapability capability) {
    switch (capability) {
#if defined(__x86_64__)
        case quarvo_index::SimdCapability::Avx512:
        case quarvo_index::SimdCapability::Avx512Bf16:
            return {16, &detail::assign_rows_avx512};
        case quarvo_index::SimdCapability::Avx2:
            return {8, &detail::assign_rows_avx2};
#endif
        // Off x86-64 the wider cases are compiled out and every capability ends here.
        default:
            return {4, &detail::assign_rows_portable};
    }
}

// Blocks of `lanes` centroids, component-major inside a block; the lanes past
// the last centroid hold zeros and are never scanned.
std::vector<float> centroid_panel(std::span<const float> centroids, size_t dimension,
                                  size_t lanes) {
    const size_t count = centroids.size() / dimension;
    // Rounded up: 10 centroids on 8 lanes take 2 blocks, the second with 6 padding lanes.
    const size_t blocks = (count + lanes - 1) / lanes;
    std::vector<float> panel(blocks * dimension * lanes, 0.0f);
    for (size_t c = 0; c < count; ++c) {
        const float* centroid = centroids.data() + c * dimension;
        // On 8 lanes, centroid 9 starts at block 1, lane 1, and its next component lies 8 floats
        // further on.
        float* lane = panel.data() + (c / lanes) * dimension * lanes + c % lanes;
        for (size_t j = 0; j < dimension; ++j) lane[j * lanes] = centroid[j];
    }
    return panel;
}

// Rows per task: enough tiles to amortise the scratch space, small enough to
// spread a modest data set over every worker.
constexpr size_t kRowsPerTask = 16 * detail::kAssignmentRowsPerTile;

}  // namespace

void assign_nearest_centroids(std::span<const float> rows, size_t dimension,
                              std::span<const float> centroids, std::span<uint32_t> assignment,
                              quarvo_index::SimdCapability capability) {
    // The dimension must not be zero, since it divides before the check for empty input.
    const size_t row_count = rows.size() / dimension;
    const size_t centroid_count = centroids.size() / dimension;
    // Without centroids the assignment is left as the caller passed it.
    if (row_count == 0 || centroid_count == 0) return;
    const AssignmentLoop loop = loop_for(capability);
    const std::vector<float> panel = centroid_panel(centroids, dimension, loop.lanes);
    // One float per lane, padding included, for each row of a tile: 10 centroids on 8 lanes need 8
    // * 16 = 128.
    const size_t scratch_floats = detail::kAssignmentRowsPerTile * (panel.size() / dimension);
    quarvo::parallel_for_ranges(0, row_count, kRowsPerTask, [&](size_t begin, size_t end) {
        std::vector<float> scratch(scratch_floats);
        loop.assign_rows(rows.data() + begin * dimension, end - begin, dimension, panel.data(),
                         centroid_count, scratch.data(), assignment.data() + begin);
    });
}

void assign_nearest_centroids(std::span<const float> rows, size_t dimension,
                              std::span<const float> centroids, std::span<uint32_t> assignment) {
    assign_nearest_centroids(rows, dimension, centroids, assignment,
                             quarvo_index::simd_capability());
}

}  // namespace quarvo_tools::ordering
