#include "pipeline/centroid_assignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quarvo_tools::ordering {
namespace {

using quarvo_index::SimdCapability;

// The definition: one centroid at a time, differences squared and summed in
// component order, taken only when strictly nearer than the best so far.
std::vector<uint32_t> reference_assignment(const std::vector<float>& rows,
                                           const std::vector<float>& centroids, size_t d) {
    const size_t n = rows.size() / d, k = centroids.size() / d;
    std::vector<uint32_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        float best = std::numeric_limits<float>::max();
        for (size_t c = 0; c < k; ++c) {
            float sum = 0.0f;
            for (size_t j = 0; j < d; ++j) {
                const float difference = rows[i * d + j] - centroids[c * d + j];
                sum += difference * difference;
            }
            if (sum < best) {
                best = sum;
                out[i] = static_cast<uint32_t>(c);
            }
        }
    }
    return out;
}

// Rows drawn near the centroids, with the cases that decide ties and
// non-finite values: rows equal to a centroid, duplicated centroids, rows
// halfway between two centroids, a NaN row, an infinite row and a row so
// large that every distance overflows.
struct Fixture {
    std::vector<float> rows, centroids;
};
Fixture make_fixture(size_t n, size_t k, size_t d, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    Fixture f;
    f.centroids.resize(k * d);
    for (auto& x : f.centroids) x = normal(rng);
    if (k >= 3) {  // centroid 2 repeats centroid 0: ties must go to 0
        std::copy_n(f.centroids.begin(), d, f.centroids.begin() + 2 * d);
    }
    f.rows.resize(n * d);
    std::uniform_int_distribution<size_t> pick(0, k - 1);
    for (size_t i = 0; i < n; ++i) {
        const size_t c = pick(rng), other = pick(rng);
        for (size_t j = 0; j < d; ++j) {
            float& x = f.rows[i * d + j];
            switch (i % 5) {
                case 0:  // exactly a centroid
                    x = f.centroids[c * d + j];
                    break;
                case 1:  // halfway between two centroids
                    x = 0.5f * (f.centroids[c * d + j] + f.centroids[other * d + j]);
                    break;
                default:
                    x = f.centroids[c * d + j] + 0.3f * normal(rng);
            }
        }
    }
    if (n >= 3) {
        f.rows[0] = std::numeric_limits<float>::quiet_NaN();
        f.rows[d] = std::numeric_limits<float>::infinity();
        for (size_t j = 0; j < d; ++j) f.rows[2 * d + j] = 3e19f;
    }
    return f;
}

TEST(CentroidAssignment, EveryLoopMatchesTheDefinitionBitForBit) {
    struct Shape {
        size_t n, k, d;
    };
    // Row counts off the tile size, centroid counts off every lane width,
    // dimensions of one, odd and common sizes.
    const std::vector<Shape> shapes = {{1, 1, 1},      {7, 3, 1},     {50, 17, 3}, {203, 33, 17},
                                       {300, 64, 128}, {97, 100, 96}, {40, 5, 768}};
    for (const auto capability :
         {SimdCapability::Scalar, SimdCapability::Avx2, SimdCapability::Avx512,
          SimdCapability::Avx512Bf16, SimdCapability::Neon}) {
        if (!quarvo_index::capability_supported(capability)) continue;
        for (const auto& s : shapes) {
            const auto f = make_fixture(s.n, s.k, s.d, static_cast<unsigned>(s.n * 31 + s.d));
            std::vector<uint32_t> got(s.n, 12345);
            assign_nearest_centroids(f.rows, s.d, f.centroids, got, capability);
            EXPECT_EQ(got, reference_assignment(f.rows, f.centroids, s.d))
                << quarvo_index::simd_capability_name(capability) << " n=" << s.n << " k=" << s.k
                << " d=" << s.d;
            if (s.n >= 3) {
                EXPECT_EQ(got[0], 0u);  // NaN row
                EXPECT_EQ(got[1], 0u);  // infinite row
                EXPECT_EQ(got[2], 0u);  // every distance overflows
            }
        }
    }
}

TEST(CentroidAssignment, DefaultLoopAndNoRows) {
    const auto f = make_fixture(1000, 31, 24, 9);
    std::vector<uint32_t> got(1000);
    assign_nearest_centroids(f.rows, 24, f.centroids, got);
    EXPECT_EQ(got, reference_assignment(f.rows, f.centroids, 24));

    std::vector<uint32_t> none;
    assign_nearest_centroids(std::span<const float>(), 24, f.centroids, none);
}

}  // namespace
}  // namespace quarvo_tools::ordering
