#pragma once
// Small generators shared by the index tests.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quarvo_test {

// n vectors of dimension d drawn around `clusters` random centres.
inline std::vector<float> clustered_vectors(size_t n, size_t d, size_t clusters, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> centre(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.35f);
    std::vector<float> centres(clusters * d);
    for (float& c : centres) c = centre(rng);
    std::vector<float> out(n * d);
    std::uniform_int_distribution<size_t> pick(0, clusters - 1);
    for (size_t i = 0; i < n; ++i) {
        size_t c = pick(rng);
        for (size_t j = 0; j < d; ++j) out[i * d + j] = centres[c * d + j] + noise(rng);
    }
    return out;
}

// Indices of the k nearest rows to q by cosine distance (brute force).
inline std::vector<size_t> brute_force_cosine(const std::vector<float>& data, size_t d,
                                              const float* q, size_t k) {
    size_t n = data.size() / d;
    double qn = 0;
    for (size_t j = 0; j < d; ++j) qn += double(q[j]) * q[j];
    std::vector<std::pair<double, size_t>> scored(n);
    for (size_t i = 0; i < n; ++i) {
        double dot = 0, nn = 0;
        for (size_t j = 0; j < d; ++j) {
            dot += double(data[i * d + j]) * q[j];
            nn += double(data[i * d + j]) * data[i * d + j];
        }
        scored[i] = {1.0 - dot / (std::sqrt(qn) * std::sqrt(nn) + 1e-30), i};
    }
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k),
                      scored.end());
    std::vector<size_t> out;
    for (size_t i = 0; i < k; ++i) out.push_back(scored[i].second);
    return out;
}

}  // namespace quarvo_test
