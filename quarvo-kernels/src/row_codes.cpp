#include "kernels/row_codes.h"

#include <cmath>

#include "kernels/kernel_sets.h"

namespace quarvo_index {

namespace {

float weighted_sum_scalar(const float* weights, const uint8_t* code, size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += weights[i] * static_cast<float>(code[i]);
    return sum;
}

float squared_distance_scalar(const float* shifted, const float* steps, const uint8_t* code,
                              size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float d = shifted[i] - steps[i] * static_cast<float>(code[i]);
        sum += d * d;
    }
    return sum;
}

}  // namespace

const CodeKernels& scalar_code_kernels() {
    static const CodeKernels kernels{weighted_sum_scalar, squared_distance_scalar};
    return kernels;
}

const CodeKernels& active_code_kernels() {
#if defined(__x86_64__) || defined(_M_X64)
    static const CodeKernels& kernels = simd_capability() == SimdCapability::Scalar
                                            ? scalar_code_kernels()
                                            : detail::avx2_code_kernels();
    return kernels;
#else
    return scalar_code_kernels();
#endif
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
