#pragma once
// Distance kernels and their run-time selection.
#include <cstddef>

#include "kernels/metric_formula.h"
#include "kernels/metric_precision.h"
#include "kernels/simd_capability.h"
#include "kernels/vector_quantized.h"

namespace quarvo_index {

// The reductions over two stored rows of one precision, read in place: 16-bit
// rows are widened in registers, never decoded into memory. Float16 rows give
// what the Float32 kernels give on the decoded floats; BFloat16 rows agree with
// them within rounding.
struct RowKernels {
    float (*dot)(const void* a, const void* b, size_t n);
    float (*l2_squared)(const void* a, const void* b, size_t n);
    float (*sum_squares)(const void* a, size_t n);
};

// The three reductions every distance is built from, for the chosen capability.
// On Neon they follow the four-lane scheme exactly; the x86 kernels agree with
// it within rounding.
struct KernelSet {
    float (*dot)(const float* a, const float* b, size_t n);
    float (*l2_squared)(const float* a, const float* b, size_t n);
    float (*sum_squares)(const float* a, size_t n);
    // dot(a, b, n), sum_squares(a, n) and sum_squares(b, n) in one pass over
    // the data, each bit-identical to the separate reduction.
    void (*dot_and_sum_squares)(const float* a, const float* b, size_t n, float* dot,
                                float* sum_squares_a, float* sum_squares_b);
    RowKernels f32_rows;
    RowKernels f16_rows;
    RowKernels bf16_rows;
    const RowKernels& rows(VectorPrecision precision) const {
        return precision == VectorPrecision::Float16    ? f16_rows
               : precision == VectorPrecision::BFloat16 ? bf16_rows
                                                        : f32_rows;
    }
};
// The set for this processor (the product quantizer's sums of squares).
const KernelSet& active_kernels();
// Every kernel set this processor can run (for tests and benchmarks).
const KernelSet& kernels_for(SimdCapability capability);

// True for the embedding sizes served by the fixed-size fast kernels.
inline bool is_fast_length(size_t n) {
    return n == 128 || n == 256 || n == 512 || n == 768 || n == 1536;
}

// The entry points, by caller (the table in docs/architecture.md):

// The graph's comparisons of stored rows (graph/graph_internals.h): the
// active row kernels of the index's precision, called in place inline, and
// the norm kept beside each row.
const RowKernels& active_row_kernels(VectorPrecision precision);
float stored_row_norm(VectorPrecision precision, const void* row, size_t n);

// The exact distance between two stored vectors under `metric` (fast path for
// Float32 at the five lengths): HnswIndex::calculate_distance, and the product
// quantizer's estimate where it has none.
float calculate_distance(DistanceMetric metric, const QuantizedVector& a, const QuantizedVector& b);

// calculate_distance for two Float32 vectors of length n, taking plain
// pointers (the product quantizer's rows are plain float arrays).
float calculate_distance_f32(DistanceMetric metric, const float* a, const float* b, size_t n);

// The public interface's exact_distance and row_norm: calculate_distance for
// two Float32 vectors of length n whose norms (square root of the kernel's
// sum of squares) are already known, at the cost of one dot product for
// Cosine; and the norm it expects for a vector.
float distance_f32_with_norms(DistanceMetric metric, const float* a, float norm_a, const float* b,
                              float norm_b, size_t n);
float vector_norm(const float* a, size_t n);

}  // namespace quarvo_index
