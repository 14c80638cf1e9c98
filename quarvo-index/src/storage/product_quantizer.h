#pragma once
// Product quantization: a codebook learned by k-means on sub-vectors, and the
// approximate distance computed through it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/types.h"

namespace quarvo_index {

// Immutable once trained; shared by the index behind its quantizer slot.
struct PqCodebook {
    // codebooks[segment][centroid][component]: 2^bits centroids of segment_dim
    // floats for each of the `segments` sub-vectors.
    std::vector<std::vector<std::vector<float>>> codebooks;
    uint64_t segments = 0;
    uint64_t bits = 0;
    uint64_t segment_dim = 0;
};

// Learns a codebook from `samples` (all of one dimension). Errors, checked in
// this order:
//   "Insufficient training vectors: {} < 1000"
//   "Invalid number of segments: 0"
//   "Dimension {} not divisible by segments {}"
//   "Training vector {} has dimension {}, expected {}"
//   "Not enough data points ({}) for {} clusters"
//   "Invalid number of bits per code: {} (at most 8)"  (codes are one byte)
// Centroid j of a segment starts as the sub-vector of sample floor(j*n/K);
// k-means then runs at most 50 rounds and stops early when no assignment
// changes. The assignment step runs on the worker pool.
Expected<PqCodebook> train_pq_codebook(const std::vector<std::vector<float>>& samples,
                                       uint64_t segments, uint64_t bits);

// The code of a vector: per segment, the nearest centroid (squared Euclidean,
// the lower number on ties). `codes` receives `segments` bytes.
void pq_encode(const PqCodebook& codebook, const float* vector, uint8_t* codes);

// Approximate squared Euclidean distance between `a` and the vector encoded
// as `codes`: the sum over segments of |a_j - centroid(code_j)|^2.
float pq_squared_distance(const PqCodebook& codebook, const float* a, const uint8_t* codes);

// Approximate distance between two float vectors of length `dim`, b being
// encoded on every call:
//   Euclidean: sqrt(sum); Cosine: 1 - (|a|^2 + |b|^2 - sum) / (2 |a| |b|), or
//   1 when either norm is below 1e-10.
// DotProduct has no faithful approximation through squared distances, so it
// (and a vector shorter than the codebook covers) gets the exact distance of
// calculate_distance instead.
float pq_distance(const PqCodebook& codebook, DistanceMetric metric, const float* a, const float* b,
                  size_t dim);

// The notice the index prints on standard output when it publishes a codebook.
std::string pq_trained_notice(uint64_t segments, uint64_t bits, size_t training_vectors);

}  // namespace quarvo_index
