// Every kernel set this processor can run, checked against references: a
// double-precision sum (all sets, within a rounding bound) and an independent
// implementation of the four-lane scheme (Scalar and NEON, bit for bit).
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/simd_distance.h"
#include "kernels/vector_quantized.h"

namespace quarvo_index {
namespace {

const size_t kLengths[] = {127, 128, 129, 255, 256, 384, 768, 1536, 1537};

std::vector<size_t> test_lengths() {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), std::begin(kLengths), std::end(kLengths));
    return lengths;
}

std::vector<float> random_vector(size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

std::vector<SimdCapability> supported_capabilities() {
    std::vector<SimdCapability> out;
    for (auto c : {SimdCapability::Scalar, SimdCapability::Avx2, SimdCapability::Avx512,
                   SimdCapability::Avx512Bf16, SimdCapability::Neon}) {
        if (capability_supported(c)) out.push_back(c);
    }
    return out;
}

struct Reference {
    double value;
    double magnitude;  // sum of the absolute values of the terms
};

Reference reference_dot(const std::vector<float>& a, const std::vector<float>& b) {
    Reference r{0.0, 0.0};
    for (size_t i = 0; i < a.size(); ++i) {
        const double term = static_cast<double>(a[i]) * b[i];
        r.value += term;
        r.magnitude += std::fabs(term);
    }
    return r;
}

Reference reference_l2(const std::vector<float>& a, const std::vector<float>& b) {
    Reference r{0.0, 0.0};
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        r.value += d * d;
        r.magnitude += d * d;
    }
    return r;
}

// Rounding bound of a single-precision sum whose longest chain of additions is
// at most n / 4 + a few terms (each lane, plus the lane combination and tail).
double tolerance(const Reference& r, size_t n) {
    return (static_cast<double>(n) / 4.0 + 8.0) * FLT_EPSILON * r.magnitude + 1e-30;
}

TEST(KernelSets, ActiveSetIsTheBestSupportedOne) {
    const SimdCapability best = simd_capability();
    EXPECT_TRUE(capability_supported(best));
    EXPECT_TRUE(capability_supported(SimdCapability::Scalar));
    EXPECT_EQ(&active_kernels(), &kernels_for(best));
    EXPECT_STRNE(simd_capability_name(best), "Unknown");
#if defined(__aarch64__)
    EXPECT_EQ(best, SimdCapability::Neon);
#endif
}

TEST(KernelSets, EverySupportedSetMatchesTheDoubleReference) {
    std::mt19937 rng(1234);
    for (SimdCapability capability : supported_capabilities()) {
        const KernelSet& k = kernels_for(capability);
        for (size_t n : test_lengths()) {
            const auto a = random_vector(n, rng);
            const auto b = random_vector(n, rng);
            const Reference dot = reference_dot(a, b);
            const Reference l2 = reference_l2(a, b);
            const Reference sq = reference_dot(a, a);
            const char* name = simd_capability_name(capability);
            EXPECT_NEAR(k.dot(a.data(), b.data(), n), dot.value, tolerance(dot, n))
                << name << " n=" << n;
            EXPECT_NEAR(k.l2_squared(a.data(), b.data(), n), l2.value, tolerance(l2, n))
                << name << " n=" << n;
            EXPECT_NEAR(k.sum_squares(a.data(), n), sq.value, tolerance(sq, n))
                << name << " n=" << n;
        }
    }
}

// Reads exactly n elements: a kernel that strays past the end would pick up
// the poisoned values behind the operands.
TEST(KernelSets, EverySupportedSetStopsAtTheLength) {
    for (SimdCapability capability : supported_capabilities()) {
        const KernelSet& k = kernels_for(capability);
        for (size_t n : test_lengths()) {
            std::vector<float> a(n + 64, 1e30f), b(n + 64, -1e30f);
            for (size_t i = 0; i < n; ++i) a[i] = b[i] = 1.0f;
            const auto expected = static_cast<float>(n);
            EXPECT_EQ(k.dot(a.data(), b.data(), n), expected) << n;
            EXPECT_EQ(k.sum_squares(a.data(), n), expected) << n;
            EXPECT_EQ(k.l2_squared(a.data(), b.data(), n), 0.0f) << n;
        }
    }
}

// The one-pass cosine terms must equal the three separate reductions bit for
// bit: distances computed with stored norms rely on it.
TEST(KernelSets, FusedCosineTermsEqualSeparateReductions) {
    std::mt19937 rng(77);
    for (SimdCapability capability : supported_capabilities()) {
        const KernelSet& k = kernels_for(capability);
        for (size_t n : test_lengths()) {
            const auto a = random_vector(n, rng);
            const auto b = random_vector(n, rng);
            float dot = -1.0f, sa = -1.0f, sb = -1.0f;
            k.dot_and_sum_squares(a.data(), b.data(), n, &dot, &sa, &sb);
            const char* name = simd_capability_name(capability);
            EXPECT_EQ(std::bit_cast<uint32_t>(dot),
                      std::bit_cast<uint32_t>(k.dot(a.data(), b.data(), n)))
                << name << " n=" << n;
            EXPECT_EQ(std::bit_cast<uint32_t>(sa),
                      std::bit_cast<uint32_t>(k.sum_squares(a.data(), n)))
                << name << " n=" << n;
            EXPECT_EQ(std::bit_cast<uint32_t>(sb),
                      std::bit_cast<uint32_t>(k.sum_squares(b.data(), n)))
                << name << " n=" << n;
        }
    }
}

// A row of n elements in `precision`, followed by `poison` elements holding
// huge values (a kernel reading past the row would pick them up).
struct EncodedRow {
    std::vector<unsigned char> bytes;
    std::vector<float> decoded;  // the row's values as single-precision floats
};

EncodedRow encode_row(const std::vector<float>& values, VectorPrecision precision, size_t poison) {
    const size_t n = values.size();
    std::vector<float> padded(values);
    padded.resize(n + poison, 3e4f);  // finite at 16 bits, far from the test values
    EncodedRow row;
    row.bytes.resize(padded.size() * element_size(precision) + 1);
    encode_into(padded.data(), padded.size(), precision, row.bytes.data());
    row.decoded.resize(n);
    decode_into(row.bytes.data(), n, precision, row.decoded.data());
    return row;
}

const VectorPrecision kPrecisions[] = {VectorPrecision::Float32, VectorPrecision::Float16,
                                       VectorPrecision::BFloat16};

// Row kernels of every precision on every supported set: within rounding of a
// double-precision sum over the decoded values, reading exactly n elements.
TEST(RowKernels, EveryPrecisionMatchesTheDoubleReferenceAndStopsAtTheLength) {
    std::mt19937 rng(4321);
    for (SimdCapability capability : supported_capabilities()) {
        for (VectorPrecision precision : kPrecisions) {
            const RowKernels& rows = kernels_for(capability).rows(precision);
            for (size_t n : test_lengths()) {
                const EncodedRow a = encode_row(random_vector(n, rng), precision, 40);
                const EncodedRow b = encode_row(random_vector(n, rng), precision, 40);
                const Reference dot = reference_dot(a.decoded, b.decoded);
                const Reference l2 = reference_l2(a.decoded, b.decoded);
                const Reference sq = reference_dot(a.decoded, a.decoded);
                const std::string where = std::string(simd_capability_name(capability)) + " " +
                                          precision_name(precision) + " n=" + std::to_string(n);
                EXPECT_NEAR(rows.dot(a.bytes.data(), b.bytes.data(), n), dot.value,
                            tolerance(dot, n))
                    << where;
                EXPECT_NEAR(rows.l2_squared(a.bytes.data(), b.bytes.data(), n), l2.value,
                            tolerance(l2, n))
                    << where;
                EXPECT_NEAR(rows.sum_squares(a.bytes.data(), n), sq.value, tolerance(sq, n))
                    << where;
            }
        }
    }
}

// 16-bit rows are widened and reduced in the Float32 order: each set gives on
// them exactly what its Float32 kernels give on the decoded floats. The one
// exception is the bfloat16 dot-product instruction (dot and sum of squares of
// bfloat16 rows), which sums in its own order and is held to the reference
// above instead.
TEST(RowKernels, SixteenBitRowsEqualTheirDecodedFloats) {
    std::mt19937 rng(8765);
    for (SimdCapability capability : supported_capabilities()) {
        const KernelSet& k = kernels_for(capability);
        for (VectorPrecision precision : kPrecisions) {
            const RowKernels& rows = k.rows(precision);
            const bool own_dot_order =
                capability == SimdCapability::Avx512Bf16 && precision == VectorPrecision::BFloat16;
            for (size_t n : test_lengths()) {
                const EncodedRow a = encode_row(random_vector(n, rng), precision, 0);
                const EncodedRow b = encode_row(random_vector(n, rng), precision, 0);
                const float* fa = a.decoded.data();
                const float* fb = b.decoded.data();
                const std::string where = std::string(simd_capability_name(capability)) + " " +
                                          precision_name(precision) + " n=" + std::to_string(n);
                EXPECT_EQ(
                    std::bit_cast<uint32_t>(rows.l2_squared(a.bytes.data(), b.bytes.data(), n)),
                    std::bit_cast<uint32_t>(k.l2_squared(fa, fb, n)))
                    << where;
                if (own_dot_order) continue;
                EXPECT_EQ(std::bit_cast<uint32_t>(rows.dot(a.bytes.data(), b.bytes.data(), n)),
                          std::bit_cast<uint32_t>(k.dot(fa, fb, n)))
                    << where;
                EXPECT_EQ(std::bit_cast<uint32_t>(rows.sum_squares(a.bytes.data(), n)),
                          std::bit_cast<uint32_t>(k.sum_squares(fa, n)))
                    << where;
            }
        }
    }
}

// The four-lane scheme, written independently of the library.
float four_lane(const std::vector<float>& x, const std::vector<float>& y, bool difference) {
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const size_t n = x.size();
    const size_t full = n / 4 * 4;
    for (size_t i = 0; i < full; ++i) {
        const float u = difference ? x[i] - y[i] : x[i];
        const float v = difference ? u : y[i];
        lanes[i % 4] = std::fma(u, v, lanes[i % 4]);
    }
    float t = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (size_t i = full; i < n; ++i) {
        const float u = difference ? x[i] - y[i] : x[i];
        const float term = difference ? u * u : x[i] * y[i];
        t += term;
    }
    return t;
}

std::vector<SimdCapability> exact_capabilities() {
    std::vector<SimdCapability> out{SimdCapability::Scalar};
    if (capability_supported(SimdCapability::Neon)) out.push_back(SimdCapability::Neon);
    return out;
}

TEST(KernelSets, ScalarAndNeonAreBitExactFourLane) {
    std::mt19937 rng(99);
    for (SimdCapability capability : exact_capabilities()) {
        const KernelSet& k = kernels_for(capability);
        for (size_t n : test_lengths()) {
            const auto a = random_vector(n, rng);
            const auto b = random_vector(n, rng);
            const char* name = simd_capability_name(capability);
            EXPECT_EQ(std::bit_cast<uint32_t>(k.dot(a.data(), b.data(), n)),
                      std::bit_cast<uint32_t>(four_lane(a, b, false)))
                << name << " n=" << n;
            EXPECT_EQ(std::bit_cast<uint32_t>(k.l2_squared(a.data(), b.data(), n)),
                      std::bit_cast<uint32_t>(four_lane(a, b, true)))
                << name << " n=" << n;
            EXPECT_EQ(std::bit_cast<uint32_t>(k.sum_squares(a.data(), n)),
                      std::bit_cast<uint32_t>(four_lane(a, a, false)))
                << name << " n=" << n;
        }
    }
}

}  // namespace
}  // namespace quarvo_index
