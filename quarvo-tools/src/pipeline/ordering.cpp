/*
 * Computes permutations of row numbers and applies them to vectors and IDs. compute_ordering
 * checks the dimension, derives the row count and hands over to one helper per strategy; each
 * helper returns old row numbers in their new order. That permutation then drives both
 * apply_ordering and apply_ordering_to_ids, so the two must be given the same one for a row to
 * keep its ID. The random strategies draw from a generator owned by the calling thread, seeded
 * afresh in each process, so their results differ from run to run.
 */
#include "pipeline/ordering.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "pipeline/centroid_assignment.h"
#include "runtime/parallel_for.h"

namespace quarvo_tools::ordering {

namespace {

// The per-thread generator, seeded from operating-system entropy.
std::mt19937_64& thread_rng() {
    // Built on a thread's first use and kept until that thread ends, so draws need no lock.
    thread_local std::mt19937_64 rng = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return rng;
}

// Uniform in [0, 1): 23 random bits scaled by 2^-23.
float uniform_unit_float() {
    // The shift by 41 keeps the top 23 of 64 bits. The largest result is 8388607/8388608, which a
    // float holds exactly, so rounding cannot produce 1.
    return static_cast<float>(thread_rng()() >> 41) * (1.0f / 8388608.0f);
}

// Exactly uniform in [0, bound] (libstdc++ rejects rather than reducing modulo).
uint64_t uniform_up_to(uint64_t bound) {
    return std::uniform_int_distribution<uint64_t>(0, bound)(thread_rng());
}

std::vector<uint64_t> identity(uint64_t n) {
    std::vector<uint64_t> perm(static_cast<size_t>(n));
    std::iota(perm.begin(), perm.end(), uint64_t{0});
    return perm;
}

// Projects each row onto one random unit direction and sorts by the dot product. Rows close in
// space get close keys, though distant rows can share a key too.
std::vector<uint64_t> random_projection(std::span<const float> vectors, size_t n, size_t d) {
    std::vector<float> direction(d);
    // Centred on zero, so that components of both signs occur.
    for (auto& r : direction) r = uniform_unit_float() - 0.5f;
    float sum = 0.0f;
    for (float r : direction) sum += r * r;
    const float norm = std::sqrt(sum);
    for (auto& r : direction) r = r / norm;

    std::vector<std::pair<uint64_t, float>> keyed(n);
    quarvo::parallel_for_ranges(0, n, 0, [&](size_t range_begin, size_t range_end) {
        for (size_t i = range_begin; i != range_end; ++i) {
            const float* v = vectors.data() + i * d;
            float key = 0.0f;
            for (size_t j = 0; j < d; ++j) key += v[j] * direction[j];
            // Each index writes its own slot, so the ranges need no lock, and the pair carries the
            // row number through the sort.
            keyed[i] = {i, key};
        }
    });
    if (n >= 2) {
        // NaN keys compare false both ways, so they count as equal to everything.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    }
    std::vector<uint64_t> perm(n);
    for (size_t p = 0; p < n; ++p) perm[p] = keyed[p].first;
    return perm;
}

// Runs a short k-means from randomly picked rows, then lists the rows cluster by cluster. It needs
// n of at least 1, because n - 1 below would wrap; compute_ordering returns earlier for no rows.
std::vector<uint64_t> coarse_kmeans(std::span<const float> vectors, size_t n, size_t d,
                                    uint64_t k) {
    // At least one cluster whenever there are vectors, so every vector has a list.
    const size_t clusters = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(n, k)));
    std::vector<float> centroids(clusters * d);
    for (size_t c = 0; c < clusters; ++c) {
        // Picks are made with replacement, so two centroids may start out equal.
        const size_t pick = static_cast<size_t>(uniform_up_to(n - 1));
        std::memcpy(centroids.data() + c * d, vectors.data() + pick * d, d * sizeof(float));
    }
    std::vector<uint32_t> assignment(n);
    std::vector<float> sums(clusters * d);
    std::vector<uint64_t> counts(clusters);
    // Three assignments with two centroid updates between them. Leaving after the third assignment
    // keeps it in step with the final centroids.
    for (int pass = 0; pass < 3; ++pass) {
        assign_nearest_centroids(vectors.first(n * d), d, centroids, assignment);
        if (pass == 2) break;
        std::fill(sums.begin(), sums.end(), 0.0f);
        std::fill(counts.begin(), counts.end(), 0);
        for (size_t i = 0; i < n; ++i) {
            float* sum = sums.data() + assignment[i] * d;
            const float* v = vectors.data() + i * d;
            for (size_t j = 0; j < d; ++j) sum[j] += v[j];
            ++counts[assignment[i]];
        }
        for (size_t c = 0; c < clusters; ++c) {
            // An empty cluster keeps its previous centroid, which also avoids dividing by zero.
            if (counts[c] == 0) continue;
            const float count = static_cast<float>(counts[c]);
            for (size_t j = 0; j < d; ++j) centroids[c * d + j] = sums[c * d + j] / count;
        }
    }
    // Group by cluster, ascending index order inside each (a counting sort).
    std::vector<size_t> starts(clusters + 1, 0);
    // Counts go one slot to the right, so the running sum turns them into start offsets.
    // Assignments {1, 0, 1} give {0, 1, 2}, then {0, 1, 3}; the last loop advances each start as
    // it places rows and yields {1, 0, 2}.
    for (uint32_t c : assignment) ++starts[c + 1];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    std::vector<uint64_t> perm(n);
    for (size_t i = 0; i < n; ++i) perm[starts[assignment[i]]++] = i;
    return perm;
}

// Shuffles whole blocks and keeps the input order inside each. With n = 10 and blocks of 4 there
// are three blocks, the last holding only rows 8 and 9, wherever it lands.
std::vector<uint64_t> block_shuffle(size_t n, uint64_t block_size) {
    const size_t b = static_cast<size_t>(std::max<uint64_t>(block_size, 1));
    const size_t blocks = n / b + (n % b != 0);
    std::vector<size_t> order(blocks);
    std::iota(order.begin(), order.end(), size_t{0});
    // A Fisher-Yates shuffle: i runs from the last block down to 1, and j may equal i, which every
    // order needs to be equally likely.
    for (size_t i = blocks; i-- > 1;) {
        const size_t j = static_cast<size_t>(uniform_up_to(i));
        std::swap(order[i], order[j]);
    }
    std::vector<uint64_t> perm;
    perm.reserve(n);
    for (size_t block : order) {
        const size_t end = std::min(n, (block + 1) * b);
        for (size_t i = block * b; i < end; ++i) perm.push_back(i);
    }
    return perm;
}

}  // namespace

std::string OrderingStrategy::debug_string() const {
    switch (kind) {
        case Kind::None:
            return "None";
        case Kind::RandomProjection:
            return "RandomProjection";
        case Kind::CoarseKMeans:
            return fmt::format("CoarseKMeans {{ k: {} }}", k);
        case Kind::BlockShuffle:
            return fmt::format("BlockShuffle {{ block_size: {} }}", block_size);
    }
    return {};
}

std::optional<OrderingStrategy> parse_ordering(std::string_view text) {
    std::string lower(text);
    // The cast matters because tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "rp" || lower == "random_projection") return OrderingStrategy::random_projection();
    // If k is still 0 when the ordering is computed, coarse_kmeans makes a single cluster, which
    // leaves the rows in input order.
    if (lower == "kmeans" || lower == "coarse_kmeans") return OrderingStrategy::coarse_kmeans(0);
    if (lower == "block") return OrderingStrategy::block_shuffle(kDefaultBlockSize);
    return std::nullopt;
}

// The cast truncates: 1000 vectors give 31.
uint64_t coarse_kmeans_k(uint64_t vector_count) {
    return static_cast<uint64_t>(std::sqrt(static_cast<double>(vector_count)));
}

ToolsResult<std::vector<uint64_t>> compute_ordering(std::span<const float> vectors,
                                                    uint64_t dimension,
                                                    const OrderingStrategy& strategy) {
    if (dimension == 0) return ToolsError::invalid_argument("Dimension cannot be 0");
    const size_t d = static_cast<size_t>(dimension);
    // Integer division, so trailing floats that do not fill a row are ignored.
    const size_t n = vectors.size() / d;
    if (n == 0) return std::vector<uint64_t>{};
    switch (strategy.kind) {
        case OrderingStrategy::Kind::None:
            return identity(n);
        case OrderingStrategy::Kind::RandomProjection:
            return random_projection(vectors, n, d);
        case OrderingStrategy::Kind::CoarseKMeans:
            return coarse_kmeans(vectors, n, d, strategy.k);
        case OrderingStrategy::Kind::BlockShuffle:
            return block_shuffle(n, strategy.block_size);
    }
    return identity(n);
}

// Copies rows in parallel; each position p writes only its own output row. Every permutation entry
// must be below the number of input rows.
io::VectorBuffer apply_ordering(std::span<const float> vectors, uint64_t dimension,
                                std::span<const uint64_t> permutation) {
    const size_t d = static_cast<size_t>(dimension);
    io::VectorBuffer out(permutation.size(), dimension);
    float* dst = out.data();
    quarvo::parallel_for_ranges(
        0, permutation.size(), 256, [&](size_t range_begin, size_t range_end) {
            for (size_t p = range_begin; p != range_end; ++p) {
                const auto src = vectors.subspan(static_cast<size_t>(permutation[p]) * d, d);
                std::memcpy(dst + p * d, src.data(), d * sizeof(float));
            }
        });
    return out;
}

std::vector<uint64_t> apply_ordering_to_ids(std::span<const uint64_t> permutation,
                                            const io::IdFile* ids) {
    std::vector<uint64_t> out(permutation.begin(), permutation.end());
    if (ids != nullptr) {
        const auto values = ids->ids();
        // Each entry is read as an index before the ID found there replaces it.
        for (auto& id : out) id = values[static_cast<size_t>(id)];
    }
    return out;
}

}  // namespace quarvo_tools::ordering
