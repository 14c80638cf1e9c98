// AVX-512 kernels: four independent 16-lane accumulators (64 floats per
// iteration, two loads per fused multiply-add) and a masked load for the last
// partial vector. Results agree with the four-lane scheme within rounding.
// GCC 12 reports its own AVX-512 shuffle intrinsics as reading an
// uninitialised value (the deliberately undefined pass-through operand).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "kernels/kernel_sets.h"

namespace quarvo_index::detail {
namespace {

// Sets the lowest count bits: count 5 gives 32 - 1 = 31, binary 11111, which selects lanes 0 to 4.
// The kernels here pass 1 to 15.
inline __mmask16 tail_mask(size_t count) {
    return static_cast<__mmask16>((1u << count) - 1u);
}

// Horizontal sum of the four accumulators.
inline float reduce(__m512 acc0, __m512 acc1, __m512 acc2, __m512 acc3) {
    // Every kernel in this unit ends with this pairing, so the combined kernel rounds just as the
    // separate ones do.
    const __m512 v = _mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3));
    // 0xEE picks 128-bit blocks 2 and 3 for the lower half, so lane k of the lower half becomes
    // v[k] + v[k + 8]. The upper half is not used afterwards.
    const __m512 halves = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, 0xEE));
    const __m256 s8 = _mm512_castps512_ps256(halves);
    // The remaining eight lanes fold to four, two and one.
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Sums a[i] * b[i]. With n = 150, two passes take 128 elements, one 16-lane step takes 16 and the
// masked step takes the last 6; n = 0 returns 0. The pointers need no alignment.
float dot_avx512(const float* a, const float* b, size_t n) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        // The four accumulators do not depend on each other, so their fused operations can overlap
        // within a pass.
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
        acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
        acc2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), acc2);
        acc3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), acc3);
    }
    for (; i + 16 <= n; i += 16)
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    // Lanes outside the mask become zero and cannot fault, so nothing beyond element n - 1 is
    // needed. The tail uses acc1, a choice that dot_and_sum_squares_avx512 repeats.
    if (i < n) {
        const __mmask16 mask = tail_mask(n - i);
        acc1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, a + i),
                               _mm512_maskz_loadu_ps(mask, b + i), acc1);
    }
    return reduce(acc0, acc1, acc2, acc3);
}

// Returns the squared distance, not its root. Each difference is rounded once before the fused
// square and add.
float l2_squared_avx512(const float* a, const float* b, size_t n) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
        const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
        const __m512 d2 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32));
        const __m512 d3 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48));
        acc0 = _mm512_fmadd_ps(d0, d0, acc0);
        acc1 = _mm512_fmadd_ps(d1, d1, acc1);
        acc2 = _mm512_fmadd_ps(d2, d2, acc2);
        acc3 = _mm512_fmadd_ps(d3, d3, acc3);
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
        acc0 = _mm512_fmadd_ps(d, d, acc0);
    }
    if (i < n) {
        // The same mask on both loads leaves 0 - 0 in the unused lanes, so they add nothing to the
        // sum.
        const __mmask16 mask = tail_mask(n - i);
        const __m512 d =
            _mm512_sub_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i));
        acc1 = _mm512_fmadd_ps(d, d, acc1);
    }
    return reduce(acc0, acc1, acc2, acc3);
}

// Gives the same bits as dot_avx512 called with a for both vectors, because blocks, tail and
// reduction are the same, but it needs half the loads.
float sum_squares_avx512(const float* a, size_t n) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512 v0 = _mm512_loadu_ps(a + i), v1 = _mm512_loadu_ps(a + i + 16);
        const __m512 v2 = _mm512_loadu_ps(a + i + 32), v3 = _mm512_loadu_ps(a + i + 48);
        acc0 = _mm512_fmadd_ps(v0, v0, acc0);
        acc1 = _mm512_fmadd_ps(v1, v1, acc1);
        acc2 = _mm512_fmadd_ps(v2, v2, acc2);
        acc3 = _mm512_fmadd_ps(v3, v3, acc3);
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(a + i);
        acc0 = _mm512_fmadd_ps(v, v, acc0);
    }
    if (i < n) {
        const __m512 v = _mm512_maskz_loadu_ps(tail_mask(n - i), a + i);
        acc1 = _mm512_fmadd_ps(v, v, acc1);
    }
    return reduce(acc0, acc1, acc2, acc3);
}

// Three accumulator groups laid out exactly like the separate kernels.
struct Accumulators {
    // Index j stands for accumulator accj of the separate kernels, and all four start at zero as
    // there.
    __m512 v[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                   _mm512_setzero_ps()};
    // Going through reduce() keeps the order of the final additions equal to that of the separate
    // kernels.
    float total() const { return reduce(v[0], v[1], v[2], v[3]); }
};

// Computes three sums from one load of each vector. To stay bit-identical to the separate kernels,
// it must send each element to the same group and lane in the same order, so their block size,
// leftover step and tail cannot change without a change here.
void dot_and_sum_squares_avx512(const float* a, const float* b, size_t n, float* dot,
                                float* sum_squares_a, float* sum_squares_b) {
    Accumulators d, sa, sb;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        // Group j takes the sixteen floats at offset 16 * j; j = 3 covers i + 48 to i + 63, as
        // acc3 does.
        for (int j = 0; j < 4; ++j) {
            const __m512 va = _mm512_loadu_ps(a + i + 16 * j);
            const __m512 vb = _mm512_loadu_ps(b + i + 16 * j);
            d.v[j] = _mm512_fmadd_ps(va, vb, d.v[j]);
            sa.v[j] = _mm512_fmadd_ps(va, va, sa.v[j]);
            sb.v[j] = _mm512_fmadd_ps(vb, vb, sb.v[j]);
        }
    }
    // Leftover whole vectors, at most three, all go to group 0, as they go to acc0 elsewhere.
    for (; i + 16 <= n; i += 16) {
        const __m512 va = _mm512_loadu_ps(a + i);
        const __m512 vb = _mm512_loadu_ps(b + i);
        d.v[0] = _mm512_fmadd_ps(va, vb, d.v[0]);
        sa.v[0] = _mm512_fmadd_ps(va, va, sa.v[0]);
        sb.v[0] = _mm512_fmadd_ps(vb, vb, sb.v[0]);
    }
    // The partial vector goes to group 1, as it goes to acc1 elsewhere.
    if (i < n) {
        const __mmask16 mask = tail_mask(n - i);
        const __m512 va = _mm512_maskz_loadu_ps(mask, a + i);
        const __m512 vb = _mm512_maskz_loadu_ps(mask, b + i);
        d.v[1] = _mm512_fmadd_ps(va, vb, d.v[1]);
        sa.v[1] = _mm512_fmadd_ps(va, va, sa.v[1]);
        sb.v[1] = _mm512_fmadd_ps(vb, vb, sb.v[1]);
    }
    *dot = d.total();
    *sum_squares_a = sa.total();
    *sum_squares_b = sb.total();
}

}  // namespace

const KernelSet& avx512_kernel_set() {
    // Listed in the member order of KernelSet. The first two entries share a signature, so the
    // compiler would not catch a swap.
    static const KernelSet set{dot_avx512, l2_squared_avx512, sum_squares_avx512,
                               dot_and_sum_squares_avx512};
    return set;
}

}  // namespace quarvo_index::detail
