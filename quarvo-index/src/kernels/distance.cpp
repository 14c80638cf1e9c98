// The exact distances every comparison of the index goes through.
//
// Float32 operands never allocate: they are handed straight to the active
// kernel set. 16-bit operands are decoded into per-thread scratch arrays first.
#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/simd_distance.h"

namespace quarvo_index {
namespace {

// Turns a metric and two vectors into one float where smaller means closer. Pairs of Float32
// vectors are routed by length: fast lengths use the cosine rule with a norm threshold, other
// lengths the rule with an added constant. Pairs with a 16-bit operand are decoded and take the
// general path at any length. Callers that already hold the norms use distance_f32_with_norms,
// which needs one dot product per cosine. The arithmetic itself runs in a kernel set shared by all
// threads.
constexpr float kTinyNorm = 1e-10f;
constexpr float kCosineEpsilon = 1e-8f;

// The kernel set is picked on the first call and kept for the life of the process; the static's
// initialization is thread-safe.
inline const KernelSet& kernels() {
    static const KernelSet& active = active_kernels();
    return active;
}

// Cosine of the fixed-size fast kernels: norms below 1e-10 give exactly 1.
inline float cosine_from_norms(float dot, float norm_a, float norm_b) {
    if (norm_a < kTinyNorm || norm_b < kTinyNorm) return 1.0f;
    return 1.0f - dot / (norm_a * norm_b);
}

// Cosine of the general path: a small constant keeps the division finite.
inline float cosine_with_epsilon(float dot, float norm_a, float norm_b) {
    // For ordinary norms the constant vanishes in float rounding, but it shows for tiny ones: two
    // equal vectors of norm 1e-4 give 1 - 1e-8 / 2e-8 = 0.5, where cosine_from_norms gives 0.
    return 1.0f - dot / (norm_a * norm_b + kCosineEpsilon);
}

// General-path distance of two float arrays of lengths n (a) and m (b).
float general_distance_f32(DistanceMetric metric, const float* a, size_t n, const float* b,
                           size_t m) {
    const KernelSet& k = kernels();
    // With unequal lengths the products cover the shared prefix, while the cosine norms cover each
    // whole vector. For (3, 4) and (3, 4, 12) the dot is 25 and the norms are 5 and 13, so the
    // distance is about 1 - 25/65 = 0.62.
    const size_t common = std::min(n, m);
    switch (metric) {
        case DistanceMetric::DotProduct:
            // Negated so that a larger dot product ranks as a smaller distance.
            return -k.dot(a, b, common);
        case DistanceMetric::Euclidean:
            return std::sqrt(k.l2_squared(a, b, common));
        case DistanceMetric::Cosine: {
            if (n == m) {
                float dot, sum_squares_a, sum_squares_b;
                k.dot_and_sum_squares(a, b, n, &dot, &sum_squares_a, &sum_squares_b);
                return cosine_with_epsilon(dot, std::sqrt(sum_squares_a), std::sqrt(sum_squares_b));
            }
            return cosine_with_epsilon(k.dot(a, b, common), std::sqrt(k.sum_squares(a, n)),
                                       std::sqrt(k.sum_squares(b, m)));
        }
    }
    return 0.0f;
}

// Per-thread decode buffers for 16-bit operands (grown, never shrunk).
struct DecodeScratch {
    std::vector<float> a;
    std::vector<float> b;
};

// The two buffers let both operands of a pair stay decoded at once. The next decode on the same
// thread overwrites them, so pointers into them must not be kept.
DecodeScratch& decode_scratch() {
    thread_local DecodeScratch scratch;
    return scratch;
}

// Float32 data is returned in place and leaves the buffer untouched. A buffer can be longer than
// the vector and hold old values past v.len, so callers must take the length from the VectorRef.
const float* as_floats(VectorRef v, std::vector<float>& buffer) {
    if (v.precision == VectorPrecision::Float32) return static_cast<const float*>(v.data);
    if (buffer.size() < v.len) buffer.resize(v.len);
    decode_into(v.data, v.len, v.precision, buffer.data());
    return buffer.data();
}

}  // namespace

float cosine_distance_neon_unrolled_128(const float* a, size_t n, const float* b, size_t m) {
    const KernelSet& k = kernels();
    if (n == m) {
        float dot, sum_squares_a, sum_squares_b;
        k.dot_and_sum_squares(a, b, n, &dot, &sum_squares_a, &sum_squares_b);
        return cosine_from_norms(dot, std::sqrt(sum_squares_a), std::sqrt(sum_squares_b));
    }
    const float dot = k.dot(a, b, std::min(n, m));
    return cosine_from_norms(dot, std::sqrt(k.sum_squares(a, n)), std::sqrt(k.sum_squares(b, m)));
}

float l2_distance_neon_unrolled_128(const float* a, size_t n, const float* b, size_t m) {
    return std::sqrt(kernels().l2_squared(a, b, std::min(n, m)));
}

// Returns the plain dot product, where larger means more alike; distance_f32 applies the minus
// sign.
float dot_product_neon_unrolled_128(const float* a, size_t n, const float* b, size_t m) {
    return kernels().dot(a, b, std::min(n, m));
}

float dot_product_quantized(VectorRef a, VectorRef b) {
    const size_t n = std::min(a.len, b.len);
    if (a.precision == VectorPrecision::Float32 && b.precision == VectorPrecision::Float32) {
        return kernels().dot(static_cast<const float*>(a.data), static_cast<const float*>(b.data),
                             n);
    }
    DecodeScratch& scratch = decode_scratch();
    const float* fa = as_floats(a, scratch.a);
    const float* fb = as_floats(b, scratch.b);
    return kernels().dot(fa, fb, n);
}

float dot_product_quantized(const QuantizedVector& a, const QuantizedVector& b) {
    return dot_product_quantized(a.ref(), b.ref());
}

namespace {

float distance_f32(DistanceMetric metric, const float* a, size_t n, const float* b, size_t m) {
    // The branch changes results for cosine only; Euclidean and dot product compute the same on
    // both paths.
    if (is_fast_length(n)) {
        switch (metric) {
            case DistanceMetric::Cosine:
                return cosine_distance_neon_unrolled_128(a, n, b, m);
            case DistanceMetric::Euclidean:
                return l2_distance_neon_unrolled_128(a, n, b, m);
            case DistanceMetric::DotProduct:
                return -dot_product_neon_unrolled_128(a, n, b, m);
        }
    }
    return general_distance_f32(metric, a, n, b, m);
}

}  // namespace

float calculate_distance_f32(DistanceMetric metric, const float* a, const float* b, size_t n) {
    return distance_f32(metric, a, n, b, n);
}

float calculate_distance(DistanceMetric metric, VectorRef a, VectorRef b) {
    if (a.precision == VectorPrecision::Float32 && b.precision == VectorPrecision::Float32) {
        return distance_f32(metric, static_cast<const float*>(a.data), a.len,
                            static_cast<const float*>(b.data), b.len);
    }
    DecodeScratch& scratch = decode_scratch();
    const float* fa = as_floats(a, scratch.a);
    const float* fb = as_floats(b, scratch.b);
    // The general path is taken even at a fast length, so cosine here follows the added-constant
    // rule, unlike a Float32 pair of that length.
    return general_distance_f32(metric, fa, a.len, fb, b.len);
}

float calculate_distance(DistanceMetric metric, const QuantizedVector& a,
                         const QuantizedVector& b) {
    if (a.precision() == VectorPrecision::Float32 && b.precision() == VectorPrecision::Float32) {
        return distance_f32(metric, a.f32_data(), a.size(), b.f32_data(), b.size());
    }
    return calculate_distance(metric, a.ref(), b.ref());
}

float vector_norm(const float* a, size_t n) {
    return std::sqrt(kernels().sum_squares(a, n));
}

// The norms must be the square roots that vector_norm returns, not sums of squares, and belong to
// these same n values. Euclidean and dot product ignore them.
float distance_f32_with_norms(DistanceMetric metric, const float* a, float norm_a, const float* b,
                              float norm_b, size_t n) {
    const KernelSet& k = kernels();
    switch (metric) {
        case DistanceMetric::Cosine: {
            const float dot = k.dot(a, b, n);
            // Picks the rule by length just as distance_f32 does, so stored norms and freshly
            // computed ones lead to the same formula.
            return is_fast_length(n) ? cosine_from_norms(dot, norm_a, norm_b)
                                     : cosine_with_epsilon(dot, norm_a, norm_b);
        }
        case DistanceMetric::Euclidean:
            return std::sqrt(k.l2_squared(a, b, n));
        case DistanceMetric::DotProduct:
            return -k.dot(a, b, n);
    }
    return 0.0f;
}

}  // namespace quarvo_index
