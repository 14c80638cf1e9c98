// 64-bit Arm kernels: exactly the four-lane summation scheme, with the four
// lane sums held in one NEON register and updated by vfmaq_f32. The result is
// bit-identical to the portable scalar kernels.
#include <arm_neon.h>

#include <cstring>

#include "kernels/kernel_sets.h"

namespace quarvo_index::detail {
namespace {

// The lanes are added by hand to fix the order. For lanes 1e8, 1, -1e8, 1 this order gives 0,
// because each 1 is lost to rounding, while (s0 + s2) + (s1 + s3) would give 2.
inline float combine_lanes(float32x4_t acc) {
    const float s0 = vgetq_lane_f32(acc, 0);
    const float s1 = vgetq_lane_f32(acc, 1);
    const float s2 = vgetq_lane_f32(acc, 2);
    const float s3 = vgetq_lane_f32(acc, 3);
    return (s0 + s1) + (s2 + s3);
}

// Lane k sums the products at indices that leave remainder k when divided by 4. With n = 23, one
// pass takes 16 elements, one step takes 4 and the scalar loop takes 3; n = 0 returns 0.
float dot_neon(const float* a, const float* b, size_t n) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const float32x4_t a0 = vld1q_f32(a + i), b0 = vld1q_f32(b + i);
        const float32x4_t a1 = vld1q_f32(a + i + 4), b1 = vld1q_f32(b + i + 4);
        const float32x4_t a2 = vld1q_f32(a + i + 8), b2 = vld1q_f32(b + i + 8);
        const float32x4_t a3 = vld1q_f32(a + i + 12), b3 = vld1q_f32(b + i + 12);
        // All four updates go through the one accumulator in index order. Separate accumulators
        // would add the terms in another order and lose the match with the scalar kernel.
        acc = vfmaq_f32(acc, a0, b0);
        acc = vfmaq_f32(acc, a1, b1);
        acc = vfmaq_f32(acc, a2, b2);
        acc = vfmaq_f32(acc, a3, b3);
    }
    for (; i + 4 <= n; i += 4) acc = vfmaq_f32(acc, vld1q_f32(a + i), vld1q_f32(b + i));
    float t = combine_lanes(acc);
    // Tail terms are added after the lanes are combined, each product rounded before its addition.
    // Fusing the two statements, or adding the tail to a lane, could change the last bits.
    for (; i < n; ++i) {
        const float term = a[i] * b[i];
        t += term;
    }
    return t;
}

// Sums squared differences without a root, in the same lane and tail order as dot_neon.
float l2_squared_neon(const float* a, const float* b, size_t n) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const float32x4_t d0 = vsubq_f32(vld1q_f32(a + i), vld1q_f32(b + i));
        const float32x4_t d1 = vsubq_f32(vld1q_f32(a + i + 4), vld1q_f32(b + i + 4));
        const float32x4_t d2 = vsubq_f32(vld1q_f32(a + i + 8), vld1q_f32(b + i + 8));
        const float32x4_t d3 = vsubq_f32(vld1q_f32(a + i + 12), vld1q_f32(b + i + 12));
        acc = vfmaq_f32(acc, d0, d0);
        acc = vfmaq_f32(acc, d1, d1);
        acc = vfmaq_f32(acc, d2, d2);
        acc = vfmaq_f32(acc, d3, d3);
    }
    for (; i + 4 <= n; i += 4) {
        const float32x4_t d = vsubq_f32(vld1q_f32(a + i), vld1q_f32(b + i));
        acc = vfmaq_f32(acc, d, d);
    }
    float t = combine_lanes(acc);
    // The difference, its square and the sum are each rounded separately here, whereas full groups
    // fuse the last two.
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        const float term = d * d;
        t += term;
    }
    return t;
}

// Uses the order of dot_neon with a for both operands, loading each element once.
float sum_squares_neon(const float* a, size_t n) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const float32x4_t a0 = vld1q_f32(a + i), a1 = vld1q_f32(a + i + 4);
        const float32x4_t a2 = vld1q_f32(a + i + 8), a3 = vld1q_f32(a + i + 12);
        acc = vfmaq_f32(acc, a0, a0);
        acc = vfmaq_f32(acc, a1, a1);
        acc = vfmaq_f32(acc, a2, a2);
        acc = vfmaq_f32(acc, a3, a3);
    }
    for (; i + 4 <= n; i += 4) {
        const float32x4_t v = vld1q_f32(a + i);
        acc = vfmaq_f32(acc, v, v);
    }
    float t = combine_lanes(acc);
    for (; i < n; ++i) {
        const float term = a[i] * a[i];
        t += term;
    }
    return t;
}

// Steps by four with no 16-element loop, yet matches the separate kernels: their larger pass is
// just four of these steps in a row on the same accumulator. With n = 23, five steps take 20
// elements and the tail takes 3.
void dot_and_sum_squares_neon(const float* a, const float* b, size_t n, float* dot,
                              float* sum_squares_a, float* sum_squares_b) {
    float32x4_t d = vdupq_n_f32(0.0f), sa = vdupq_n_f32(0.0f), sb = vdupq_n_f32(0.0f);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float32x4_t va = vld1q_f32(a + i);
        const float32x4_t vb = vld1q_f32(b + i);
        d = vfmaq_f32(d, va, vb);
        sa = vfmaq_f32(sa, va, va);
        sb = vfmaq_f32(sb, vb, vb);
    }
    // Each sum is combined before its tail is added, as in the separate kernels.
    float td = combine_lanes(d), ta = combine_lanes(sa), tb = combine_lanes(sb);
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

const KernelSet& neon_kernel_set() {
    // Order matters: dot and l2_squared have the same signature, so a swap would compile
    // unnoticed.
    static const KernelSet set{dot_neon, l2_squared_neon, sum_squares_neon,
                               dot_and_sum_squares_neon};
    return set;
}

// The cast does the conversion, and memcpy then takes the half's bits unchanged; converting half
// to uint16_t directly would give its integer value instead.
uint16_t f32_to_f16_neon(float value) {
    const __fp16 half = static_cast<__fp16>(value);
    uint16_t word;
    std::memcpy(&word, &half, sizeof word);
    return word;
}

// Puts the bits into a half first and then widens, which is exact for finite values.
float f16_to_f32_neon(uint16_t word) {
    __fp16 half;
    std::memcpy(&half, &word, sizeof half);
    return static_cast<float>(half);
}

// Converts four values per step and the last 0 to 3 singly, so exactly n words are written.
void f32_to_f16_bulk_neon(const float* src, size_t n, uint16_t* dst) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float16x4_t h = vcvt_f16_f32(vld1q_f32(src + i));
        // The reinterpretation changes only the type, so the stored words hold the same bit
        // patterns that f32_to_f16_neon returns.
        vst1_u16(dst + i, vreinterpret_u16_f16(h));
    }
    for (; i < n; ++i) dst[i] = f32_to_f16_neon(src[i]);
}

// Reverses the bulk narrowing, four words per step; with n = 6, one step takes 4 and the loop
// takes 2.
void f16_to_f32_bulk_neon(const uint16_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float16x4_t h = vreinterpret_f16_u16(vld1_u16(src + i));
        vst1q_f32(dst + i, vcvt_f32_f16(h));
    }
    for (; i < n; ++i) dst[i] = f16_to_f32_neon(src[i]);
}

}  // namespace quarvo_index::detail
