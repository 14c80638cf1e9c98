// Element and bulk conversions between 32-bit floats and the two 16-bit
// storage forms, plus the normalising step of the cosine encoder.
#include <bit>
#include <cmath>
#include <cstring>

#include "kernel_sets.h"
#include "kernels/vector_quantized.h"

namespace quarvo_index {

// Keeps the upper 16 bits of the float and rounds on the lower 16; NaN leaves first, because a
// carry out of its payload could change what it encodes.
uint16_t f32_to_bf16(float value) {
    const uint32_t x = std::bit_cast<uint32_t>(value);
    if ((x & 0x7FFFFFFFu) >= 0x7F800001u) return static_cast<uint16_t>((x >> 16) | 0x0040u);
    // Round to nearest, ties to even, on the 16 discarded bits.
    const uint32_t round_up = ((x & 0x8000u) != 0 && (x & 0x17FFFu) != 0) ? 1u : 0u;
    // The carry may run into the exponent, which is still the right result: 0x7F7FFFFF, the
    // largest finite float, becomes 0x7F80, infinity. Ties show the even rule: 0x3F808000 stays
    // 0x3F80, while 0x3F818000 becomes 0x3F82.
    return static_cast<uint16_t>((x >> 16) + round_up);
}

// Widening is exact, since the word is simply the float's upper half; only a signalling NaN
// changes, gaining the quiet bit.
float bf16_to_f32(uint16_t word) {
    uint32_t w = word;
    if ((w & 0x7FFFu) > 0x7F80u) w |= 0x0040u;
    return std::bit_cast<float>(w << 16);
}

namespace detail {

// Works on the bit pattern without its sign, so the cases below are plain integer comparisons in
// falling order of magnitude. Each branch relies on the earlier ones having returned.
uint16_t f32_to_f16_soft(float value) {
    const uint32_t x = std::bit_cast<uint32_t>(value);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    const uint32_t ax = x & 0x7FFFFFFFu;
    if (ax > 0x7F800000u) {
        // NaN: quiet it and keep the top payload bits.
        return static_cast<uint16_t>(sign | 0x7E00u | ((ax >> 13) & 0x03FFu));
    }
    // 65520 lies halfway between 65504, the largest finite half, and 65536, and the tie goes to
    // infinity.
    if (ax >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // >= 65520 and inf
    if (ax >= 0x38800000u) {
        // Normal half: round the 13 dropped mantissa bits to nearest even, then rebias.
        const uint32_t rounded = ax + 0x0FFFu + ((ax >> 13) & 1u);
        // Subtracting 112 << 23 moves the exponent bias from 127 to 15, so 1.0f (0x3F800000) gives
        // 0x3C00. A carry from rounding has already moved into the exponent by then.
        return static_cast<uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
    }
    // Exactly 2^-25 is a tie between 0 and 2^-24 and goes to the even zero; the sign survives.
    if (ax <= 0x33000000u) return sign;  // at most half the smallest subnormal
    // Subnormal half: the result is |value| / 2^-24 rounded to nearest even.
    const uint32_t exponent = ax >> 23;
    const uint32_t mantissa = (ax & 0x007FFFFFu) | 0x00800000u;
    // The exponent is 102 to 112 here, so the shift stays between 14 and 24 and is valid for 32
    // bits. For 2^-24 the exponent is 103, the shift 23 and the quotient 1.
    const uint32_t shift = 126u - exponent;
    uint32_t quotient = mantissa >> shift;
    const uint32_t remainder = mantissa & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1u);
    if (remainder > half || (remainder == half && (quotient & 1u) != 0)) ++quotient;
    // A quotient rounded up from 0x3FF to 0x400 is the encoding of the smallest normal half, so it
    // needs no special case.
    return static_cast<uint16_t>(sign | quotient);
}

float f16_to_f32_soft(uint16_t word) {
    const uint32_t sign = static_cast<uint32_t>(word & 0x8000u) << 16;
    const uint32_t exponent = (word >> 10) & 0x1Fu;
    const uint32_t mantissa = word & 0x03FFu;
    if (exponent == 0x1Fu) {
        if (mantissa == 0) return std::bit_cast<float>(sign | 0x7F800000u);
        return std::bit_cast<float>(sign | 0x7FC00000u | (mantissa << 13));  // quiet NaN
    }
    if (exponent == 0) {
        // Zero or subnormal: mantissa * 2^-24 is exact in single precision.
        const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
        // Negating the magnitude rather than testing for zero lets 0x8000 decode to -0.0f.
        return sign != 0 ? -magnitude : magnitude;
    }
    // Adding 112 turns the bias of 15 into 127: 0x3C00 has exponent 15, which becomes 127, giving
    // 1.0f.
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

}  // namespace detail

// The ARM path is fixed at compile time, whereas x86-64 asks the processor on each call and falls
// back to the portable conversion.
uint16_t f32_to_f16(float value) {
#if defined(__aarch64__)
    return detail::f32_to_f16_neon(value);
#elif defined(__x86_64__) || defined(_M_X64)
    if (detail::cpu_has_f16c()) return detail::f32_to_f16_f16c(value);
    return detail::f32_to_f16_soft(value);
#else
    return detail::f32_to_f16_soft(value);
#endif
}

float f16_to_f32(uint16_t word) {
#if defined(__aarch64__)
    return detail::f16_to_f32_neon(word);
#elif defined(__x86_64__) || defined(_M_X64)
    if (detail::cpu_has_f16c()) return detail::f16_to_f32_f16c(word);
    return detail::f16_to_f32_soft(word);
#else
    return detail::f16_to_f32_soft(word);
#endif
}

size_t element_size(VectorPrecision precision) {
    return precision == VectorPrecision::Float32 ? sizeof(float) : sizeof(uint16_t);
}

const char* precision_name(VectorPrecision precision) {
    switch (precision) {
        case VectorPrecision::Float32:
            return "f32";
        case VectorPrecision::Float16:
            return "f16";
        case VectorPrecision::BFloat16:
            return "bf16";
    }
    return "unknown";
}

// Compares with precision_name() so that parsing and printing share one set of spellings; the
// match is exact, including letter case.
std::optional<VectorPrecision> parse_precision(std::string_view name) {
    for (VectorPrecision p :
         {VectorPrecision::Float32, VectorPrecision::Float16, VectorPrecision::BFloat16}) {
        if (name == precision_name(p)) return p;
    }
    return std::nullopt;
}

// The caller provides room for n elements of element_size(precision) bytes at dst, aligned for
// uint16_t in the two 16-bit forms.
void encode_into(const float* src, size_t n, VectorPrecision precision, void* dst) {
    // Returning early keeps memcpy from being handed pointers that may be null for an empty
    // vector.
    if (n == 0) return;
    switch (precision) {
        case VectorPrecision::Float32:
            std::memcpy(dst, src, n * sizeof(float));
            return;
        case VectorPrecision::Float16: {
            auto* out = static_cast<uint16_t*>(dst);
#if defined(__aarch64__)
            detail::f32_to_f16_bulk_neon(src, n, out);
#else
#if defined(__x86_64__) || defined(_M_X64)
            if (detail::cpu_has_f16c()) {
                detail::f32_to_f16_bulk_f16c(src, n, out);
                return;
            }
#endif
            for (size_t i = 0; i < n; ++i) out[i] = detail::f32_to_f16_soft(src[i]);
#endif
            return;
        }
        case VectorPrecision::BFloat16: {
            auto* out = static_cast<uint16_t*>(dst);
            for (size_t i = 0; i < n; ++i) out[i] = f32_to_bf16(src[i]);
            return;
        }
    }
}

// Mirrors encode_into(): src holds n elements of the given precision, and dst needs room for n
// floats.
void decode_into(const void* src, size_t n, VectorPrecision precision, float* dst) {
    if (n == 0) return;
    switch (precision) {
        case VectorPrecision::Float32:
            std::memcpy(dst, src, n * sizeof(float));
            return;
        case VectorPrecision::Float16: {
            const auto* in = static_cast<const uint16_t*>(src);
#if defined(__aarch64__)
            detail::f16_to_f32_bulk_neon(in, n, dst);
#else
#if defined(__x86_64__) || defined(_M_X64)
            if (detail::cpu_has_f16c()) {
                detail::f16_to_f32_bulk_f16c(in, n, dst);
                return;
            }
#endif
            for (size_t i = 0; i < n; ++i) dst[i] = detail::f16_to_f32_soft(in[i]);
#endif
            return;
        }
        case VectorPrecision::BFloat16: {
            const auto* in = static_cast<const uint16_t*>(src);
            for (size_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(in[i]);
            return;
        }
    }
}

// Divides by the Euclidean norm, so {3, 4} has norm 5 and gives {0.6, 0.8}. The norm is complete
// before the first write, so dst may be src itself.
bool normalize_into(const float* src, size_t n, float* dst) {
    // Squares rounded one by one and added in element order from -0.0.
    float sum = -0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float square = src[i] * src[i];
        sum += square;
    }
    const float norm = std::sqrt(sum);
    // A zero or nearly zero vector, or an empty one, has no usable direction; dst is left
    // unwritten and the caller must check the result.
    if (norm < 1e-10f) return false;
    for (size_t i = 0; i < n; ++i) dst[i] = src[i] / norm;
    return true;
}

}  // namespace quarvo_index
