// The nearest-centroid loop on 8-lane AVX2 vectors, eight rows at a time.
#include "pipeline/centroid_assignment_kernel.h"

namespace quarvo_tools::ordering::detail {
namespace {
typedef float Lanes8 __attribute__((vector_size(32)));
}  // namespace

void assign_rows_avx2(const float* rows, size_t count, size_t dimension, const float* panel,
                      size_t centroid_count, float* scratch, uint32_t* out) {
    assign_rows<Lanes8, 8, kAssignmentRowsPerTile>(rows, count, dimension, panel, centroid_count,
                                                   scratch, out);
}

}  // namespace quarvo_tools::ordering::detail
