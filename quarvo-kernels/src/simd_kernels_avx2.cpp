// AVX2 + FMA kernels: four independent 8-lane accumulators (32 floats per
// iteration, two loads per fused multiply-add), a masked load for the last
// partial vector, then one horizontal reduction. The summation order differs
// from the four-lane scheme, so results agree with it within rounding.
// 16-bit rows are widened in registers and reduced in exactly the Float32
// order. This unit also holds the F16C half-precision conversions.
#include <immintrin.h>

#include <cstring>

#include "kernel_sets.h"
#include "kernels/row_codes.h"

namespace quarvo_index::detail {
namespace {

inline float horizontal_sum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Lane mask selecting the first `count` (0..7) lanes.
inline __m256i tail_mask(size_t count) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lanes);
}

// Eight elements widened to single precision: a full load, and one for the
// last 1..7 elements (the other lanes read as +0.0).
struct F32Lanes {
    using Element = float;
    static __m256 load(const float* p) { return _mm256_loadu_ps(p); }
    static __m256 load_tail(const float* p, size_t count) {
        return _mm256_maskload_ps(p, tail_mask(count));
    }
};

// 16-bit words have no masked load here: the tail is copied into zeros first.
inline __m128i tail_words(const uint16_t* p, size_t count) {
    alignas(16) uint16_t words[8] = {};
    std::memcpy(words, p, count * sizeof(uint16_t));
    return _mm_load_si128(reinterpret_cast<const __m128i*>(words));
}

struct F16Lanes {
    using Element = uint16_t;
    static __m256 load(const uint16_t* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static __m256 load_tail(const uint16_t* p, size_t count) {
        return _mm256_cvtph_ps(tail_words(p, count));
    }
};

// A bfloat16 word is the upper half of its float.
struct Bf16Lanes {
    using Element = uint16_t;
    static __m256 widen(__m128i words) {
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(words), 16));
    }
    static __m256 load(const uint16_t* p) {
        return widen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static __m256 load_tail(const uint16_t* p, size_t count) { return widen(tail_words(p, count)); }
};

struct Product {
    static __m256 step(__m256 a, __m256 b, __m256 acc) { return _mm256_fmadd_ps(a, b, acc); }
};
struct SquaredDifference {
    static __m256 step(__m256 a, __m256 b, __m256 acc) {
        const __m256 d = _mm256_sub_ps(a, b);
        return _mm256_fmadd_ps(d, d, acc);
    }
};

// The same order for every encoding, so a 16-bit row gives exactly what its
// decoded floats give.
template <class Lanes, class Term>
float reduce_pair(const typename Lanes::Element* a, const typename Lanes::Element* b, size_t n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        acc0 = Term::step(Lanes::load(a + i), Lanes::load(b + i), acc0);
        acc1 = Term::step(Lanes::load(a + i + 8), Lanes::load(b + i + 8), acc1);
        acc2 = Term::step(Lanes::load(a + i + 16), Lanes::load(b + i + 16), acc2);
        acc3 = Term::step(Lanes::load(a + i + 24), Lanes::load(b + i + 24), acc3);
    }
    for (; i + 8 <= n; i += 8) acc0 = Term::step(Lanes::load(a + i), Lanes::load(b + i), acc0);
    if (i < n) {
        acc1 = Term::step(Lanes::load_tail(a + i, n - i), Lanes::load_tail(b + i, n - i), acc1);
    }
    return horizontal_sum(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
}

float dot_avx2(const float* a, const float* b, size_t n) {
    return reduce_pair<F32Lanes, Product>(a, b, n);
}

float l2_squared_avx2(const float* a, const float* b, size_t n) {
    return reduce_pair<F32Lanes, SquaredDifference>(a, b, n);
}

float sum_squares_avx2(const float* a, size_t n) {
    return reduce_pair<F32Lanes, Product>(a, a, n);
}

template <class Lanes>
constexpr RowKernels row_kernels() {
    using E = typename Lanes::Element;
    return row_kernels_of<E, reduce_pair<Lanes, Product>, reduce_pair<Lanes, SquaredDifference>>();
}

// Three accumulator groups laid out exactly like the separate kernels.
struct Accumulators {
    __m256 v[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
    float total() const {
        return horizontal_sum(_mm256_add_ps(_mm256_add_ps(v[0], v[1]), _mm256_add_ps(v[2], v[3])));
    }
};

void dot_and_sum_squares_avx2(const float* a, const float* b, size_t n, float* dot,
                              float* sum_squares_a, float* sum_squares_b) {
    Accumulators d, sa, sb;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int j = 0; j < 4; ++j) {
            const __m256 va = _mm256_loadu_ps(a + i + 8 * j);
            const __m256 vb = _mm256_loadu_ps(b + i + 8 * j);
            d.v[j] = _mm256_fmadd_ps(va, vb, d.v[j]);
            sa.v[j] = _mm256_fmadd_ps(va, va, sa.v[j]);
            sb.v[j] = _mm256_fmadd_ps(vb, vb, sb.v[j]);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 va = _mm256_loadu_ps(a + i);
        const __m256 vb = _mm256_loadu_ps(b + i);
        d.v[0] = _mm256_fmadd_ps(va, vb, d.v[0]);
        sa.v[0] = _mm256_fmadd_ps(va, va, sa.v[0]);
        sb.v[0] = _mm256_fmadd_ps(vb, vb, sb.v[0]);
    }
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

// The walk-code kernel (kernels/row_codes.h): codes widened to 16 bits and
// multiplied with the weights in pairs (_mm256_madd_epi16), 32 codes per step
// into two accumulators, then 16 and 8 at a time; integer sums, so exact.
inline __m256i madd16(const int16_t* weights, const uint8_t* code) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(code));
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights));
    return _mm256_madd_epi16(_mm256_cvtepu8_epi16(bytes), words);
}

inline int32_t horizontal_sum(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

int32_t weighted_sum_avx2(const int16_t* weights, const uint8_t* code, size_t n) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        acc0 = _mm256_add_epi32(acc0, madd16(weights + i, code + i));
        acc1 = _mm256_add_epi32(acc1, madd16(weights + i + 16, code + i + 16));
    }
    if (i + 16 <= n) {
        acc0 = _mm256_add_epi32(acc0, madd16(weights + i, code + i));
        i += 16;
    }
    acc0 = _mm256_add_epi32(acc0, acc1);
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc0), _mm256_extracti128_si256(acc0, 1));
    if (i + 8 <= n) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(code + i));
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_cvtepu8_epi16(bytes), words));
        i += 8;
    }
    int32_t total = horizontal_sum(sum);
    for (; i < n; ++i) total += int32_t{weights[i]} * int32_t{code[i]};
    return total;
}

}  // namespace

const KernelSet& avx2_kernel_set() {
    static const KernelSet set{dot_avx2,
                               l2_squared_avx2,
                               sum_squares_avx2,
                               dot_and_sum_squares_avx2,
                               row_kernels<F32Lanes>(),
                               row_kernels<F16Lanes>(),
                               row_kernels<Bf16Lanes>()};
    return set;
}

const CodeKernels& avx2_code_kernels() {
    static const CodeKernels kernels{weighted_sum_avx2};
    return kernels;
}

uint16_t f32_to_f16_f16c(float value) {
    return static_cast<uint16_t>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

float f16_to_f32_f16c(uint16_t word) {
    return _cvtsh_ss(word);
}

void f32_to_f16_bulk_f16c(const float* src, size_t n, uint16_t* dst) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
    }
    for (; i < n; ++i) dst[i] = f32_to_f16_f16c(src[i]);
}

void f16_to_f32_bulk_f16c(const uint16_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) dst[i] = f16_to_f32_f16c(src[i]);
}

}  // namespace quarvo_index::detail
