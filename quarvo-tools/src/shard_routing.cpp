#include "shard_routing.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quarvo_tools {

namespace {

// Scales a row to unit length (a zero row stays zero).
void normalize(float* row, size_t dimension) {
    double norm = 0;
    for (size_t d = 0; d < dimension; ++d) norm += double{row[d]} * row[d];
    if (norm == 0) return;
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (size_t d = 0; d < dimension; ++d) row[d] *= scale;
}

}  // namespace

ShardRouting::ShardRouting(std::vector<float> centroids, size_t shards, size_t dimension,
                           const std::string& metric)
    : centroids_(std::move(centroids)),
      shards_(shards),
      dimension_(dimension),
      cosine_(metric == "cosine") {
    if (cosine_) {
        for (size_t s = 0; s < shards_; ++s)
            normalize(centroids_.data() + s * dimension_, dimension_);
    }
}

std::vector<size_t> ShardRouting::nearest_shards(const float* query, size_t probe) const {
    // Cosine: the largest dot product with the unit centroids ranks first, so
    // the query need not be normalized. Otherwise the squared L2 distance.
    std::vector<double> cost(shards_);
    for (size_t s = 0; s < shards_; ++s) {
        const float* centroid = centroids_.data() + s * dimension_;
        double sum = 0;
        for (size_t d = 0; d < dimension_; ++d) {
            const double q = query[d];
            sum += cosine_ ? -q * centroid[d] : (q - centroid[d]) * (q - centroid[d]);
        }
        cost[s] = std::isnan(sum) ? INFINITY : sum;
    }
    std::vector<size_t> order(shards_);
    std::iota(order.begin(), order.end(), size_t{0});
    const size_t kept = std::min(probe, shards_);
    std::partial_sort(
        order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
        [&](size_t a, size_t b) { return cost[a] < cost[b] || (cost[a] == cost[b] && a < b); });
    order.resize(kept);
    return order;
}

}  // namespace quarvo_tools
