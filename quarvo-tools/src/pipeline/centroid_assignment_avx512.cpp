// The nearest-centroid loop on 16-lane AVX-512 vectors, eight rows at a time.
#include "pipeline/centroid_assignment_kernel.h"

namespace quarvo_tools::ordering::detail {
namespace {
typedef float Lanes16 __attribute__((vector_size(64)));
}  // namespace

void assign_rows_avx512(const float* rows, size_t count, size_t dimension, const float* panel,
                        size_t centroid_count, float* scratch, uint32_t* out) {
    assign_rows<Lanes16, 16, kAssignmentRowsPerTile>(rows, count, dimension, panel, centroid_count,
                                                     scratch, out);
}

}  // namespace quarvo_tools::ordering::detail
