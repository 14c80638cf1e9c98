#pragma once
// The vector instructions of the processor this process runs on, as the
// distance kernels choose them: decided once per process, on first use.
#include <string_view>

namespace quarvo {

enum class SimdCapability { scalar, avx2, avx512, avx512_bf16, neon };

// The widest instruction set the kernels use here.
SimdCapability simd_capability();
// Whether code written for `capability` runs here (scalar code always does).
bool simd_supported(SimdCapability capability);
// "Scalar", "AVX2", "AVX-512", "AVX-512 BF16", "NEON".
std::string_view name_of(SimdCapability capability);

}  // namespace quarvo
