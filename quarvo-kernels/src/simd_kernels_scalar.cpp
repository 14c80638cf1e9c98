// Portable kernels: the four-lane summation scheme in plain C++.
// Four running lane sums take the terms of each full group of four elements
// with fused multiply-adds; the lanes are combined as (s0 + s1) + (s2 + s3);
// the remaining n mod 4 terms are each rounded on their own and added unfused.
// This unit is compiled with floating-point contraction off so the tail stays
// unfused.
#include <cmath>

#include "kernel_sets.h"
#include "kernels/vector_quantized.h"

namespace quarvo_index::detail {
namespace {

// One element of a row widened to single precision.
struct F32Element {
    using Element = float;
    static float widen(float x) { return x; }
};
struct F16Element {
    using Element = uint16_t;
    static float widen(uint16_t w) { return f16_to_f32(w); }
};
struct Bf16Element {
    using Element = uint16_t;
    static float widen(uint16_t w) { return bf16_to_f32(w); }
};

// The four-lane scheme over widened elements: a 16-bit row gives exactly what
// its decoded floats give.
template <class E>
float dot_four_lane(const typename E::Element* a, const typename E::Element* b, size_t n) {
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (size_t j = 0; j < 4; ++j)
            s[j] = std::fma(E::widen(a[i + j]), E::widen(b[i + j]), s[j]);
    }
    float t = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i) {
        const float term = E::widen(a[i]) * E::widen(b[i]);
        t += term;
    }
    return t;
}

template <class E>
float l2_squared_four_lane(const typename E::Element* a, const typename E::Element* b, size_t n) {
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (size_t j = 0; j < 4; ++j) {
            const float d = E::widen(a[i + j]) - E::widen(b[i + j]);
            s[j] = std::fma(d, d, s[j]);
        }
    }
    float t = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i) {
        const float d = E::widen(a[i]) - E::widen(b[i]);
        const float term = d * d;
        t += term;
    }
    return t;
}

float dot_scalar(const float* a, const float* b, size_t n) {
    return dot_four_lane<F32Element>(a, b, n);
}

float l2_squared_scalar(const float* a, const float* b, size_t n) {
    return l2_squared_four_lane<F32Element>(a, b, n);
}

float sum_squares_scalar(const float* a, size_t n) {
    return dot_four_lane<F32Element>(a, a, n);
}

template <class E>
constexpr RowKernels row_kernels() {
    return row_kernels_of<typename E::Element, dot_four_lane<E>, l2_squared_four_lane<E>>();
}

void dot_and_sum_squares_scalar(const float* a, const float* b, size_t n, float* dot,
                                float* sum_squares_a, float* sum_squares_b) {
    float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float sa[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float sb[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (size_t j = 0; j < 4; ++j) {
            d[j] = std::fma(a[i + j], b[i + j], d[j]);
            sa[j] = std::fma(a[i + j], a[i + j], sa[j]);
            sb[j] = std::fma(b[i + j], b[i + j], sb[j]);
        }
    }
    float td = (d[0] + d[1]) + (d[2] + d[3]);
    float ta = (sa[0] + sa[1]) + (sa[2] + sa[3]);
    float tb = (sb[0] + sb[1]) + (sb[2] + sb[3]);
    for (; i < n; ++i) {
        const float term_d = a[i] * b[i];
        const float term_a = a[i] * a[i];
        const float term_b = b[i] * b[i];
        td += term_d;
        ta += term_a;
        tb += term_b;
    }
    *dot = td;
    *sum_squares_a = ta;
    *sum_squares_b = tb;
}

}  // namespace

const KernelSet& scalar_kernel_set() {
    static const KernelSet set{dot_scalar,
                               l2_squared_scalar,
                               sum_squares_scalar,
                               dot_and_sum_squares_scalar,
                               row_kernels<F32Element>(),
                               row_kernels<F16Element>(),
                               row_kernels<Bf16Element>()};
    return set;
}

}  // namespace quarvo_index::detail
