#pragma once
// Distance kernels and their run-time selection.
#include <cstddef>

#include "kernels/vector_quantized.h"
#include "types.h"

namespace quarvo_index {

enum class SimdCapability { Scalar, Avx2, Avx512, Neon };

// The process-wide capability, decided once on first use.
SimdCapability simd_capability();
const char* simd_capability_name(SimdCapability capability);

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
};
const KernelSet& active_kernels();
// Every kernel set this processor can run (for tests and benchmarks).
const KernelSet& kernels_for(SimdCapability capability);
bool capability_supported(SimdCapability capability);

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
float calculate_distance(DistanceMetric metric, const QuantizedVector& a,
                         const QuantizedVector& b);

// calculate_distance for two Float32 vectors of length n, taking plain
// pointers: VectorRef arguments travel through memory on x86-64, which costs
// more than the distance itself on the small sizes.
float calculate_distance_f32(DistanceMetric metric, const float* a, const float* b, size_t n);

// calculate_distance for two Float32 vectors of length n whose norms (square
// root of the kernel's sum of squares) are already known: the same result as
// calculate_distance, at the cost of one dot product for Cosine.
float distance_f32_with_norms(DistanceMetric metric, const float* a, float norm_a,
                              const float* b, float norm_b, size_t n);
// The norm that distance_f32_with_norms expects for a vector.
float vector_norm(const float* a, size_t n);

}  // namespace quarvo_index
