// bfloat16 rows on processors with the AVX-512 bfloat16 dot product: each
// vdpbf16ps multiplies 32 word pairs (the products are exact in single
// precision) and adds them pairwise into 16 lanes, so a dot product takes half
// the instructions of widening the words first. The summation order differs
// from the Float32 kernels, and the instruction treats subnormal words as zero:
// results agree with the decoded floats within rounding. Squared differences
// have no such instruction and widen the words as the plain AVX-512 set does.
#include "avx512_common.h"

namespace quarvo_index::detail {
namespace {

using namespace avx512;

inline __m512bh words(const uint16_t* p) {
    return reinterpret_cast<__m512bh>(_mm512_loadu_si512(p));
}

inline __m512bh tail_words(const uint16_t* p, size_t count) {
    const auto mask = static_cast<__mmask32>((uint64_t{1} << count) - 1u);
    return reinterpret_cast<__m512bh>(_mm512_maskz_loadu_epi16(mask, p));
}

// Four accumulators of 32 words each (128 words per iteration), then 32 at a
// time, then a masked load for the last 1..31 words.
float bf16_dot(const uint16_t* a, const uint16_t* b, size_t n) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        acc0 = _mm512_dpbf16_ps(acc0, words(a + i), words(b + i));
        acc1 = _mm512_dpbf16_ps(acc1, words(a + i + 32), words(b + i + 32));
        acc2 = _mm512_dpbf16_ps(acc2, words(a + i + 64), words(b + i + 64));
        acc3 = _mm512_dpbf16_ps(acc3, words(a + i + 96), words(b + i + 96));
    }
    for (; i + 32 <= n; i += 32) acc0 = _mm512_dpbf16_ps(acc0, words(a + i), words(b + i));
    if (i < n) acc1 = _mm512_dpbf16_ps(acc1, tail_words(a + i, n - i), tail_words(b + i, n - i));
    return reduce(acc0, acc1, acc2, acc3);
}

}  // namespace

RowKernels avx512_bf16_dot_rows() {
    return row_kernels_of<uint16_t, bf16_dot, reduce_pair<Bf16Lanes, SquaredDifference>>();
}

}  // namespace quarvo_index::detail
