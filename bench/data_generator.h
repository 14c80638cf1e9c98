#pragma once
// The data sets of the benchmarks, generated from a fixed seed so that every
// run (and every builder within a run) sees the same vectors.
//
// "clustered": points scattered around random centres, the classic shape of
//              SIFT-like descriptors (default 100,000 x 128, 100 clusters).
// "embedding": vectors with low-rank structure plus isotropic noise and a shared
//              offset, the shape of sentence embeddings (default 50,000 x 768,
//              rank 48): most of the variance lies in few directions and every
//              vector leans the same way, which makes cosine search harder.
// "uniform":   every coordinate uniform in [-1, 1), no structure at all: the
//              nearest neighbours are barely nearer than the rest, a hard case
//              for a graph index.
//
// All hand back `count + queries` rows: the first `count` are indexed, the last
// `queries` are held out as queries from the same distribution.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quarvo_bench {

struct DataSet {
    std::string name;
    size_t dimension = 0;
    size_t count = 0;    // rows to index
    size_t queries = 0;  // held-out rows after them
    std::vector<float> rows;

    const float* row(size_t i) const { return rows.data() + i * dimension; }
    const float* query(size_t q) const { return row(count + q); }
};

inline DataSet clustered_data(size_t count, size_t dimension, size_t queries,
                              uint32_t seed = 20240611, size_t clusters = 100) {
    DataSet out{"clustered", dimension, count, queries, {}};
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> centres(clusters * dimension);
    for (float& c : centres) c = unit(rng);
    // Clusters of different widths, so that some are tight and some spread out.
    std::vector<float> spread(clusters);
    std::uniform_real_distribution<float> width(0.25f, 0.6f);
    for (float& s : spread) s = width(rng);
    std::uniform_int_distribution<size_t> pick(0, clusters - 1);
    const size_t total = count + queries;
    out.rows.resize(total * dimension);
    for (size_t i = 0; i < total; ++i) {
        const size_t c = pick(rng);
        float* r = out.rows.data() + i * dimension;
        for (size_t j = 0; j < dimension; ++j)
            r[j] = centres[c * dimension + j] + spread[c] * unit(rng);
    }
    return out;
}

inline DataSet embedding_data(size_t count, size_t dimension, size_t queries,
                              uint32_t seed = 20240612, size_t rank = 48) {
    DataSet out{"embedding", dimension, count, queries, {}};
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    // Basis directions with decaying strength (a few dominant topics).
    std::vector<float> basis(rank * dimension);
    for (size_t k = 0; k < rank; ++k) {
        const float strength = 1.0f / std::sqrt(1.0f + static_cast<float>(k));
        for (size_t j = 0; j < dimension; ++j) basis[k * dimension + j] = strength * unit(rng);
    }
    std::vector<float> offset(dimension);
    for (float& o : offset) o = 0.4f * unit(rng);
    const size_t total = count + queries;
    out.rows.resize(total * dimension);
    std::vector<float> latent(rank);
    for (size_t i = 0; i < total; ++i) {
        for (float& z : latent) z = unit(rng);
        float* r = out.rows.data() + i * dimension;
        for (size_t j = 0; j < dimension; ++j) r[j] = offset[j] + 0.35f * unit(rng);
        for (size_t k = 0; k < rank; ++k) {
            const float z = latent[k];
            const float* b = basis.data() + k * dimension;
            for (size_t j = 0; j < dimension; ++j) r[j] += z * b[j];
        }
    }
    return out;
}

inline DataSet uniform_data(size_t count, size_t dimension, size_t queries,
                            uint32_t seed = 20240613) {
    DataSet out{"uniform", dimension, count, queries, {}};
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    out.rows.resize((count + queries) * dimension);
    for (float& x : out.rows) x = coordinate(rng);
    return out;
}

}  // namespace quarvo_bench
