/*
 * Ranks cluster centroids by distance to a query, and sets up a scheduler that turns submissions
 * away. The scheduler's constructor creates a cluster index if ivf_cluster_count yields a number,
 * then closes its channel. From then on schedule_task returns the channel's error and the
 * scheduled count stays at 0.
 */
#include "rng_scheduler.h"

#include <algorithm>
#include <cmath>

namespace quarvo_index {

IVFIndex::IVFIndex(uint64_t ef, uint64_t clusters)
    : inverted_lists(clusters), ef_construction(ef), cluster_count(clusters) {
    // Reserving leaves centroids empty, so search_clusters returns nothing until the public field
    // is filled.
    centroids.reserve(clusters);
}

std::vector<uint64_t> IVFIndex::search_clusters(const float* query, size_t len,
                                                uint64_t nprobe) const {
    if (centroids.empty()) return {};
    std::vector<std::pair<uint64_t, float>> scored;
    scored.reserve(centroids.size());
    for (size_t i = 0; i < centroids.size(); ++i) {
        const auto& c = centroids[i];
        // Compares the shorter of the two lengths; components beyond it are ignored.
        size_t n = std::min(len, c.size());
        float sum = -0.0f;
        for (size_t j = 0; j < n; ++j) {
            float d = query[j] - c[j];
            sum += d * d;
        }
        scored.emplace_back(i, std::sqrt(sum));
    }
    // A stable sort leaves equally distant clusters in ascending number order.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<uint64_t> out;
    for (size_t i = 0; i < scored.size() && i < nprobe; ++i) out.push_back(scored[i].first);
    return out;
}

std::optional<uint64_t> ivf_cluster_count(uint64_t ef_construction) {
    if (ef_construction <= 512) return std::nullopt;
    // 513 gives 5, raised to 10; 2500 gives 25; 20000 gives 200, cut to 100.
    return std::clamp<uint64_t>(ef_construction / 100, 10, 100);
}

RngOptimizationScheduler::RngOptimizationScheduler(uint64_t ef_construction)
    : scheduled_(std::make_shared<std::atomic<uint64_t>>(0)),
      enabled_(std::make_shared<std::atomic<bool>>(true)) {
    // At 512 or below, clusters_ stays null.
    if (auto count = ivf_cluster_count(ef_construction)) {
        clusters_ = std::make_shared<IVFIndex>(ef_construction, *count);
    }
    // No worker consumes tasks: the receiving end goes away at once.
    sender_.drop_receiver();
}

std::optional<std::string> RngOptimizationScheduler::schedule_task(RngOptimizationTask task) {
    if (!enabled_->load()) return std::string("Scheduler is disabled");
    if (auto error = sender_.send(std::move(task))) {
        return "Failed to send task: " + *error;
    }
    scheduled_->fetch_add(1);
    return std::nullopt;
}

}  // namespace quarvo_index
