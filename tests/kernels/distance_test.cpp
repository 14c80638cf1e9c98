// The exact distances: fast and general paths, 16-bit operands and the
// precomputed-norm entry used by the graph.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "distance_kernels.h"
#include "kernels/simd_distance.h"
#include "kernels/vector_quantized.h"

namespace quarvo_index {
namespace {

// Pins the exact distance functions to values known by other means: small hand-worked cases,
// double-precision sums, and formulas rebuilt from the active kernel set. Float vectors are
// wrapped as Float32 operands and passed to calculate_distance. The entries that take raw pointers
// or stored norms must then return the same bits as that call. Tests on random data seed their own
// generator, so none depends on another having run. The last test compares 16-bit operands from
// several threads at once, against results taken beforehand on one thread.
QuantizedVector f32(std::vector<float> v) {
    return QuantizedVector::from_f32(std::move(v), VectorPrecision::Float32);
}

// The generator is taken by reference and advances with each call, so two successive calls give
// different vectors. Adding or reordering calls in a test changes all the data drawn after them.
std::vector<float> random_vector(size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// A tolerance of 0 turns the EXPECT_NEAR below into an equality check; only the cosine cases that
// go through inexact square roots get some slack.
struct DistanceCase {
    const char* name;
    DistanceMetric metric;
    std::vector<float> a;
    std::vector<float> b;
    float expected;
    float tolerance;
};

TEST(CalculateDistance, SmallCases) {
    // Smaller always means closer, so cosine is one minus the similarity (0 for the same
    // direction, 2 for opposite) and the dot product is negated: 1*3 + 2*4 = 11 gives -11.
    // Euclidean is the root, not the squared sum: sqrt(9 + 16) = 5.
    const DistanceCase cases[] = {
        {"orthogonal cosine", DistanceMetric::Cosine, {1, 0, 0}, {0, 1, 0}, 1.0f, 0.0f},
        {"identical cosine", DistanceMetric::Cosine, {1, 2, 3}, {1, 2, 3}, 0.0f, 1e-6f},
        {"opposite cosine", DistanceMetric::Cosine, {1, 2, 3}, {-1, -2, -3}, 2.0f, 1e-6f},
        {"euclidean 4", DistanceMetric::Euclidean, {0, 0, 0, 0}, {1, 1, 1, 1}, 2.0f, 0.0f},
        {"euclidean 3-4-5", DistanceMetric::Euclidean, {0, 0}, {3, 4}, 5.0f, 0.0f},
        {"dot product", DistanceMetric::DotProduct, {1, 2}, {3, 4}, -11.0f, 0.0f},
        {"empty dot product", DistanceMetric::DotProduct, {}, {}, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(calculate_distance(c.metric, f32(c.a), f32(c.b)), c.expected, c.tolerance)
            << c.name;
    }
}

// A zero vector is at distance exactly 1 under both cosine formulas: the fast
// one at the embedding sizes, the general one (with its constant) elsewhere.
TEST(CalculateDistance, ZeroVectorCosineIsOneOnBothPaths) {
    std::mt19937 rng(5);
    for (size_t n : {3u, 127u, 128u, 384u, 1536u}) {
        const auto other = random_vector(n, rng);
        // Exact equality holds because the general formula gives 1 - 0 / (0 + 1e-8) = 1. A formula
        // without the constant would compute 0 / 0 here, so it needs its own zero case. The zero
        // vector is tried on each side in turn.
        EXPECT_EQ(calculate_distance(DistanceMetric::Cosine, f32(std::vector<float>(n, 0.0f)),
                                     f32(other)),
                  1.0f)
            << n;
        EXPECT_EQ(calculate_distance(DistanceMetric::Cosine, f32(other),
                                     f32(std::vector<float>(n, 0.0f))),
                  1.0f)
            << n;
    }
}

// Tiny non-zero vectors tell the two cosine formulas apart.
TEST(CalculateDistance, TinyVectorsFollowTheFormulaOfTheirLength) {
    for (size_t n : {127u, 128u}) {
        std::vector<float> a(n, 0.0f);
        a[0] = 1e-12f;
        std::vector<float> b(n, 0.0f);
        b[0] = 1.0f;
        // The vectors are parallel, with dot product and norm product both 1e-12, so a plain
        // cosine would give distance 0. The general constant swamps that product: 1e-12 /
        // 1.0001e-8 is about 0.0001, a distance near 0.9999. The fast formula instead treats such
        // a small norm as zero and gives 1.
        const float d = calculate_distance(DistanceMetric::Cosine, f32(a), f32(b));
        if (is_fast_length(n)) {
            EXPECT_EQ(d, 1.0f);
        } else {
            EXPECT_EQ(d, 1.0f - 1e-12f / (1e-12f * 1.0f + 1e-8f));
        }
    }
}

// At 1536 the fast kernels give what the general formulas give for the same data.
TEST(CalculateDistance, FastPathAgreesWithGeneralFormula) {
    std::mt19937 rng(11);
    const size_t n = 1536;
    const auto a = random_vector(n, rng);
    const auto b = random_vector(n, rng);
    // The sums are kept in double so that their own rounding is negligible beside that of the
    // single-precision kernels under test.
    double dot = 0, na = 0, nb = 0, l2 = 0;
    for (size_t i = 0; i < n; ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        na += static_cast<double>(a[i]) * a[i];
        nb += static_cast<double>(b[i]) * b[i];
        l2 += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
    }
    EXPECT_NEAR(calculate_distance(DistanceMetric::Euclidean, f32(a), f32(b)), std::sqrt(l2),
                1e-5 * std::sqrt(l2));
    // The bound is absolute because the terms have mixed signs and may nearly cancel; a bound
    // relative to the result could shrink to almost nothing.
    EXPECT_NEAR(calculate_distance(DistanceMetric::DotProduct, f32(a), f32(b)), -dot, 1e-3);
    EXPECT_NEAR(calculate_distance(DistanceMetric::Cosine, f32(a), f32(b)),
                1.0 - dot / (std::sqrt(na) * std::sqrt(nb) + 1e-8), 1e-5);
}

// 16-bit operands are compared as their decoded floats are, on the general
// path even at the fast lengths: Float16 exactly, BFloat16 exactly too unless
// the bfloat16 dot-product instruction sums in its own order.
TEST(CalculateDistance, ReducedPrecisionEqualsDecodedFloats) {
    std::mt19937 rng(21);
    for (auto precision : {VectorPrecision::Float16, VectorPrecision::BFloat16}) {
        for (size_t n : {5u, 128u, 300u}) {
            const auto qa = QuantizedVector::from_f32(random_vector(n, rng), precision);
            const auto qb = QuantizedVector::from_f32(random_vector(n, rng), precision);
            // Decoding first takes the encoding loss out of the comparison: both sides now hold
            // exactly the same values, and only the arithmetic can differ.
            const auto fa = f32(qa.to_f32());
            const auto fb = f32(qb.to_f32());
            const bool reordered = precision == VectorPrecision::BFloat16 &&
                                   simd_capability() == SimdCapability::Avx512Bf16;
            // The slack grows with the length, for example 1e-5 * 128 = 0.00128, and applies to
            // all three metrics; in every other case it is 0 and the results must be equal.
            const float tolerance = reordered ? 1e-5f * static_cast<float>(n) : 0.0f;
            for (auto metric :
                 {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
                float expected;
                // Cosine is rebuilt by hand because at n = 128 the Float32 call would take the
                // fast formula, which lacks the 1e-8 constant. The other two metrics have no such
                // constant, so the Float32 call can serve as their reference.
                if (metric == DistanceMetric::Cosine) {
                    const KernelSet& k = active_kernels();
                    const float d = k.dot(fa.f32_data(), fb.f32_data(), n);
                    const float na = std::sqrt(k.sum_squares(fa.f32_data(), n));
                    const float nb = std::sqrt(k.sum_squares(fb.f32_data(), n));
                    expected = 1.0f - d / (na * nb + 1e-8f);
                } else {
                    expected = calculate_distance(metric, fa, fb);
                }
                EXPECT_NEAR(calculate_distance(metric, qa, qb), expected, tolerance)
                    << static_cast<int>(precision) << " n=" << n;
            }
            EXPECT_NEAR(dot_product_quantized(qa, qb), dot_product_quantized(fa, fb), tolerance);
            // Mixed forms decode only the 16-bit side.
            EXPECT_EQ(dot_product_quantized(qa, fb), dot_product_quantized(fa, fb));
        }
    }
}

// The graph's hot path must return exactly what calculate_distance returns.
TEST(DistanceWithNorms, EqualsCalculateDistance) {
    std::mt19937 rng(31);
    // The pairs 127 and 128, and 1536 and 1537, put a fast length next to a general one, so a norm
    // entry that picked the wrong formula would show up.
    for (size_t n : {1u, 3u, 100u, 127u, 128u, 256u, 384u, 512u, 768u, 1536u, 1537u}) {
        const auto a = random_vector(n, rng);
        const auto b = random_vector(n, rng);
        std::vector<float> zero(n, 0.0f);
        const float na = vector_norm(a.data(), n);
        const float nb = vector_norm(b.data(), n);
        for (auto metric :
             {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
            // Comparing bits is stricter than comparing floats: 0.0f and -0.0f are equal as floats
            // but differ in their sign bit.
            EXPECT_EQ(std::bit_cast<uint32_t>(
                          distance_f32_with_norms(metric, a.data(), na, b.data(), nb, n)),
                      std::bit_cast<uint32_t>(calculate_distance(metric, f32(a), f32(b))))
                << static_cast<int>(metric) << " n=" << n;
            EXPECT_EQ(
                std::bit_cast<uint32_t>(calculate_distance_f32(metric, a.data(), b.data(), n)),
                std::bit_cast<uint32_t>(calculate_distance(metric, f32(a), f32(b))))
                << static_cast<int>(metric) << " n=" << n;
            // The zero vector comes with its stored norm of 0, so the norm entry has to reach the
            // same zero case, down to the sign of a zero result, as the call that computes the
            // norms itself.
            EXPECT_EQ(std::bit_cast<uint32_t>(distance_f32_with_norms(
                          metric, zero.data(), vector_norm(zero.data(), n), b.data(), nb, n)),
                      std::bit_cast<uint32_t>(calculate_distance(metric, f32(zero), f32(b))))
                << "zero, metric " << static_cast<int>(metric) << " n=" << n;
        }
    }
}

TEST(FastKernels, PointerEntriesMatchTheKernelSet) {
    std::mt19937 rng(41);
    const size_t n = 128;
    const auto a = random_vector(n, rng);
    const auto b = random_vector(n, rng);
    const KernelSet& k = active_kernels();
    EXPECT_EQ(dot_product_neon_unrolled_128(a.data(), n, b.data(), n),
              k.dot(a.data(), b.data(), n));
    EXPECT_EQ(l2_distance_neon_unrolled_128(a.data(), n, b.data(), n),
              std::sqrt(k.l2_squared(a.data(), b.data(), n)));
    // There is no 1e-8 here, unlike the general formula. The two roots are taken before
    // multiplying; the root of the product could round differently and break the exact comparison.
    const float expected_cosine =
        1.0f - k.dot(a.data(), b.data(), n) /
                   (std::sqrt(k.sum_squares(a.data(), n)) * std::sqrt(k.sum_squares(b.data(), n)));
    EXPECT_EQ(cosine_distance_neon_unrolled_128(a.data(), n, b.data(), n), expected_cosine);
}

// 16-bit operands are decoded into per-thread scratch space: threads comparing
// different vectors at once must each get their own results.
TEST(ConcurrentDistance, ReducedPrecisionDecodingIsPerThread) {
    constexpr int kThreads = 4;
    constexpr size_t kDim = 300;
    std::mt19937 rng(51);
    std::vector<QuantizedVector> a, b;
    std::vector<float> expected;
    for (int t = 0; t < kThreads; ++t) {
        a.push_back(QuantizedVector::from_f32(random_vector(kDim, rng), VectorPrecision::Float16));
        // One operand is Float16 and the other BFloat16, so each call has to decode both sides, by
        // different conversions, and keep both results at the same time.
        b.push_back(QuantizedVector::from_f32(random_vector(kDim, rng), VectorPrecision::BFloat16));
        expected.push_back(calculate_distance(DistanceMetric::Euclidean, a.back(), b.back()));
    }
    // Each thread writes only its own element and the main thread reads them after joining, so
    // plain integers are enough.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    // Holds every thread until all four have arrived, so that their loops overlap instead of
    // running one after another.
    std::latch start(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 20000; ++i) {
                if (calculate_distance(DistanceMetric::Euclidean, a[t], b[t]) != expected[t]) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quarvo_index
