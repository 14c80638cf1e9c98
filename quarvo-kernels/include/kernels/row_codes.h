#pragma once
// One byte per dimension: the compact codes graph walks compare instead of
// rows. Dimension d of a row x is coded as round((x_d - low_d) / step_d),
// clamped to 0..255, with `low` and `step` shared by all rows. A walk compares
// its own row against a code (only the code side is rounded), with the row
// prepared once per walk as one 16-bit integer weight per dimension, so that
// each comparison is one integer pass over the code, sum_d W_d c_d:
// - products:            w_d = q_d step_d (then plus sum_d q_d low_d);
// - squared differences: ||r||^2 - 2 sum_d w_d c_d + sum_d (step_d c_d)^2, with
//   r_d = q_d - low_d and w_d = r_d step_d; the last term belongs to the row
//   and is kept beside its code.
// The weights are w_d / scale rounded to integers, with one scale per walk
// chosen so that no sum of n terms can overflow 32 bits. Integer sums are
// exact, so every instruction set gives the plain kernel's result bit for bit.
#include <cstddef>
#include <cstdint>

#include "kernels/simd_capability.h"

namespace quarvo_index {

struct CodeKernels {
    // sum_i weights[i] * code[i], exactly (no overflow for weights within
    // largest_code_weight(n)).
    int32_t (*weighted_sum)(const int16_t* weights, const uint8_t* code, size_t n);
};

// The kernels for the process's capability.
const CodeKernels& active_code_kernels();
// Plain C++, every processor (tests compare the vector kernels with these).
const CodeKernels& scalar_code_kernels();
// The kernels written for `capability`, or the plain ones when it does not run here.
const CodeKernels& code_kernels_for(SimdCapability capability);

// The largest weight magnitude for codes of n values: n products of it with
// 255 sum to at most INT32_MAX (and never more than INT16_MAX).
int32_t largest_code_weight(size_t n);

// The integer weights of n float weights: weights[i] ~ scale * out[i], each
// within +-largest_code_weight(n). Returns the scale (0 when every weight is
// 0, or when one is not finite: then every integer weight is 0 too).
float encode_code_weights(const float* weights, size_t n, int16_t* out);

// The codes of n values under the given lows and steps.
void encode_code(const float* values, const float* low, const float* inverse_step, size_t n,
                 uint8_t* code);

}  // namespace quarvo_index
