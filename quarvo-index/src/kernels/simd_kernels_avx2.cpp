// AVX2 + FMA kernels: four independent 8-lane accumulators (32 floats per
// iteration, two loads per fused multiply-add), a masked load for the last
// partial vector, then one horizontal reduction. The summation order differs
// from the four-lane scheme, so results agree with it within rounding.
// This unit also holds the F16C half-precision conversions.
#include <immintrin.h>

#include "kernels/kernel_sets.h"

namespace quarvo_index::detail {
namespace {

// Adds the upper four lanes to the lower four, then lanes 2 and 3 to 0 and 1, then lane 1 to lane
// 0. The separate kernels and Accumulators::total() all end here, which is part of what keeps
// their results bit-identical.
inline float horizontal_sum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Lane mask selecting the first `count` (0..7) lanes.
inline __m256i tail_mask(size_t count) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // A lane is set to all ones where count exceeds its index: count 3 sets lanes 0, 1 and 2 and
    // clears the other five. maskload looks at the top bit of each lane, which all ones satisfies.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lanes);
}

// Sums a[i] * b[i]. With n = 45, one pass takes 32 elements, one 8-lane step takes 8 and the
// masked step takes the last 5; n = 0 returns 0. The pointers need no alignment.
float dot_avx2(const float* a, const float* b, size_t n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // Each accumulator depends only on its own previous value, so the four fused operations of
        // a pass can overlap instead of waiting for one another.
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
        acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
    }
    for (; i + 8 <= n; i += 8)
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    // Masked-off lanes load as zero and their memory is not accessed, so the arrays may end right
    // after element n - 1. The tail goes into acc1, and dot_and_sum_squares_avx2 must make the
    // same choice to match bit for bit.
    if (i < n) {
        const __m256i mask = tail_mask(n - i);
        acc1 =
            _mm256_fmadd_ps(_mm256_maskload_ps(a + i, mask), _mm256_maskload_ps(b + i, mask), acc1);
    }
    // The pairing (acc0 + acc1) + (acc2 + acc3) is repeated in Accumulators::total(); changing one
    // without the other would break their equality.
    return horizontal_sum(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
}

// Returns the sum of squared differences without taking the root: {1, 4} against {3, 1} gives 4 +
// 9 = 13. Blocks and tail are split as in dot_avx2.
float l2_squared_avx2(const float* a, const float* b, size_t n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
        const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
        const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
        acc0 = _mm256_fmadd_ps(d0, d0, acc0);
        acc1 = _mm256_fmadd_ps(d1, d1, acc1);
        acc2 = _mm256_fmadd_ps(d2, d2, acc2);
        acc3 = _mm256_fmadd_ps(d3, d3, acc3);
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        acc0 = _mm256_fmadd_ps(d, d, acc0);
    }
    if (i < n) {
        // Both loads share one mask, so unused lanes compute 0 - 0 and add nothing.
        const __m256i mask = tail_mask(n - i);
        const __m256 d =
            _mm256_sub_ps(_mm256_maskload_ps(a + i, mask), _mm256_maskload_ps(b + i, mask));
        acc1 = _mm256_fmadd_ps(d, d, acc1);
    }
    return horizontal_sum(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
}

// Follows the same steps as dot_avx2 with a for both operands, but loads each element once.
float sum_squares_avx2(const float* a, size_t n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 v0 = _mm256_loadu_ps(a + i), v1 = _mm256_loadu_ps(a + i + 8);
        const __m256 v2 = _mm256_loadu_ps(a + i + 16), v3 = _mm256_loadu_ps(a + i + 24);
        acc0 = _mm256_fmadd_ps(v0, v0, acc0);
        acc1 = _mm256_fmadd_ps(v1, v1, acc1);
        acc2 = _mm256_fmadd_ps(v2, v2, acc2);
        acc3 = _mm256_fmadd_ps(v3, v3, acc3);
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(a + i);
        acc0 = _mm256_fmadd_ps(v, v, acc0);
    }
    if (i < n) {
        const __m256 v = _mm256_maskload_ps(a + i, tail_mask(n - i));
        acc1 = _mm256_fmadd_ps(v, v, acc1);
    }
    return horizontal_sum(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
}

// Three accumulator groups laid out exactly like the separate kernels.
struct Accumulators {
    // v[0] to v[3] play the parts of acc0 to acc3 and must start at zero, as those do.
    __m256 v[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
    float total() const {
        return horizontal_sum(_mm256_add_ps(_mm256_add_ps(v[0], v[1]), _mm256_add_ps(v[2], v[3])));
    }
};

// Loads each vector once and feeds three sums. Every element must land in the same group and lane,
// in the same order, as in the separate kernels; this is what makes the three results
// bit-identical to theirs. A change to the blocking or tail of one kernel has to be made here too.
void dot_and_sum_squares_avx2(const float* a, const float* b, size_t n, float* dot,
                              float* sum_squares_a, float* sum_squares_b) {
    Accumulators d, sa, sb;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // Group j takes the eight floats at offset 8 * j, so j = 2 covers i + 16 to i + 23, as
        // acc2 does.
        for (int j = 0; j < 4; ++j) {
            const __m256 va = _mm256_loadu_ps(a + i + 8 * j);
            const __m256 vb = _mm256_loadu_ps(b + i + 8 * j);
            d.v[j] = _mm256_fmadd_ps(va, vb, d.v[j]);
            sa.v[j] = _mm256_fmadd_ps(va, va, sa.v[j]);
            sb.v[j] = _mm256_fmadd_ps(vb, vb, sb.v[j]);
        }
    }
    // Whole vectors left over all go to group 0, matching acc0 in the separate kernels.
    for (; i + 8 <= n; i += 8) {
        const __m256 va = _mm256_loadu_ps(a + i);
        const __m256 vb = _mm256_loadu_ps(b + i);
        d.v[0] = _mm256_fmadd_ps(va, vb, d.v[0]);
        sa.v[0] = _mm256_fmadd_ps(va, va, sa.v[0]);
        sb.v[0] = _mm256_fmadd_ps(vb, vb, sb.v[0]);
    }
    // The partial vector goes to group 1, matching acc1.
    if (i < n) {
        const __m256i mask = tail_mask(n - i);
        const __m256 va = _mm256_maskload_ps(a + i, mask);
        const __m256 vb = _mm256_maskload_ps(b + i, mask);
        d.v[1] = _mm256_fmadd_ps(va, vb, d.v[1]);
        sa.v[1] = _mm256_fmadd_ps(va, va, sa.v[1]);
        sb.v[1] = _mm256_fmadd_ps(vb, vb, sb.v[1]);
    }
    *dot = d.total();
    *sum_squares_a = sa.total();
    *sum_squares_b = sb.total();
}

}  // namespace

const KernelSet& avx2_kernel_set() {
    // The order must follow the members of KernelSet. dot and l2_squared have the same signature,
    // so swapping them would still compile and give wrong distances.
    static const KernelSet set{dot_avx2, l2_squared_avx2, sum_squares_avx2,
                               dot_and_sum_squares_avx2};
    return set;
}

// Rounds to the nearest half-precision value, ties to even, whatever rounding mode the thread has
// set. Finite values too large for the format, such as 70000, become infinity.
uint16_t f32_to_f16_f16c(float value) {
    return static_cast<uint16_t>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// Widening is exact, since every finite half-precision value is also a float.
float f16_to_f32_f16c(uint16_t word) {
    return _cvtsh_ss(word);
}

// Converts eight values per step and the rest singly with the same rounding, so a value's result
// does not depend on its position. With n = 11, one step takes 8 and the loop takes 3.
void f32_to_f16_bulk_f16c(const float* src, size_t n, uint16_t* dst) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
    }
    for (; i < n; ++i) dst[i] = f32_to_f16_f16c(src[i]);
}

// The vector loop stops while fewer than eight words remain, so it neither reads past src nor
// writes past dst.
void f16_to_f32_bulk_f16c(const uint16_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) dst[i] = f16_to_f32_f16c(src[i]);
}

}  // namespace quarvo_index::detail
