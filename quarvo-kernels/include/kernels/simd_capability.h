#pragma once
// The vector instructions of the processor this process runs on, as the
// distance kernels choose them: decided once per process, on first use.

namespace quarvo_index {

// Avx512Bf16 is Avx512 plus the bfloat16 dot-product instruction.
enum class SimdCapability { Scalar, Avx2, Avx512, Neon, Avx512Bf16 };

// The widest instruction set the kernels use here.
SimdCapability simd_capability();
// "Scalar", "AVX2", "AVX-512", "AVX-512 BF16", "NEON".
const char* simd_capability_name(SimdCapability capability);
// Whether code written for `capability` runs here (scalar code always does).
bool capability_supported(SimdCapability capability);

}  // namespace quarvo_index
