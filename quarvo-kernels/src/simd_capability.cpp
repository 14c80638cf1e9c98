// Run-time choice of the distance kernels. The capability is decided once per
// process (thread-safe static initialisation) and every later read is a plain
// load of the cached value.
#include "kernel_sets.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#endif

namespace quarvo_index {
namespace {

SimdCapability detect_capability() {
#if defined(__aarch64__)
    return SimdCapability::Neon;
#elif defined(__x86_64__) || defined(_M_X64)
    __builtin_cpu_init();
    // The AVX2 unit widens half-precision rows with F16C.
    const bool avx2_fma =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && detail::cpu_has_f16c();
    // The AVX-512 unit is compiled with F, BW, DQ and VL enabled, so the
    // compiler may use any of them there.
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    if (avx2_fma && avx512 && detail::cpu_has_avx512_bf16()) return SimdCapability::Avx512Bf16;
    if (avx2_fma && avx512) return SimdCapability::Avx512;
    if (avx2_fma) return SimdCapability::Avx2;
    return SimdCapability::Scalar;
#else
    return SimdCapability::Scalar;
#endif
}

}  // namespace

SimdCapability simd_capability() {
    static const SimdCapability capability = detect_capability();
    return capability;
}

const char* simd_capability_name(SimdCapability capability) {
    switch (capability) {
        case SimdCapability::Scalar:
            return "Scalar";
        case SimdCapability::Avx2:
            return "AVX2";
        case SimdCapability::Avx512:
            return "AVX-512";
        case SimdCapability::Avx512Bf16:
            return "AVX-512 BF16";
        case SimdCapability::Neon:
            return "NEON";
    }
    return "Unknown";
}

bool capability_supported(SimdCapability capability) {
    const SimdCapability best = simd_capability();
    switch (capability) {
        case SimdCapability::Scalar:
            return true;
        case SimdCapability::Avx2:
            return best == SimdCapability::Avx2 || best == SimdCapability::Avx512 ||
                   best == SimdCapability::Avx512Bf16;
        case SimdCapability::Avx512:
            return best == SimdCapability::Avx512 || best == SimdCapability::Avx512Bf16;
        case SimdCapability::Avx512Bf16:
            return best == SimdCapability::Avx512Bf16;
        case SimdCapability::Neon:
            return best == SimdCapability::Neon;
    }
    return false;
}

// An unsupported capability yields the portable set, so the result is always
// safe to call.
const KernelSet& kernels_for(SimdCapability capability) {
    if (!capability_supported(capability)) return detail::scalar_kernel_set();
    switch (capability) {
#if defined(__x86_64__) || defined(_M_X64)
        case SimdCapability::Avx2:
            return detail::avx2_kernel_set();
        case SimdCapability::Avx512:
            return detail::avx512_kernel_set();
        case SimdCapability::Avx512Bf16:
            return detail::avx512_bf16_kernel_set();
#endif
#if defined(__aarch64__)
        case SimdCapability::Neon:
            return detail::neon_kernel_set();
#endif
        default:
            return detail::scalar_kernel_set();
    }
}

const KernelSet& active_kernels() {
    static const KernelSet& kernels = kernels_for(simd_capability());
    return kernels;
}

#if defined(__x86_64__) || defined(_M_X64)
bool detail::cpu_has_f16c() {
    static const bool has_f16c = [] {
        // CPUID leaf 1, ECX bit 29 (clang's __builtin_cpu_supports has no "f16c").
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") && (ecx & (1u << 29)) != 0;
    }();
    return has_f16c;
}

bool detail::cpu_has_avx512_bf16() {
    static const bool has_bf16 = [] {
        // CPUID leaf 7, sub-leaf 1, EAX bit 5.
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx)) return false;
        return (eax & (1u << 5)) != 0;
    }();
    return has_bf16;
}
#endif

}  // namespace quarvo_index
