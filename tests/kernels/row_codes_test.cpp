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
    for (const Case& c : cases) {
        const float low = -1.0f, inverse_step = 2.0f;
        uint8_t code = 77;
        encode_code(&c.value, &low, &inverse_step, 1, &code);
        EXPECT_EQ(code, c.code) << c.value;
    }
}

TEST(RowCodes, KernelsMatchDoublePrecisionSumsAtEveryLength) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f), step(0.001f, 0.1f);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const CodeKernels* kernels : {&active_code_kernels(), &scalar_code_kernels()}) {
        for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 100, 128, 300, 784, 960}) {
            std::vector<float> terms(n), steps(n);
            std::vector<uint8_t> code(n);
            double weighted = 0.0, squared = 0.0;
            for (size_t i = 0; i < n; ++i) {
                terms[i] = value(rng);
                steps[i] = step(rng);
                code[i] = static_cast<uint8_t>(byte(rng));
                weighted += double{terms[i]} * code[i];
                const double d = double{terms[i]} - double{steps[i]} * code[i];
                squared += d * d;
            }
            const double tolerance = 1e-5 * (1.0 + static_cast<double>(n));
            EXPECT_NEAR(kernels->weighted_sum(terms.data(), code.data(), n), weighted,
                        tolerance * 255 * 3)
                << n;
            EXPECT_NEAR(kernels->squared_distance(terms.data(), steps.data(), code.data(), n),
                        squared, tolerance * 10)
                << n;
        }
    }
}

}  // namespace
}  // namespace quarvo_index
