// Portable kernels: the four-lane summation scheme in plain C++.
// Four running lane sums take the terms of each full group of four elements
// with fused multiply-adds; the lanes are combined as (s0 + s1) + (s2 + s3);
// the remaining n mod 4 terms are each rounded on their own and added unfused.
// This unit is compiled with floating-point contraction off so the tail stays
// unfused.
#include <cmath>

#include "kernels/kernel_sets.h"

namespace quarvo_index::detail {
namespace {

float dot_scalar(const float* a, const float* b, size_t n) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 = std::fma(a[i], b[i], s0);
        s1 = std::fma(a[i + 1], b[i + 1], s1);
        s2 = std::fma(a[i + 2], b[i + 2], s2);
        s3 = std::fma(a[i + 3], b[i + 3], s3);
    }
    float t = (s0 + s1) + (s2 + s3);
    for (; i < n; ++i) {
        const float term = a[i] * b[i];
        t += term;
    }
    return t;
}

float l2_squared_scalar(const float* a, const float* b, size_t n) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float d0 = a[i] - b[i];
        const float d1 = a[i + 1] - b[i + 1];
        const float d2 = a[i + 2] - b[i + 2];
        const float d3 = a[i + 3] - b[i + 3];
        s0 = std::fma(d0, d0, s0);
        s1 = std::fma(d1, d1, s1);
        s2 = std::fma(d2, d2, s2);
        s3 = std::fma(d3, d3, s3);
    }
    float t = (s0 + s1) + (s2 + s3);
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        const float term = d * d;
        t += term;
    }
    return t;
}

float sum_squares_scalar(const float* a, size_t n) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 = std::fma(a[i], a[i], s0);
        s1 = std::fma(a[i + 1], a[i + 1], s1);
        s2 = std::fma(a[i + 2], a[i + 2], s2);
        s3 = std::fma(a[i + 3], a[i + 3], s3);
    }
    float t = (s0 + s1) + (s2 + s3);
    for (; i < n; ++i) {
        const float term = a[i] * a[i];
        t += term;
    }
    return t;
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
    static const KernelSet set{dot_scalar, l2_squared_scalar, sum_squares_scalar,
                               dot_and_sum_squares_scalar};
    return set;
}

}  // namespace quarvo_index::detail
