#pragma once
// One byte per dimension: the compact codes graph walks compare instead of
// rows. Dimension d of a row x is coded as round((x_d - low_d) / step_d),
// clamped to 0..255, with `low` and `step` shared by all rows. A walk compares
// its own row, in floats, against a code (only one side is rounded), with the
// row prepared once per walk so that each comparison is one pass over the code:
// - products:            sum_d w_d c_d, with w_d = q_d step_d (then plus sum_d q_d low_d);
// - squared differences: sum_d (r_d - step_d c_d)^2, with r_d = q_d - low_d.
#include <cstddef>
#include <cstdint>

namespace quarvo_index {

struct CodeKernels {
    float (*weighted_sum)(const float* weights, const uint8_t* code, size_t n);
    float (*squared_distance)(const float* shifted, const float* steps, const uint8_t* code,
                              size_t n);
};

// The kernels for the process's capability.
const CodeKernels& active_code_kernels();
// Plain C++, every processor (tests compare the vector kernels with these).
const CodeKernels& scalar_code_kernels();

// The codes of n values under the given lows and steps.
void encode_code(const float* values, const float* low, const float* inverse_step, size_t n,
                 uint8_t* code);

}  // namespace quarvo_index
