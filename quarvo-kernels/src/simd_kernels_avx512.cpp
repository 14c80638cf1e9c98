// AVX-512 kernels: four independent 16-lane accumulators (64 elements per
// iteration, two loads per fused multiply-add) and a masked load for the last
// partial vector. Results agree with the four-lane scheme within rounding.
// 16-bit rows are widened in registers (F16 by the AVX-512 conversion, bfloat16
// by a shift) and reduced in exactly the Float32 order.
#include "avx512_common.h"

namespace quarvo_index::detail {
namespace {

using namespace avx512;

float dot_avx512(const float* a, const float* b, size_t n) {
    return reduce_pair<F32Lanes, Product>(a, b, n);
}

float l2_squared_avx512(const float* a, const float* b, size_t n) {
    return reduce_pair<F32Lanes, SquaredDifference>(a, b, n);
}

float sum_squares_avx512(const float* a, size_t n) {
    return sum_squares<F32Lanes>(a, n);
}

// Three accumulator groups laid out exactly like the separate kernels.
struct Accumulators {
    __m512 v[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                   _mm512_setzero_ps()};
    float total() const { return reduce(v[0], v[1], v[2], v[3]); }
};

void dot_and_sum_squares_avx512(const float* a, const float* b, size_t n, float* dot,
                                float* sum_squares_a, float* sum_squares_b) {
    Accumulators d, sa, sb;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        for (int j = 0; j < 4; ++j) {
            const __m512 va = _mm512_loadu_ps(a + i + 16 * j);
            const __m512 vb = _mm512_loadu_ps(b + i + 16 * j);
            d.v[j] = _mm512_fmadd_ps(va, vb, d.v[j]);
            sa.v[j] = _mm512_fmadd_ps(va, va, sa.v[j]);
            sb.v[j] = _mm512_fmadd_ps(vb, vb, sb.v[j]);
        }
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 va = _mm512_loadu_ps(a + i);
        const __m512 vb = _mm512_loadu_ps(b + i);
        d.v[0] = _mm512_fmadd_ps(va, vb, d.v[0]);
        sa.v[0] = _mm512_fmadd_ps(va, va, sa.v[0]);
        sb.v[0] = _mm512_fmadd_ps(vb, vb, sb.v[0]);
    }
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

// The walk-code kernel (kernels/row_codes.h): 32 codes widened to 16 bits per
// multiply-add of pairs (_mm512_madd_epi16), two accumulators, and masked
// loads for the last partial vector; integer sums, so exact.
inline __m512i madd16(__mmask32 lanes, const int16_t* weights, const uint8_t* code) {
    const __m256i bytes = _mm256_maskz_loadu_epi8(lanes, code);
    const __m512i words = _mm512_maskz_loadu_epi16(lanes, weights);
    return _mm512_madd_epi16(_mm512_cvtepu8_epi16(bytes), words);
}

int32_t weighted_sum_avx512(const int16_t* weights, const uint8_t* code, size_t n) {
    constexpr __mmask32 kAll = ~__mmask32{0};
    __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        acc0 = _mm512_add_epi32(acc0, madd16(kAll, weights + i, code + i));
        acc1 = _mm512_add_epi32(acc1, madd16(kAll, weights + i + 32, code + i + 32));
    }
    if (i + 32 <= n) {
        acc0 = _mm512_add_epi32(acc0, madd16(kAll, weights + i, code + i));
        i += 32;
    }
    if (i < n) {
        const auto lanes = static_cast<__mmask32>((uint64_t{1} << (n - i)) - 1);
        acc1 = _mm512_add_epi32(acc1, madd16(lanes, weights + i, code + i));
    }
    return _mm512_reduce_add_epi32(_mm512_add_epi32(acc0, acc1));
}

}  // namespace

const CodeKernels& avx512_code_kernels() {
    static const CodeKernels kernels{weighted_sum_avx512};
    return kernels;
}

const KernelSet& avx512_kernel_set() {
    static const KernelSet set{dot_avx512,
                               l2_squared_avx512,
                               sum_squares_avx512,
                               dot_and_sum_squares_avx512,
                               row_kernels<F32Lanes>(),
                               row_kernels<F16Lanes>(),
                               row_kernels<Bf16Lanes>()};
    return set;
}

const KernelSet& avx512_bf16_kernel_set() {
    static const KernelSet set = [] {
        KernelSet with_bf16_dot = avx512_kernel_set();
        with_bf16_dot.bf16_rows = avx512_bf16_dot_rows();
        return with_bf16_dot;
    }();
    return set;
}

}  // namespace quarvo_index::detail
