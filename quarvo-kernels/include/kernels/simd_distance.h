#pragma once
// Distance kernels and their run-time selection.
#include <cmath>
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
const KernelSet& active_kernels();
// Every kernel set this processor can run (for tests and benchmarks).
const KernelSet& kernels_for(SimdCapability capability);

// True for the embedding sizes served by the fixed-size fast kernels.
inline bool is_fast_length(size_t n) {
    return n == 128 || n == 256 || n == 512 || n == 768 || n == 1536;
}

// Fast kernels for 32-bit data.
float cosine_distance_neon_unrolled_128(const float* a, size_t n, const float* b, size_t m);
float l2_distance_neon_unrolled_128(const float* a, size_t n, const float* b, size_t m);
float dot_product_neon_unrolled_128(const float* a, size_t n, const float* b, size_t m);

float dot_product_quantized(VectorRef a, VectorRef b);
float dot_product_quantized(const QuantizedVector& a, const QuantizedVector& b);
// The exact distance under `metric` (fast path for Float32 at the five lengths).
float calculate_distance(DistanceMetric metric, VectorRef a, VectorRef b);
float calculate_distance(DistanceMetric metric, const QuantizedVector& a, const QuantizedVector& b);

// calculate_distance for two Float32 vectors of length n, taking plain
// pointers: VectorRef arguments travel through memory on x86-64, which costs
// more than the distance itself on the small sizes.
float calculate_distance_f32(DistanceMetric metric, const float* a, const float* b, size_t n);

// calculate_distance for two Float32 vectors of length n whose norms (square
// root of the kernel's sum of squares) are already known: the same result as
// calculate_distance, at the cost of one dot product for Cosine.
float distance_f32_with_norms(DistanceMetric metric, const float* a, float norm_a, const float* b,
                              float norm_b, size_t n);
// The norm that distance_f32_with_norms expects for a vector.
float vector_norm(const float* a, size_t n);

// The active row kernels of one precision.
const RowKernels& active_row_kernels(VectorPrecision precision);

// The reduction `metric` needs over two rows of n elements.
inline float reduce_rows(DistanceMetric metric, const RowKernels& rows, const void* a,
                         const void* b, size_t n) {
    return metric::reduction_of(metric) == metric::Reduction::SquaredDifference
               ? rows.l2_squared(a, b, n)
               : rows.dot(a, b, n);
}

// The norm of a row: the square root of its sum of squares.
inline float row_norm(const RowKernels& rows, const void* row, size_t n) {
    return std::sqrt(rows.sum_squares(row, n));
}
// row_norm with the active kernels of the row's precision.
float stored_row_norm(VectorPrecision precision, const void* row, size_t n);

// The distance between two rows of one precision whose norms are known: one
// reduction and the metric's formula.
inline float row_distance(DistanceMetric metric, const RowKernels& rows, const void* a,
                          float norm_a, const void* b, float norm_b, size_t n,
                          metric::CosineForm form) {
    return metric::from_reduction(metric, reduce_rows(metric, rows, a, b, n), norm_a, norm_b, form);
}

}  // namespace quarvo_index
