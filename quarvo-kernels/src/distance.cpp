// The exact distances every comparison of the index goes through: a kernel
// reduction turned into a distance by the metric's formula (metric_formula.h).
//
// Operands of one precision are reduced in place by that precision's row
// kernels; only operands of two different precisions are decoded, into
// per-thread scratch arrays.
#include <algorithm>
#include <cmath>
#include <vector>

#include "distance_kernels.h"

namespace quarvo_index {
namespace {

using metric::CosineForm;

inline const KernelSet& kernels() {
    static const KernelSet& active = active_kernels();
    return active;
}

// Distance of two float arrays of lengths n (a) and m (b): the reduction over
// the common length; norms, where the metric reads them, over each whole array.
float distance_f32(DistanceMetric metric, const float* a, size_t n, const float* b, size_t m,
                   CosineForm form) {
    const KernelSet& k = kernels();
    const size_t common = std::min(n, m);
    if (!metric::uses_norms(metric)) {
        return metric::from_reduction(metric, reduce_rows(metric, k.f32_rows, a, b, common), 0.0f,
                                      0.0f, form);
    }
    float dot, sum_squares_a, sum_squares_b;
    if (n == m) {
        k.dot_and_sum_squares(a, b, n, &dot, &sum_squares_a, &sum_squares_b);
    } else {
        dot = k.dot(a, b, common);
        sum_squares_a = k.sum_squares(a, n);
        sum_squares_b = k.sum_squares(b, m);
    }
    return metric::from_reduction(metric, dot, std::sqrt(sum_squares_a), std::sqrt(sum_squares_b),
                                  form);
}

// The fixed-size fast lengths take the fast cosine form.
CosineForm cosine_form_f32(size_t n) {
    return is_fast_length(n) ? CosineForm::FastLength : CosineForm::General;
}

// Per-thread decode buffers for operands of two different precisions (grown,
// never shrunk).
struct DecodeScratch {
    std::vector<float> a;
    std::vector<float> b;
};

DecodeScratch& decode_scratch() {
    thread_local DecodeScratch scratch;
    return scratch;
}

const float* as_floats(const QuantizedVector& v, std::vector<float>& buffer) {
    if (v.precision() == VectorPrecision::Float32) return v.f32_data();
    if (buffer.size() < v.size()) buffer.resize(v.size());
    decode_into(v.words(), v.size(), v.precision(), buffer.data());
    return buffer.data();
}

bool same_form(const QuantizedVector& a, const QuantizedVector& b) {
    return a.precision() == b.precision() && a.size() == b.size();
}

// A vector in place, with its norm when the metric reads it.
RowRef row_of(const QuantizedVector& v, const RowKernels& rows, bool norm) {
    return {v.bytes(), norm ? row_norm(rows, v.bytes(), v.size()) : 0.0f};
}

}  // namespace

float cosine_distance_neon_unrolled_128(const float* a, size_t n, const float* b, size_t m) {
    return distance_f32(DistanceMetric::Cosine, a, n, b, m, CosineForm::FastLength);
}

float l2_distance_neon_unrolled_128(const float* a, size_t n, const float* b, size_t m) {
    return distance_f32(DistanceMetric::Euclidean, a, n, b, m, CosineForm::FastLength);
}

float dot_product_neon_unrolled_128(const float* a, size_t n, const float* b, size_t m) {
    return kernels().dot(a, b, std::min(n, m));
}

float dot_product_quantized(const QuantizedVector& a, const QuantizedVector& b) {
    const size_t n = std::min(a.size(), b.size());
    if (a.precision() == b.precision()) {
        return kernels().rows(a.precision()).dot(a.bytes(), b.bytes(), n);
    }
    DecodeScratch& scratch = decode_scratch();
    return kernels().dot(as_floats(a, scratch.a), as_floats(b, scratch.b), n);
}

float calculate_distance_f32(DistanceMetric metric, const float* a, const float* b, size_t n) {
    return distance_f32(metric, a, n, b, n, cosine_form_f32(n));
}

float calculate_distance(DistanceMetric metric, const QuantizedVector& a,
                         const QuantizedVector& b) {
    if (a.precision() == VectorPrecision::Float32 && b.precision() == VectorPrecision::Float32) {
        return distance_f32(metric, a.f32_data(), a.size(), b.f32_data(), b.size(),
                            cosine_form_f32(a.size()));
    }
    if (same_form(a, b)) {
        const RowKernels& rows = kernels().rows(a.precision());
        const bool norms = metric::uses_norms(metric);
        return row_distance(metric, rows, row_of(a, rows, norms), row_of(b, rows, norms), a.size(),
                            CosineForm::General);
    }
    DecodeScratch& scratch = decode_scratch();
    return distance_f32(metric, as_floats(a, scratch.a), a.size(), as_floats(b, scratch.b),
                        b.size(), CosineForm::General);
}

float vector_norm(const float* a, size_t n) {
    return std::sqrt(kernels().sum_squares(a, n));
}

float stored_row_norm(VectorPrecision precision, const void* row, size_t n) {
    return row_norm(kernels().rows(precision), row, n);
}

const RowKernels& active_row_kernels(VectorPrecision precision) {
    return kernels().rows(precision);
}

float distance_f32_with_norms(DistanceMetric metric, const float* a, float norm_a, const float* b,
                              float norm_b, size_t n) {
    return metric::from_reduction(metric, reduce_rows(metric, kernels().f32_rows, a, b, n), norm_a,
                                  norm_b, cosine_form_f32(n));
}

}  // namespace quarvo_index
