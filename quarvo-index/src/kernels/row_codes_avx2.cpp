// The code kernels on AVX2 + FMA: sixteen codes per step, widened to floats in
// registers, two accumulators.
#include <immintrin.h>

#include "kernels/row_codes.h"

namespace quarvo_index::detail {
namespace {

// Folds eight lanes to four, two and then one, giving ((v0+v4)+(v2+v6)) + ((v1+v5)+(v3+v7)). Float
// addition is not associative, so another pairing could change the last bits.
inline float horizontal_sum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Eight codes from p as floats.
inline __m256 widen8(const uint8_t* p) {
    // Reads exactly eight bytes, at any alignment.
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    // Zero extension keeps codes unsigned: 200 becomes 200.0f, not -56.0f.
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// Sums weights[i] * code[i]; weights {0.5, 2} with codes {4, 3} give 8. With n = 27, one pass
// takes 16, the single step 8 and the scalar loop 3; n = 0 returns 0.
float weighted_sum_avx2(const float* weights, const uint8_t* code, size_t n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(weights + i), widen8(code + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(weights + i + 8), widen8(code + i + 8), acc1);
    }
    // Fewer than 16 elements remain here, so this step runs at most once.
    if (i + 8 <= n) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(weights + i), widen8(code + i), acc0);
        i += 8;
    }
    float sum = horizontal_sum(_mm256_add_ps(acc0, acc1));
    // The last 0 to 7 codes go one by one, because widen8 would read past the end of code.
    for (; i < n; ++i) sum += weights[i] * static_cast<float>(code[i]);
    return sum;
}

// Sums (shifted[i] - steps[i] * code[i]) squared, with no square root. For shifted 5, step 0.5 and
// code 4 the difference is 3, which adds 9.
float squared_distance_avx2(const float* shifted, const float* steps, const uint8_t* code,
                            size_t n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // fnmadd computes c - a * b with one rounding, so shifted must be the third operand.
        const __m256 d0 = _mm256_fnmadd_ps(_mm256_loadu_ps(steps + i), widen8(code + i),
                                           _mm256_loadu_ps(shifted + i));
        const __m256 d1 = _mm256_fnmadd_ps(_mm256_loadu_ps(steps + i + 8), widen8(code + i + 8),
                                           _mm256_loadu_ps(shifted + i + 8));
        acc0 = _mm256_fmadd_ps(d0, d0, acc0);
        acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    }
    if (i + 8 <= n) {
        const __m256 d0 = _mm256_fnmadd_ps(_mm256_loadu_ps(steps + i), widen8(code + i),
                                           _mm256_loadu_ps(shifted + i));
        acc0 = _mm256_fmadd_ps(d0, d0, acc0);
        i += 8;
    }
    float sum = horizontal_sum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) {
        const float d = shifted[i] - steps[i] * static_cast<float>(code[i]);
        sum += d * d;
    }
    return sum;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const CodeKernels& avx2_code_kernels() {
    static const CodeKernels kernels{weighted_sum_avx2, squared_distance_avx2};
    return kernels;
}

}  // namespace quarvo_index::detail
