/*
 * Trains small codebooks from samples, then encodes vectors and estimates distances with them,
 * comparing against results worked out by hand. Training splits each vector into equal segments
 * and finds 2^bits centroids per segment; a distance is then estimated from the centroids nearest
 * to each side. Most inputs are arranged so that the outcome is exact: clusters of identical
 * points, two groups far apart, or a codebook filled in by hand. Training starts from evenly
 * spaced samples, so the order in which samples are laid out decides which centroid gets which
 * index, and several checks depend on that.
 */
#include "storage/product_quantizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kernels/simd_distance.h"

namespace quarvo_index {
namespace {

using Samples = std::vector<std::vector<float>>;

Samples random_samples(size_t n, size_t dim, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Samples samples(n, std::vector<float>(dim));
    for (auto& s : samples)
        for (auto& x : s) x = dist(rng);
    return samples;
}

// One training call that must fail, with the full error text expected from it.
struct TrainingErrorCase {
    const char* name;
    Samples samples;
    uint64_t segments;
    uint64_t bits;
    std::string expected;
};

// Some inputs break more than one rule, so the table also fixes the order of checks. With 11 bits,
// the 2048 clusters exceed the 1500 samples and that is reported before the limit of 8 bits; with
// 9 bits, 512 clusters fit into 1000 samples and the limit is what fails. For 64 bits the cluster
// count does not fit in 64 bits, yet a plain error must come back.
TEST(ProductQuantizerTraining, RejectsUnusableInput) {
    Samples ragged = random_samples(1000, 16, 1);
    ragged[500].pop_back();
    const TrainingErrorCase cases[] = {
        {"too few samples", random_samples(999, 16, 2), 8, 8,
         "Insufficient training vectors: 999 < 1000"},
        {"indivisible dimension", random_samples(1000, 100, 3), 8, 8,
         "Dimension 100 not divisible by segments 8"},
        {"more clusters than points", random_samples(1500, 16, 4), 8, 11,
         "Not enough data points (1500) for 2048 clusters"},
        {"zero segments", random_samples(1000, 16, 5), 0, 8, "Invalid number of segments: 0"},
        {"codes wider than a byte", random_samples(1000, 16, 6), 8, 9,
         "Invalid number of bits per code: 9 (at most 8)"},
        {"huge bit count", random_samples(1000, 16, 7), 8, 64,
         "Invalid number of bits per code: 64 (at most 8)"},
        {"ragged samples", ragged, 8, 8, "Training vector 500 has dimension 15, expected 16"},
    };
    for (const auto& c : cases) {
        const auto result = train_pq_codebook(c.samples, c.segments, c.bits);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
}

// Samples drawn from four distinct points per segment, laid out in blocks so
// that the evenly spaced initial centroids pick one of each: k-means must
// settle on exactly those points.
Samples four_point_samples(size_t n) {
    const float points[4][2] = {{1.0f, 0.0f}, {0.0f, 2.0f}, {-3.0f, 1.0f}, {0.5f, 0.5f}};
    Samples samples;
    for (size_t i = 0; i < n; ++i) {
        // Integer division gives the block: for n = 1000, samples 0 to 249 use point 0 and 250 to
        // 499 point 1. The second segment takes the next point, wrapping from 3 to 0, so the two
        // codebooks hold the same points in different order.
        const auto& first = points[i * 4 / n];
        const auto& second = points[(i * 4 / n + 1) % 4];
        samples.push_back({first[0], first[1], second[0], second[1]});
    }
    return samples;
}

TEST(ProductQuantizerTraining, CentroidsSettleOnTheClusters) {
    const auto result = train_pq_codebook(four_point_samples(1000), 2, 2);
    ASSERT_TRUE(result);
    const auto& codebook = *result;
    EXPECT_EQ(codebook.segments, 2u);
    EXPECT_EQ(codebook.bits, 2u);
    EXPECT_EQ(codebook.segment_dim, 2u);
    ASSERT_EQ(codebook.codebooks.size(), 2u);
    // Centroid 2 starts in the third block, which holds point 2 in the first segment and point 3
    // in the second. Exact equality works because the mean of identical points with these values
    // has no rounding.
    EXPECT_EQ(codebook.codebooks[0][2], (std::vector<float>{-3.0f, 1.0f}));
    EXPECT_EQ(codebook.codebooks[1][2], (std::vector<float>{0.5f, 0.5f}));
}

// Two well separated groups in one dimension; the initial centroids (samples 0
// and n/2) fall one in each, so the result is each group's mean.
TEST(ProductQuantizerTraining, CentroidsAreClusterMeans) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> noise(0.0f, 1.0f);
    Samples samples;
    // Sums are kept in double so that the reference means carry less rounding than the float
    // centroids they are compared with.
    double low_sum = 0, high_sum = 0;
    for (size_t i = 0; i < 1000; ++i) {
        const float v = (i < 500 ? 0.0f : 100.0f) + noise(rng);
        (i < 500 ? low_sum : high_sum) += v;
        samples.push_back({v});
    }
    const auto result = train_pq_codebook(samples, 1, 1);
    ASSERT_TRUE(result);
    const auto& book = result->codebooks[0];
    EXPECT_NEAR(book[0][0], low_sum / 500, 1e-3);
    EXPECT_NEAR(book[1][0], high_sum / 500, 1e-3);
}

TEST(ProductQuantizerDistance, VectorsOnCentroidsAreAtDistanceZero) {
    const auto codebook = *train_pq_codebook(four_point_samples(1000), 2, 2);
    // Points 1 and 2, the pair found in the second block, so each half lies exactly on a centroid
    // and encoding loses nothing. The vector w below is the pair from the first block.
    const std::vector<float> v = {0.0f, 2.0f, -3.0f, 1.0f};
    EXPECT_EQ(pq_distance(codebook, DistanceMetric::Euclidean, v.data(), v.data(), 4), 0.0f);
    EXPECT_NEAR(pq_distance(codebook, DistanceMetric::Cosine, v.data(), v.data(), 4), 0.0f, 1e-6f);
    // Two different centroid vectors: the estimate is the exact distance.
    const std::vector<float> w = {1.0f, 0.0f, 0.0f, 2.0f};
    EXPECT_FLOAT_EQ(pq_distance(codebook, DistanceMetric::Euclidean, v.data(), w.data(), 4),
                    std::sqrt(1.0f + 4.0f + 9.0f + 1.0f));
}

// The zero vector is not a centroid; its nearest in both segments is (0.5, 0.5), and estimating
// from that would give a distance of about 0.33 to v. A result of exactly 1 therefore has to come
// from looking at the input vectors themselves, on either side.
TEST(ProductQuantizerDistance, ZeroVectorCosineIsOne) {
    const auto codebook = *train_pq_codebook(four_point_samples(1000), 2, 2);
    const std::vector<float> zero(4, 0.0f);
    const std::vector<float> v = {1.0f, 0.0f, 0.0f, 2.0f};
    EXPECT_EQ(pq_distance(codebook, DistanceMetric::Cosine, zero.data(), v.data(), 4), 1.0f);
    EXPECT_EQ(pq_distance(codebook, DistanceMetric::Cosine, v.data(), zero.data(), 4), 1.0f);
}

// The codebook is trained on values between -1 and 1 while these vectors reach 8, so an estimate
// through centroids would be far off. Exact equality shows that the codebook plays no part for
// this metric.
TEST(ProductQuantizerDistance, DotProductFallsBackToTheExactDistance) {
    const auto codebook = *train_pq_codebook(random_samples(1000, 8, 11), 2, 4);
    const std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<float> b = {0.5f, -1, 2, 0, 1, 1, -2, 3};
    const float exact = calculate_distance(DistanceMetric::DotProduct,
                                           QuantizedVector::from_f32(a, VectorPrecision::Float32),
                                           QuantizedVector::from_f32(b, VectorPrecision::Float32));
    EXPECT_EQ(pq_distance(codebook, DistanceMetric::DotProduct, a.data(), b.data(), 8), exact);
}

// From 0 the squared distances to the centroids are 25, 1, 1 and 1, so indexes 1, 2 and 3 tie and
// the first must win. Starting code at 255 makes an output that was never written visible.
TEST(ProductQuantizerDistance, EncodingPicksTheLowerCentroidOnTies) {
    PqCodebook codebook;
    codebook.segments = 1;
    codebook.bits = 2;
    codebook.segment_dim = 1;
    codebook.codebooks = {{{5.0f}, {-1.0f}, {1.0f}, {-1.0f}}};
    const float v = 0.0f;
    uint8_t code = 255;
    pq_encode(codebook, &v, &code);
    EXPECT_EQ(code, 1);
}

TEST(ProductQuantizerNotice, Text) {
    EXPECT_EQ(pq_trained_notice(8, 8, 50000),
              "PQ codebook trained: 8 segments, 8 bits, 50000 training vectors\n");
}

}  // namespace
}  // namespace quarvo_index
