/*
 * Turns float weights into signed 16-bit levels and float values into bytes, and picks the kernel
 * that sums their products in int32. encode_code_weights limits the levels by largest_code_weight,
 * so a full sum over n codes cannot overflow. Multiplying that sum by the returned scale undoes
 * the weight scaling. The kernel for this processor is chosen on the first active_code_kernels
 * call and kept.
 */
#include "kernels/row_codes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel_sets.h"

namespace quarvo_index {

namespace {

int32_t weighted_sum_scalar(const int16_t* weights, const uint8_t* code, size_t n) {
    int32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += int32_t{weights[i]} * int32_t{code[i]};
    return sum;
}

}  // namespace

const CodeKernels& scalar_code_kernels() {
    static const CodeKernels kernels{weighted_sum_scalar};
    return kernels;
}

const CodeKernels& code_kernels_for(SimdCapability capability) {
    if (!capability_supported(capability)) return scalar_code_kernels();
    switch (capability) {
#if defined(__x86_64__) || defined(_M_X64)
        case SimdCapability::Avx2:
            return detail::avx2_code_kernels();
        case SimdCapability::Avx512:
        case SimdCapability::Avx512Bf16:
            return detail::avx512_code_kernels();
#endif
#if defined(__aarch64__)
        case SimdCapability::Neon:
            return detail::neon_code_kernels();
#endif
        default:
            return scalar_code_kernels();
    }
}

const CodeKernels& active_code_kernels() {
    static const CodeKernels& kernels = code_kernels_for(simd_capability());
    return kernels;
}

// Largest weight magnitude for which n products with code 255 still fit int32. Up to n = 257 the
// int16 maximum 32767 decides; n = 1024 gives 2147483647 / 261120 = 8224.
int32_t largest_code_weight(size_t n) {
    constexpr int64_t kLargestSum = std::numeric_limits<int32_t>::max();
    constexpr int64_t kLargestWord = std::numeric_limits<int16_t>::max();
    const int64_t terms = static_cast<int64_t>(std::max<size_t>(n, 1));
    return static_cast<int32_t>(std::min(kLargestWord, kLargestSum / (255 * terms)));
}

float encode_code_weights(const float* weights, size_t n, int16_t* out) {
    float largest = 0.0f;
    bool finite = true;
    for (size_t i = 0; i < n; ++i) {
        // Tracked separately because std::max keeps the old value when compared with NaN.
        finite = finite && std::isfinite(weights[i]);
        largest = std::max(largest, std::fabs(weights[i]));
    }
    // Also taken for n = 0; avoids dividing by a zero maximum.
    if (largest == 0.0f || !finite) {
        std::fill(out, out + n, int16_t{0});
        return 0.0f;
    }
    const int32_t limit = largest_code_weight(n);
    const float scale = largest / static_cast<float>(limit);
    const float inverse = static_cast<float>(limit) / largest;
    for (size_t i = 0; i < n; ++i) {
        const float level = std::nearbyint(weights[i] * inverse);
        // Rounding in inverse could push the largest weight past the limit.
        out[i] = static_cast<int16_t>(
            std::clamp(level, -static_cast<float>(limit), static_cast<float>(limit)));
    }
    return scale;
}

void encode_code(const float* values, const float* low, const float* inverse_step, size_t n,
                 uint8_t* code) {
    for (size_t i = 0; i < n; ++i) {
        const float level = std::nearbyint((values[i] - low[i]) * inverse_step[i]);
        // NaN compares false both ways and ends as 0.
        code[i] = level >= 255.0f ? 255 : level > 0.0f ? static_cast<uint8_t>(level) : 0;
    }
}

}  // namespace quarvo_index
