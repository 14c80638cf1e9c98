// 64-bit Arm kernels: exactly the four-lane summation scheme, with the four
// lane sums held in one NEON register and updated by vfmaq_f32. The result is
// bit-identical to the portable scalar kernels.
#include <arm_neon.h>

#include <cstring>

#include "kernel_sets.h"
#include "kernels/vector_quantized.h"

namespace quarvo_index::detail {
namespace {

// Adds the lanes pairwise in a fixed order. Float addition is not associative, so another grouping
// could change the last bits and break the match with the scalar kernels.
inline float combine_lanes(float32x4_t acc) {
    const float s0 = vgetq_lane_f32(acc, 0);
    const float s1 = vgetq_lane_f32(acc, 1);
    const float s2 = vgetq_lane_f32(acc, 2);
    const float s3 = vgetq_lane_f32(acc, 3);
    return (s0 + s1) + (s2 + s3);
}

// Four elements widened to single precision, and one element for the tail.
struct F32Lanes {
    using Element = float;
    static float32x4_t load(const float* p) { return vld1q_f32(p); }
    static float widen(float x) { return x; }
};
// Words are passed as raw uint16_t bits and only reinterpreted as half precision here. Widening is
// exact, so the load and the single-element path give the same floats.
struct F16Lanes {
    using Element = uint16_t;
    static float32x4_t load(const uint16_t* p) {
        return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p)));
    }
    static float widen(uint16_t w) { return f16_to_f32_neon(w); }
};
// A bfloat16 word is the upper half of its float.
struct Bf16Lanes {
    using Element = uint16_t;
    static float32x4_t load(const uint16_t* p) {
        // The shift fills the low mantissa half with zeros: 0x3F80 becomes 0x3F800000, which is
        // 1.0.
        return vreinterpretq_f32_u32(vshll_n_u16(vld1_u16(p), 16));
    }
    static float widen(uint16_t w) { return bf16_to_f32(w); }
};

// A term policy for reduce_pair: step updates four lanes with a fused multiply-add, which rounds
// once, while term returns one product that the tail loop adds separately.
struct Product {
    static float32x4_t step(float32x4_t acc, float32x4_t a, float32x4_t b) {
        return vfmaq_f32(acc, a, b);
    }
    static float term(float a, float b) { return a * b; }
};
struct SquaredDifference {
    static float32x4_t step(float32x4_t acc, float32x4_t a, float32x4_t b) {
        // The difference is rounded before it is squared, in the same way as in term below.
        const float32x4_t d = vsubq_f32(a, b);
        return vfmaq_f32(acc, d, d);
    }
    static float term(float a, float b) {
        const float d = a - b;
        return d * d;
    }
};

// The four-lane scheme for every encoding: a 16-bit row gives exactly what its
// decoded floats give.
template <class Lanes, class Term>
float reduce_pair(const typename Lanes::Element* a, const typename Lanes::Element* b, size_t n) {
    // One register holds all four lane sums, so element i goes to lane i % 4 in both vector loops.
    // The 16-element loop is plain unrolling: splitting it over several accumulators would change
    // the summation order. For n = 23 it runs once, the 4-element loop once, and three elements
    // are left for the tail.
    float32x4_t acc = vdupq_n_f32(0.0f);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc = Term::step(acc, Lanes::load(a + i), Lanes::load(b + i));
        acc = Term::step(acc, Lanes::load(a + i + 4), Lanes::load(b + i + 4));
        acc = Term::step(acc, Lanes::load(a + i + 8), Lanes::load(b + i + 8));
        acc = Term::step(acc, Lanes::load(a + i + 12), Lanes::load(b + i + 12));
    }
    for (; i + 4 <= n; i += 4) acc = Term::step(acc, Lanes::load(a + i), Lanes::load(b + i));
    float t = combine_lanes(acc);
    for (; i < n; ++i) {
        // The term is stored before it is added, so contraction within one expression cannot fuse
        // the two operations. Fusing would drop a rounding and could change the result.
        const float term = Term::term(Lanes::widen(a[i]), Lanes::widen(b[i]));
        t += term;
    }
    return t;
}

float dot_neon(const float* a, const float* b, size_t n) {
    return reduce_pair<F32Lanes, Product>(a, b, n);
}

float l2_squared_neon(const float* a, const float* b, size_t n) {
    return reduce_pair<F32Lanes, SquaredDifference>(a, b, n);
}

float sum_squares_neon(const float* a, size_t n) {
    // Passing the same row twice makes every product a square, so the result matches the dot
    // product of a with itself bit for bit.
    return reduce_pair<F32Lanes, Product>(a, a, n);
}

template <class Lanes>
constexpr RowKernels row_kernels() {
    using E = typename Lanes::Element;
    // Both reductions of an encoding come from the one template, so a change to the loop order
    // there reaches the float and the 16-bit rows together.
    return row_kernels_of<E, reduce_pair<Lanes, Product>, reduce_pair<Lanes, SquaredDifference>>();
}

void dot_and_sum_squares_neon(const float* a, const float* b, size_t n, float* dot,
                              float* sum_squares_a, float* sum_squares_b) {
    // Each of the three sums follows the order of reduce_pair, so the outputs equal those of the
    // separate kernels, while each element is loaded once. A change to the order in one place must
    // be made in the other.
    float32x4_t d = vdupq_n_f32(0.0f), sa = vdupq_n_f32(0.0f), sb = vdupq_n_f32(0.0f);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float32x4_t va = vld1q_f32(a + i);
        const float32x4_t vb = vld1q_f32(b + i);
        d = vfmaq_f32(d, va, vb);
        sa = vfmaq_f32(sa, va, va);
        sb = vfmaq_f32(sb, vb, vb);
    }
    // Lanes are combined before the tail is added, as in reduce_pair; tail elements never enter a
    // lane.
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

// The walk-code kernel (kernels/row_codes.h): codes widened to 16 bits and
// multiplied into 32-bit sums by vmlal_s16, 16 codes per step into four
// accumulators, then 8 at a time; integer sums, so exact. (The dot-product
// extension multiplies bytes by bytes: it would need 8-bit weights.)
int32_t weighted_sum_neon(const int16_t* weights, const uint8_t* code, size_t n) {
    // Lanes and total are int32, so the weights must stay within largest_code_weight(n). That
    // bounds the sum of the absolute products, so no partial sum can overflow, whatever the order
    // of adding.
    int32x4_t acc0 = vdupq_n_s32(0), acc1 = vdupq_n_s32(0);
    int32x4_t acc2 = vdupq_n_s32(0), acc3 = vdupq_n_s32(0);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint8x16_t bytes = vld1q_u8(code + i);
        // Zero-extended codes lie in 0..255, so reading them as signed 16-bit keeps their value,
        // and the signed multiply with the weights is correct.
        const int16x8_t low = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(bytes)));
        const int16x8_t high = vreinterpretq_s16_u16(vmovl_high_u8(bytes));
        const int16x8_t w0 = vld1q_s16(weights + i), w1 = vld1q_s16(weights + i + 8);
        acc0 = vmlal_s16(acc0, vget_low_s16(low), vget_low_s16(w0));
        acc1 = vmlal_high_s16(acc1, low, w0);
        acc2 = vmlal_s16(acc2, vget_low_s16(high), vget_low_s16(w1));
        acc3 = vmlal_high_s16(acc3, high, w1);
    }
    // At most 15 codes remain, so one step of 8 is enough. For n = 29 the split is 16, 8 and 5
    // single codes.
    if (i + 8 <= n) {
        const int16x8_t codes = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(code + i)));
        const int16x8_t w = vld1q_s16(weights + i);
        acc0 = vmlal_s16(acc0, vget_low_s16(codes), vget_low_s16(w));
        acc1 = vmlal_high_s16(acc1, codes, w);
        i += 8;
    }
    int32_t total = vaddvq_s32(vaddq_s32(vaddq_s32(acc0, acc1), vaddq_s32(acc2, acc3)));
    for (; i < n; ++i) total += int32_t{weights[i]} * int32_t{code[i]};
    return total;
}

}  // namespace

const CodeKernels& neon_code_kernels() {
    static const CodeKernels kernels{weighted_sum_neon};
    return kernels;
}

const KernelSet& neon_kernel_set() {
    // The entries are positional and must follow the member order of KernelSet; the three row
    // tables share a type, so swapping them would still compile.
    static const KernelSet set{dot_neon,
                               l2_squared_neon,
                               sum_squares_neon,
                               dot_and_sum_squares_neon,
                               row_kernels<F32Lanes>(),
                               row_kernels<F16Lanes>(),
                               row_kernels<Bf16Lanes>()};
    return set;
}

uint16_t f32_to_f16_neon(float value) {
    const __fp16 half = static_cast<__fp16>(value);
    uint16_t word;
    // Copies the bits; a cast to uint16_t would convert the numeric value instead.
    std::memcpy(&word, &half, sizeof word);
    return word;
}

float f16_to_f32_neon(uint16_t word) {
    __fp16 half;
    std::memcpy(&half, &word, sizeof half);
    // Exact, since every half-precision value is representable as a float.
    return static_cast<float>(half);
}

void f32_to_f16_bulk_neon(const float* src, size_t n, uint16_t* dst) {
    size_t i = 0;
    // Converts four at a time and leaves up to three elements to the single conversion: n = 10
    // takes two vector steps and two single ones. No element beyond n is read or written.
    for (; i + 4 <= n; i += 4) {
        const float16x4_t h = vcvt_f16_f32(vld1q_f32(src + i));
        vst1_u16(dst + i, vreinterpret_u16_f16(h));
    }
    for (; i < n; ++i) dst[i] = f32_to_f16_neon(src[i]);
}

void f16_to_f32_bulk_neon(const uint16_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float16x4_t h = vreinterpret_f16_u16(vld1_u16(src + i));
        vst1q_f32(dst + i, vcvt_f32_f16(h));
    }
    for (; i < n; ++i) dst[i] = f16_to_f32_neon(src[i]);
}

}  // namespace quarvo_index::detail
