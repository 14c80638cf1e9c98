#pragma once
// A quarvo::Index of clustered rows with ids 0..n-1, and exact answers over
// any subset of its rows, for recall checks of the public interface.
#include <quarvo/index.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "test_data.h"

namespace quarvo_test {

struct PublicFixture {
    std::size_t dim;
    std::vector<float> rows;
    std::vector<float> queries;

    PublicFixture(std::size_t n, std::size_t d, std::size_t nq, std::uint32_t seed)
        : dim(d), rows(clustered_vectors(n + nq, d, 40, seed)) {
        queries.assign(rows.begin() + static_cast<std::ptrdiff_t>(n * d), rows.end());
        rows.resize(n * d);
    }
    std::size_t size() const { return rows.size() / dim; }
    std::size_t query_count() const { return queries.size() / dim; }
    std::span<const float> query(std::size_t q) const { return {queries.data() + q * dim, dim}; }

    // An index of the rows of `ids` (all rows when empty), built on one thread.
    quarvo::Index build(const std::vector<std::uint64_t>& ids = {}) const {
        quarvo::IndexOptions options;
        options.metric = quarvo::Metric::euclidean;
        auto index = quarvo::Index::create(dim, options);
        if (ids.empty()) {
            index.add(rows, {}, 1);
            return index;
        }
        std::vector<float> chosen;
        for (const std::uint64_t id : ids) {
            chosen.insert(chosen.end(), rows.begin() + static_cast<std::ptrdiff_t>(id * dim),
                          rows.begin() + static_cast<std::ptrdiff_t>((id + 1) * dim));
        }
        index.add(chosen, ids, 1);
        return index;
    }

    // The k rows of `ids` nearest to query q, nearest first.
    std::vector<std::uint64_t> exact(std::size_t q, const std::vector<std::uint64_t>& ids,
                                     std::size_t k) const {
        std::vector<std::pair<float, std::uint64_t>> scored;
        for (const std::uint64_t id : ids) {
            float sum = 0.0f;
            for (std::size_t j = 0; j < dim; ++j) {
                const float diff = rows[id * dim + j] - queries[q * dim + j];
                sum += diff * diff;
            }
            scored.emplace_back(sum, id);
        }
        const std::size_t n = std::min(k, scored.size());
        std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n),
                          scored.end());
        std::vector<std::uint64_t> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(scored[i].second);
        return out;
    }
};

// The text of the quarvo::Error that `call` throws, or "(no error)".
inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const quarvo::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// The share of the exact k nearest that `found` holds.
inline double recall(const std::vector<quarvo::Neighbor>& found,
                     const std::vector<std::uint64_t>& truth) {
    if (truth.empty()) return 1.0;
    std::set<std::uint64_t> got;
    for (const auto& hit : found) got.insert(hit.id);
    std::size_t hits = 0;
    for (const std::uint64_t id : truth) hits += got.count(id);
    return static_cast<double>(hits) / static_cast<double>(truth.size());
}

// A random subset of `share` of ids 0..n-1, ascending.
inline std::vector<std::uint64_t> random_subset(std::size_t n, double share, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution keep(share);
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        if (keep(rng)) out.push_back(i);
    }
    return out;
}

}  // namespace quarvo_test
