#pragma once
// Internal wiring between the per-instruction-set translation units and the
// dispatcher. Each *_avx2.cpp / *_avx512.cpp / *_neon.cpp file is compiled with
// its own instruction flags and is only entered after a run-time check.
#include <cstddef>
#include <cstdint>

#include "kernels/row_codes.h"
#include "kernels/simd_distance.h"

namespace quarvo_index::detail {

// The row kernels of one encoding, from a unit's two reductions over arrays of
// that encoding's elements (the sum of squares is the dot product of a row
// with itself).
template <class Element, float (*Dot)(const Element*, const Element*, size_t),
          float (*L2Squared)(const Element*, const Element*, size_t)>
constexpr RowKernels row_kernels_of() {
    return {[](const void* a, const void* b, size_t n) {
                return Dot(static_cast<const Element*>(a), static_cast<const Element*>(b), n);
            },
            [](const void* a, const void* b, size_t n) {
                return L2Squared(static_cast<const Element*>(a), static_cast<const Element*>(b), n);
            },
            [](const void* a, size_t n) {
                const auto* row = static_cast<const Element*>(a);
                return Dot(row, row, n);
            }};
}

// Plain C++ kernels following the four-lane summation scheme exactly.
const KernelSet& scalar_kernel_set();

#if defined(__x86_64__) || defined(_M_X64)
const KernelSet& avx2_kernel_set();
const KernelSet& avx512_kernel_set();
// The AVX-512 set with bfloat16 rows on the bfloat16 dot-product instruction
// (the caller checks for it).
const KernelSet& avx512_bf16_kernel_set();
RowKernels avx512_bf16_dot_rows();
bool cpu_has_avx512_bf16();
// The walk-code kernels on AVX2, and on AVX-512 (F and BW).
const CodeKernels& avx2_code_kernels();
const CodeKernels& avx512_code_kernels();

// F16C conversions (compiled in the AVX2 unit; the caller checks for F16C).
uint16_t f32_to_f16_f16c(float value);
float f16_to_f32_f16c(uint16_t word);
void f32_to_f16_bulk_f16c(const float* src, size_t n, uint16_t* dst);
void f16_to_f32_bulk_f16c(const uint16_t* src, size_t n, float* dst);
bool cpu_has_f16c();
#endif

#if defined(__aarch64__)
const KernelSet& neon_kernel_set();
const CodeKernels& neon_code_kernels();

// Hardware half-precision conversions of 64-bit Arm.
uint16_t f32_to_f16_neon(float value);
float f16_to_f32_neon(uint16_t word);
void f32_to_f16_bulk_neon(const float* src, size_t n, uint16_t* dst);
void f16_to_f32_bulk_neon(const uint16_t* src, size_t n, float* dst);
#endif

// Exact software binary16 conversions (round to nearest, ties to even).
uint16_t f32_to_f16_soft(float value);
float f16_to_f32_soft(uint16_t word);

}  // namespace quarvo_index::detail
