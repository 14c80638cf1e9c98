/*
 * Trains a product-quantization codebook and estimates distances through it. Training cuts the
 * samples into segments and runs k-means on each one separately. Encoding picks the nearest
 * centroid per segment, and the distance sums the squared gaps between a raw vector and the
 * centroids its partner's codes name. The metric's own formula then turns that sum into the final
 * distance, or an exact kernel takes over where the estimate does not apply.
 */
#include "storage/product_quantizer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "kernels/simd_distance.h"
#include "runtime/parallel_for.h"

namespace quarvo_index {
namespace {

constexpr size_t kMinTrainingVectors = 1000;
constexpr int kMaxKmeansRounds = 50;
constexpr uint64_t kMaxBits = 8;

// Squared Euclidean distance, summed in component order.
float squared_distance(const float* x, const float* y, size_t dim) {
    float sum = 0.0f;
    for (size_t k = 0; k < dim; ++k) {
        const float d = x[k] - y[k];
        sum += d * d;
    }
    return sum;
}

// k-means over n points of `dim` floats stored contiguously; returns K
// centroids of `dim` floats each, contiguous.
std::vector<float> kmeans(const std::vector<float>& points, size_t n, size_t dim, size_t k) {
    std::vector<float> centroids(k * dim);
    for (size_t j = 0; j < k; ++j) {
        // Seeds are spread evenly over the samples, with no randomness, so training is repeatable.
        // For n = 1000 and k = 256, centroid 1 starts at sample 3 and centroid 255 at sample 996.
        // The 128-bit product cannot overflow.
        const size_t source = static_cast<size_t>(static_cast<unsigned __int128>(j) * n / k);
        std::copy_n(points.begin() + static_cast<ptrdiff_t>(source * dim), dim,
                    centroids.begin() + static_cast<ptrdiff_t>(j * dim));
    }

    // Assignments start at centroid 0. If the first round sends every point there, as with
    // identical samples, the loop ends at once and the seeds are returned.
    std::vector<uint32_t> kept(n, 0);
    std::vector<uint32_t> fresh(n, 0);
    // Centroids transposed (component-major) so that the distances of one
    // point to all centroids are computed side by side; each distance is
    // still summed in component order.
    std::vector<float> transposed(k * dim);
    std::vector<size_t> counts(k);

    for (int round = 0; round < kMaxKmeansRounds; ++round) {
        for (size_t j = 0; j < k; ++j)
            for (size_t c = 0; c < dim; ++c) transposed[c * k + j] = centroids[j * dim + c];

        quarvo::parallel_for_ranges(0, n, 64, [&](size_t first, size_t last) {
            // Scratch space belongs to one range, and each range writes only its own entries of
            // fresh, so the workers need no lock.
            std::vector<float> dists(k);
            for (size_t i = first; i != last; ++i) {
                const float* x = points.data() + i * dim;
                std::fill(dists.begin(), dists.end(), 0.0f);
                for (size_t c = 0; c < dim; ++c) {
                    const float xc = x[c];
                    const float* column = transposed.data() + c * k;
                    for (size_t j = 0; j < k; ++j) {
                        const float d = xc - column[j];
                        dists[j] += d * d;
                    }
                }
                uint32_t best = 0;
                for (size_t j = 1; j < k; ++j) {
                    // The strict comparison keeps the lower number on ties, which makes
                    // assignments stable from round to round.
                    if (dists[j] < dists[best]) best = static_cast<uint32_t>(j);
                }
                fresh[i] = best;
            }
        });

        // Unchanged assignments would reproduce the same means, so the update is skipped.
        if (fresh == kept) break;
        // After the swap, kept holds the new assignment; the old one left in fresh is fully
        // overwritten next round.
        kept.swap(fresh);

        std::fill(centroids.begin(), centroids.end(), 0.0f);
        std::fill(counts.begin(), counts.end(), 0);
        // This pass runs serially in sample order, so the rounding of the float sums does not
        // depend on how the pool split the work.
        for (size_t i = 0; i < n; ++i) {
            float* centroid = centroids.data() + kept[i] * dim;
            const float* x = points.data() + i * dim;
            for (size_t c = 0; c < dim; ++c) centroid[c] += x[c];
            ++counts[kept[i]];
        }
        // Skipping an empty cluster avoids 0/0, which would fill its centroid with NaN. At the
        // origin it can still win points in a later round.
        for (size_t j = 0; j < k; ++j) {
            if (counts[j] == 0) continue;  // an empty cluster stays at zero
            const auto count = static_cast<float>(counts[j]);
            for (size_t c = 0; c < dim; ++c) centroids[j * dim + c] /= count;
        }
    }
    return centroids;
}

}  // namespace

Expected<PqCodebook> train_pq_codebook(const std::vector<std::vector<float>>& samples,
                                       uint64_t segments, uint64_t bits) {
    using Result = Expected<PqCodebook>;
    const size_t n = samples.size();
    if (n < kMinTrainingVectors) {
        return Result::failure(
            fmt::format("Insufficient training vectors: {} < {}", n, kMinTrainingVectors));
    }
    if (segments == 0) return Result::failure("Invalid number of segments: 0");
    const size_t dimension = samples.front().size();
    if (dimension % segments != 0) {
        return Result::failure(
            fmt::format("Dimension {} not divisible by segments {}", dimension, segments));
    }
    // Every length must be checked before the copies below, which read each sample up to the
    // dimension of the first.
    for (size_t i = 0; i < n; ++i) {
        if (samples[i].size() != dimension) {
            return Result::failure(fmt::format("Training vector {} has dimension {}, expected {}",
                                               i, samples[i].size(), dimension));
        }
    }
    // The bits < 64 test keeps the shift defined. With 1000 samples, 10 bits fail here because
    // 1024 centroids are needed, 9 bits pass and fail the limit below, and 64 or more skip
    // straight to that limit.
    if (bits < 64 && n < (uint64_t{1} << bits)) {
        return Result::failure(
            fmt::format("Not enough data points ({}) for {} clusters", n, uint64_t{1} << bits));
    }
    if (bits > kMaxBits) {
        return Result::failure(
            fmt::format("Invalid number of bits per code: {} (at most {})", bits, kMaxBits));
    }

    const size_t segment_dim = dimension / segments;
    const size_t k = size_t{1} << bits;
    PqCodebook codebook;
    codebook.segments = segments;
    codebook.bits = bits;
    codebook.segment_dim = segment_dim;
    codebook.codebooks.resize(segments);

    // One buffer serves all segments, since each pass overwrites it completely.
    std::vector<float> points(n * segment_dim);
    for (size_t s = 0; s < segments; ++s) {
        // Gathers one segment of every sample into contiguous points. With dimension 128 and 16
        // segments, each has 8 floats, and segment 3 takes components 24 to 31.
        for (size_t i = 0; i < n; ++i) {
            std::copy_n(samples[i].begin() + static_cast<ptrdiff_t>(s * segment_dim), segment_dim,
                        points.begin() + static_cast<ptrdiff_t>(i * segment_dim));
        }
        const std::vector<float> centroids = kmeans(points, n, segment_dim, k);
        auto& book = codebook.codebooks[s];
        book.resize(k);
        for (size_t j = 0; j < k; ++j) {
            const auto first = centroids.begin() + static_cast<ptrdiff_t>(j * segment_dim);
            book[j].assign(first, first + static_cast<ptrdiff_t>(segment_dim));
        }
    }
    return codebook;
}

// The vector must hold at least segments * segment_dim floats, and each book at most 256
// centroids, or the cast to one byte would cut the number.
void pq_encode(const PqCodebook& codebook, const float* vector, uint8_t* codes) {
    const size_t dim = codebook.segment_dim;
    for (size_t s = 0; s < codebook.segments; ++s) {
        const float* sub = vector + s * dim;
        const auto& book = codebook.codebooks[s];
        size_t best = 0;
        float best_distance = std::numeric_limits<float>::infinity();
        for (size_t j = 0; j < book.size(); ++j) {
            const float d = squared_distance(sub, book[j].data(), dim);
            // Centroid 0 is accepted whatever its distance. If that distance is NaN, no later one
            // compares lower and the code stays 0.
            if (j == 0 || d < best_distance) {
                best = j;
                best_distance = d;
            }
        }
        codes[s] = static_cast<uint8_t>(best);
    }
}

// Only the second vector is quantized; a is used as it is. Each code must be below the centroid
// count of its segment, because it indexes the book directly.
float pq_squared_distance(const PqCodebook& codebook, const float* a, const uint8_t* codes) {
    const size_t dim = codebook.segment_dim;
    float sum = 0.0f;
    for (size_t s = 0; s < codebook.segments; ++s) {
        sum += squared_distance(a + s * dim, codebook.codebooks[s][codes[s]].data(), dim);
    }
    return sum;
}

float pq_distance(const PqCodebook& codebook, DistanceMetric metric, const float* a, const float* b,
                  size_t dim) {
    // Rejects an untrained codebook, one whose segment count disagrees with its books, and one
    // that would read past dim components.
    const bool covered = codebook.segments > 0 && codebook.codebooks.size() == codebook.segments &&
                         codebook.segments * codebook.segment_dim <= dim;
    if (!covered || !metric::has_squared_difference_estimate(metric)) {
        return calculate_distance_f32(metric, a, b, dim);
    }
    // Up to 256 codes fit on the stack, so the usual call allocates nothing; 300 segments would
    // use the heap buffer.
    constexpr size_t kInlineSegments = 256;
    uint8_t inline_codes[kInlineSegments];
    std::vector<uint8_t> heap_codes;
    uint8_t* codes = inline_codes;
    if (codebook.segments > kInlineSegments) {
        heap_codes.resize(codebook.segments);
        codes = heap_codes.data();
    }
    pq_encode(codebook, b, codes);
    const float squared_difference = pq_squared_distance(codebook, a, codes);
    const KernelSet& kernels = active_kernels();
    // Norms come from the raw vectors, b included, rather than from its centroids. Metrics that do
    // not use them pass zeros and save two passes over the data.
    const bool norms = metric::uses_norms(metric);
    return metric::from_squared_difference(metric, squared_difference,
                                           norms ? kernels.sum_squares(a, dim) : 0.0f,
                                           norms ? kernels.sum_squares(b, dim) : 0.0f);
}

// Only builds the text, newline included; printing is left to the caller.
std::string pq_trained_notice(uint64_t segments, uint64_t bits, size_t training_vectors) {
    return fmt::format("PQ codebook trained: {} segments, {} bits, {} training vectors\n", segments,
                       bits, training_vectors);
}

}  // namespace quarvo_index
