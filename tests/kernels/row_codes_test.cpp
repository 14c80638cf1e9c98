// The one-byte walk codes: their coding of values, and both code kernels (the
// active ones and the plain ones) against double-precision sums.
#include "kernels/row_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quarvo_index {
namespace {

// Checks the integer arithmetic that stands in for a float weighted sum. Values become one-byte
// levels from a low bound and an inverse step, weights become 16-bit integers sharing one scale,
// and a kernel adds the products into 32 bits. The weight limit ties these together: it shrinks as
// the length grows, so that even the largest codes cannot overflow the sum. Because the sums are
// exact integers, all kernels can be held to equality.
TEST(RowCodes, ValuesAreRoundedToTheirLevelAndClampedToOneByte) {
    struct Case {
        float value;
        uint8_t code;
    };
    // low -1, step 0.5: level (value + 1) * 2.
    const Case cases[] = {
        {-1.0f, 0},
        {-0.76f, 0},
        {-0.74f, 1},
        {0.0f, 2},
        {126.5f, 255},
        {1e9f, 255},
        {-5.0f, 0},
        {-1e9f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 255},
        {-std::numeric_limits<float>::infinity(), 0},
    };
    // For example, -0.76 lies at level 0.48 and rounds to 0, while -0.74 lies at 0.52 and rounds
    // to 1. Clamping has to come before the conversion to a byte, since converting an out-of-range
    // float or a NaN to an integer is undefined in C++.
    for (const Case& c : cases) {
        const float low = -1.0f, inverse_step = 2.0f;
        // No case expects 77, so a call that writes nothing fails.
        uint8_t code = 77;
        encode_code(&c.value, &low, &inverse_step, 1, &code);
        EXPECT_EQ(code, c.code) << c.value;
    }
}

// The plain kernel against a 64-bit sum; every kernel that runs here against
// the plain one, bit for bit (integer sums), at lengths around each vector
// width and its tails, with random weights and with the largest ones.
TEST(RowCodes, EveryKernelGivesTheExactIntegerSumAtEveryLength) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    const SimdCapability capabilities[] = {SimdCapability::Avx2, SimdCapability::Avx512,
                                           SimdCapability::Avx512Bf16, SimdCapability::Neon};
    for (size_t n : {0,  1,  7,  8,  9,   15,  16,  17,  31,  32,  33,
                     40, 63, 64, 65, 100, 127, 128, 300, 784, 960, 4099}) {
        const int32_t limit = largest_code_weight(n);
        std::uniform_int_distribution<int> weight(-limit, limit);
        // The second round gives every product the same sign and full size: at 960 values the
        // limit is 8772 and the sum 8772 * 255 * 960 = 2147385600, just under 2^31 - 1.
        for (bool largest : {false, true}) {
            std::vector<int16_t> weights(n);
            std::vector<uint8_t> code(n);
            int64_t expected = 0;
            for (size_t i = 0; i < n; ++i) {
                weights[i] = static_cast<int16_t>(largest ? limit : weight(rng));
                code[i] = static_cast<uint8_t>(largest ? 255 : byte(rng));
                expected += int64_t{weights[i]} * code[i];
            }
            SCOPED_TRACE(testing::Message() << n << (largest ? " values, largest" : " values"));
            const int32_t plain =
                scalar_code_kernels().weighted_sum(weights.data(), code.data(), n);
            EXPECT_EQ(plain, expected);
            EXPECT_EQ(active_code_kernels().weighted_sum(weights.data(), code.data(), n), plain);
            for (SimdCapability capability : capabilities) {
                // Running a set the processor lacks could stop the test with an illegal
                // instruction.
                if (!capability_supported(capability)) continue;
                EXPECT_EQ(code_kernels_for(capability).weighted_sum(weights.data(), code.data(), n),
                          plain)
                    << simd_capability_name(capability);
            }
        }
    }
}

TEST(RowCodes, WeightsKeepTheirSumsWithin32BitsAndEachWithinHalfAUnit) {
    for (size_t n : {1, 100, 257, 768, 960, 100000}) {
        // Widened to 64 bits so that the products checked below cannot overflow themselves. Up to
        // 257 values the 16-bit cap of 32767 decides; at 100000 the sum does, and the limit falls
        // to 84.
        const int64_t limit = largest_code_weight(n);
        EXPECT_LE(limit, 32767);
        EXPECT_LE(limit * 255 * static_cast<int64_t>(n), int64_t{2147483647}) << n;
        // The largest that fits.
        EXPECT_TRUE(limit == 32767 || (limit + 1) * 255 * static_cast<int64_t>(n) > 2147483647)
            << n;
    }
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    const size_t n = 300;
    std::vector<float> weights(n);
    for (float& w : weights) w = value(rng);
    weights[17] = -9.0f;  // the largest magnitude, negative
    std::vector<int16_t> out(n);
    const float scale = encode_code_weights(weights.data(), n, out.data());
    ASSERT_GT(scale, 0.0f);
    // The scale must come from the largest absolute value. Taken from the largest signed value, it
    // would push this weight beyond the limit.
    EXPECT_EQ(out[17], -largest_code_weight(n));
    for (size_t i = 0; i < n; ++i) {
        // Rounding to the nearest unit errs by at most half the scale; the extra 0.0001 covers
        // float rounding in this check.
        EXPECT_LE(std::fabs(static_cast<float>(out[i]) * scale - weights[i]), scale * 0.5001f) << i;
    }
}

TEST(RowCodes, WeightsOfZerosOrNonFiniteValuesAreAllZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> cases = {
        {0.0f, 0.0f, -0.0f}, {1.0f, nan, 2.0f}, {1.0f, -inf, 2.0f}, {inf}};
    for (const std::vector<float>& weights : cases) {
        // Filled with 5 so that the zeros must really be written. One non-finite weight clears the
        // finite ones too, and the returned scale of 0 marks the case.
        std::vector<int16_t> out(weights.size(), 5);
        EXPECT_EQ(encode_code_weights(weights.data(), weights.size(), out.data()), 0.0f);
        for (int16_t w : out) EXPECT_EQ(w, 0);
    }
}

}  // namespace
}  // namespace quarvo_index
