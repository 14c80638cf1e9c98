#pragma once
// Building blocks of the AVX-512 kernel units (included only by translation
// units compiled with AVX-512 F, BW, DQ and VL): lane loads for the three row
// encodings and the reduction templates every AVX-512 kernel shares.
// GCC 12 reports its own AVX-512 shuffle intrinsics as reading an
// uninitialised value (the deliberately undefined pass-through operand).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

#include "kernel_sets.h"

// Each including unit gets its own copy (the anonymous namespace): units built
// with different instruction flags must not share one instantiation.
namespace quarvo_index::detail::avx512 {
namespace {

inline __mmask16 tail_mask(size_t count) {
    return static_cast<__mmask16>((1u << count) - 1u);
}

// Sixteen elements widened to single precision: a full load, and a masked one
// for the last 1..15 elements (the other lanes read as +0.0).
struct F32Lanes {
    using Element = float;
    static __m512 load(const float* p) { return _mm512_loadu_ps(p); }
    static __m512 load_tail(const float* p, size_t count) {
        return _mm512_maskz_loadu_ps(tail_mask(count), p);
    }
};

struct F16Lanes {
    using Element = uint16_t;
    static __m512 load(const uint16_t* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    static __m512 load_tail(const uint16_t* p, size_t count) {
        return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(tail_mask(count), p));
    }
};

// A bfloat16 word is the upper half of its float.
struct Bf16Lanes {
    using Element = uint16_t;
    static __m512 widen(__m256i words) {
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(words), 16));
    }
    static __m512 load(const uint16_t* p) {
        return widen(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    static __m512 load_tail(const uint16_t* p, size_t count) {
        return widen(_mm256_maskz_loadu_epi16(tail_mask(count), p));
    }
};

// Horizontal sum of the four accumulators.
inline float reduce(__m512 acc0, __m512 acc1, __m512 acc2, __m512 acc3) {
    const __m512 v = _mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3));
    const __m512 halves = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, 0xEE));
    const __m256 s8 = _mm512_castps512_ps256(halves);
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// The term one pair of lane vectors adds: a * b, or (a - b)^2.
struct Product {
    static __m512 step(__m512 a, __m512 b, __m512 acc) { return _mm512_fmadd_ps(a, b, acc); }
};
struct SquaredDifference {
    static __m512 step(__m512 a, __m512 b, __m512 acc) {
        const __m512 d = _mm512_sub_ps(a, b);
        return _mm512_fmadd_ps(d, d, acc);
    }
};

// Four independent 16-lane accumulators (64 elements per iteration), then one
// at a time, then a masked load for the last partial vector. Every encoding
// goes through the same order, so a 16-bit row gives exactly what its decoded
// floats give.
template <class Lanes, class Term>
float reduce_pair(const typename Lanes::Element* a, const typename Lanes::Element* b, size_t n) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        acc0 = Term::step(Lanes::load(a + i), Lanes::load(b + i), acc0);
        acc1 = Term::step(Lanes::load(a + i + 16), Lanes::load(b + i + 16), acc1);
        acc2 = Term::step(Lanes::load(a + i + 32), Lanes::load(b + i + 32), acc2);
        acc3 = Term::step(Lanes::load(a + i + 48), Lanes::load(b + i + 48), acc3);
    }
    for (; i + 16 <= n; i += 16) acc0 = Term::step(Lanes::load(a + i), Lanes::load(b + i), acc0);
    if (i < n) {
        acc1 = Term::step(Lanes::load_tail(a + i, n - i), Lanes::load_tail(b + i, n - i), acc1);
    }
    return reduce(acc0, acc1, acc2, acc3);
}

template <class Lanes>
float sum_squares(const typename Lanes::Element* a, size_t n) {
    return reduce_pair<Lanes, Product>(a, a, n);
}

template <class Lanes>
constexpr RowKernels row_kernels() {
    using E = typename Lanes::Element;
    return row_kernels_of<E, reduce_pair<Lanes, Product>, reduce_pair<Lanes, SquaredDifference>>();
}

}  // namespace
}  // namespace quarvo_index::detail::avx512
