// quarvo/simd_capability.h: the kernels' processor probe under its public names.
#include "kernels/simd_distance.h"
#include "public_correspondence.h"
#include "quarvo/simd_capability.h"

namespace quarvo {

namespace {

using Internal = quarvo_index::SimdCapability;

// scalar stands first, so a probe result without a row is reported as scalar and not as an error.
constexpr Correspondence<SimdCapability, Internal> kCapabilities[] = {
    {SimdCapability::scalar, Internal::Scalar},
    {SimdCapability::avx2, Internal::Avx2},
    {SimdCapability::avx512, Internal::Avx512},
    {SimdCapability::avx512_bf16, Internal::Avx512Bf16},
    {SimdCapability::neon, Internal::Neon}};

}  // namespace

SimdCapability simd_capability() {
    return outside(kCapabilities, quarvo_index::simd_capability());
}

// The public value is mapped before the kernels are asked, so a value without a row throws Error
// instead of giving false; name_of does the same.
bool simd_supported(SimdCapability capability) {
    return quarvo_index::capability_supported(inside(kCapabilities, capability));
}

std::string_view name_of(SimdCapability capability) {
    return quarvo_index::simd_capability_name(inside(kCapabilities, capability));
}

}  // namespace quarvo
