// Bit-level checks of the bfloat16 and binary16 encodings and of the
// normalising encoder.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kernel_sets.h"
#include "kernels/vector_quantized.h"

namespace quarvo_index {
namespace {

float from_bits(uint32_t bits) {
    return std::bit_cast<float>(bits);
}
uint32_t to_bits(float value) {
    return std::bit_cast<uint32_t>(value);
}

struct Bf16Case {
    uint32_t input;
    uint16_t expected;
};

TEST(Bf16Encoding, RoundsToNearestEvenAndQuietsNaN) {
    const Bf16Case cases[] = {
        {0x3F800000u, 0x3F80},  // 1.0
        {0x3F808000u, 0x3F80},  // halfway, even result stays
        {0x3F818000u, 0x3F82},  // halfway, odd result rounds up
        {0x3F808001u, 0x3F81},  // just above halfway
        {0x3F807FFFu, 0x3F80},  // just below halfway
        {0x7F800001u, 0x7FC0},  // signalling NaN becomes quiet
        {0xFF800001u, 0xFFC0},  // negative signalling NaN
        {0x7F800000u, 0x7F80},  // infinity
        {0xFF800000u, 0xFF80},  // negative infinity
        {0x7F7FFFFFu, 0x7F80},  // largest finite rounds up to infinity
        {0x80000000u, 0x8000},  // negative zero
        {0x00000001u, 0x0000},  // smallest subnormal rounds to zero
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f32_to_bf16(from_bits(c.input)), c.expected) << std::hex << c.input;
    }
}

TEST(Bf16Encoding, DecodesExactlyAndQuietsNaN) {
    EXPECT_EQ(to_bits(bf16_to_f32(0x7F81)), 0x7FC10000u);
    EXPECT_EQ(to_bits(bf16_to_f32(0xFF81)), 0xFFC10000u);
    EXPECT_EQ(to_bits(bf16_to_f32(0x7F80)), 0x7F800000u);
    EXPECT_EQ(bf16_to_f32(0x3F80), 1.0f);
    // Every non-NaN word survives a round trip unchanged.
    for (uint32_t w = 0; w <= 0xFFFF; ++w) {
        if ((w & 0x7FFF) > 0x7F80) continue;
        ASSERT_EQ(f32_to_bf16(bf16_to_f32(static_cast<uint16_t>(w))), w);
    }
}

struct F16Case {
    float input;
    uint16_t expected;
};

TEST(F16Encoding, RoundsToNearestEvenWithOverflowToInfinity) {
    const F16Case cases[] = {
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},    // largest finite half
        {65519.996f, 0x7BFF},  // just below the overflow tie
        {65520.0f, 0x7C00},    // tie rounds to infinity
        {1e10f, 0x7C00},
        {-1e10f, 0xFC00},
        {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},  // tie between zero and the smallest: even
        {std::ldexp(1.5f, -25), 0x0001},
        {std::ldexp(3.0f, -25), 0x0002},         // 1.5 ulp ties to even (2)
        {std::ldexp(1.0f, -14), 0x0400},         // smallest normal
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // halfway above 1.0, even stays
        {1.0f + std::ldexp(3.0f, -11), 0x3C02},  // halfway, odd rounds up
        {-0.0f, 0x8000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f32_to_f16(c.input), c.expected) << c.input;
        EXPECT_EQ(detail::f32_to_f16_soft(c.input), c.expected) << c.input;
    }
    const uint16_t nan_word = f32_to_f16(from_bits(0x7F800001u));
    EXPECT_EQ(nan_word & 0x7C00, 0x7C00);
    EXPECT_NE(nan_word & 0x03FF, 0);
}

// The software conversions must agree bit for bit with the processor's
// conversion instructions (F16C or Arm), including subnormals and NaNs.
TEST(F16Encoding, SoftwareMatchesHardwareOnEveryHalf) {
    for (uint32_t w = 0; w <= 0xFFFF; ++w) {
        const auto word = static_cast<uint16_t>(w);
        ASSERT_EQ(to_bits(detail::f16_to_f32_soft(word)), to_bits(f16_to_f32(word)))
            << std::hex << w;
    }
}

TEST(F16Encoding, SoftwareMatchesHardwareOnRandomFloats) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<uint32_t> any_bits;
    // Magnitudes from far below the smallest subnormal to just above the
    // smallest normal half, where the rounding is most delicate.
    std::uniform_int_distribution<uint32_t> small_bits(0x32000000u, 0x39000000u);
    for (int i = 0; i < 400000; ++i) {
        const uint32_t bits =
            (i % 2 == 0) ? any_bits(rng) : (small_bits(rng) | (rng() & 0x80000000u));
        const float value = from_bits(bits);
        ASSERT_EQ(detail::f32_to_f16_soft(value), f32_to_f16(value)) << std::hex << bits;
    }
    // Every float whose exponent lies around the overflow threshold.
    for (uint32_t bits = 0x477F0000u; bits < 0x47810000u; bits += 7) {
        ASSERT_EQ(detail::f32_to_f16_soft(from_bits(bits)), f32_to_f16(from_bits(bits)))
            << std::hex << bits;
    }
}

TEST(VectorEncoding, BulkConversionsMatchElementConversions) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-70000.0f, 70000.0f);
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 129u}) {
        std::vector<float> values(n);
        for (auto& v : values) v = dist(rng) * (rng() % 2 == 0 ? 1.0f : 1e-6f);
        for (auto precision : {VectorPrecision::Float16, VectorPrecision::BFloat16}) {
            std::vector<uint16_t> words(n);
            encode_into(values.data(), n, precision, words.data());
            std::vector<float> decoded(n);
            decode_into(words.data(), n, precision, decoded.data());
            for (size_t i = 0; i < n; ++i) {
                const bool half = precision == VectorPrecision::Float16;
                ASSERT_EQ(words[i], half ? f32_to_f16(values[i]) : f32_to_bf16(values[i]));
                ASSERT_EQ(to_bits(decoded[i]),
                          to_bits(half ? f16_to_f32(words[i]) : bf16_to_f32(words[i])));
            }
        }
    }
    EXPECT_EQ(element_size(VectorPrecision::Float32), 4u);
    EXPECT_EQ(element_size(VectorPrecision::Float16), 2u);
    EXPECT_EQ(element_size(VectorPrecision::BFloat16), 2u);
}

TEST(QuantizedVectorEncoding, FormsKeepLengthAndDecode) {
    const std::vector<float> values = {1.0f, -2.5f, 0.333f, 1024.0f, 0.0f};
    for (auto precision :
         {VectorPrecision::Float32, VectorPrecision::Float16, VectorPrecision::BFloat16}) {
        const auto v = QuantizedVector::from_f32(values, precision);
        EXPECT_EQ(v.precision(), precision);
        ASSERT_EQ(v.size(), values.size());
        const auto back = v.to_f32();
        ASSERT_EQ(back.size(), values.size());
        // Exactly representable values in every form come back unchanged.
        EXPECT_EQ(back[0], 1.0f);
        EXPECT_EQ(back[1], -2.5f);
        EXPECT_EQ(back[3], 1024.0f);
        EXPECT_NEAR(back[2], 0.333f, precision == VectorPrecision::Float32 ? 0.0f : 2e-3f);
        EXPECT_TRUE(QuantizedVector::from_f32({}, precision).to_f32().empty());
    }
}

TEST(QuantizedVectorEncoding, Float32TakesTheArrayWithoutCopy) {
    std::vector<float> values(64, 1.5f);
    const float* storage = values.data();
    const auto v = QuantizedVector::from_f32(std::move(values), VectorPrecision::Float32);
    EXPECT_EQ(v.f32_data(), storage);
}

struct NormalizeCase {
    std::vector<float> input;
    std::vector<float> expected;
};

TEST(QuantizedVectorEncoding, NormalizedEncoding) {
    const NormalizeCase cases[] = {
        {{3.0f, 4.0f}, {0.6f, 0.8f}},
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {{1e-11f, 0.0f}, {1e-11f, 0.0f}},  // norm below 1e-10: unchanged
        {{}, {}},
        {{-2.0f}, {-1.0f}},
    };
    for (const auto& c : cases) {
        const auto v = QuantizedVector::from_f32_normalized(c.input, VectorPrecision::Float32);
        EXPECT_EQ(v.to_f32(), c.expected);
    }
    // A true division per element, not a multiplication by the reciprocal.
    const std::vector<float> odd = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f};
    const auto v = QuantizedVector::from_f32_normalized(odd, VectorPrecision::Float32).to_f32();
    float sum = -0.0f;
    for (float x : odd) sum += x * x;
    const float norm = std::sqrt(sum);
    for (size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(v[i], odd[i] / norm);
    // The reduced forms encode the normalised floats.
    const auto half = QuantizedVector::from_f32_normalized({3.0f, 4.0f}, VectorPrecision::Float16);
    EXPECT_EQ(half.words()[0], f32_to_f16(0.6f));
    EXPECT_EQ(half.words()[1], f32_to_f16(0.8f));
}

}  // namespace
}  // namespace quarvo_index
