#pragma once
// The distance functions only the kernels (and their tests) call: the
// fixed-size fast kernels and the dot product of two stored vectors, which
// calculate_distance hands its cases to, and the inline steps every exact
// distance is made of. Other targets go through kernels/simd_distance.h.
#include <cmath>
#include <cstddef>

#include "kernels/simd_distance.h"

namespace quarvo_index {

// Fast kernels for 32-bit data.
float cosine_distance_neon_unrolled_128(const float* a, size_t n, const float* b, size_t m);
float l2_distance_neon_unrolled_128(const float* a, size_t n, const float* b, size_t m);
float dot_product_neon_unrolled_128(const float* a, size_t n, const float* b, size_t m);

float dot_product_quantized(const QuantizedVector& a, const QuantizedVector& b);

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

// The distance between two rows of n elements of the kernels' precision, with
// their norms: one reduction and the metric's formula.
inline float row_distance(DistanceMetric metric, const RowKernels& rows, RowRef a, RowRef b,
                          size_t n, metric::CosineForm form) {
    return metric::from_reduction(metric, reduce_rows(metric, rows, a.data, b.data, n), a.norm,
                                  b.norm, form);
}

}  // namespace quarvo_index
