#include "commands/index_set.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "commands/bench_neighbors.h"
#include "kernels/metric_formula.h"
#include "persistence.h"
#include "quoted_path.h"

namespace quarvo_tools {

namespace {

using quarvo_index::DistanceMetric;
using quarvo_index::HnswIndex;
using quarvo_index::SearchCandidate;
using quarvo_index::VectorId;

// The first index that cannot be searched together with the first one.
std::optional<CommandError> first_mismatch(const std::vector<std::filesystem::path>& paths,
                                           const std::vector<std::unique_ptr<HnswIndex>>& indexes) {
    const HnswIndex& first = *indexes.front();
    for (size_t i = 1; i < indexes.size(); ++i) {
        const HnswIndex& other = *indexes[i];
        if (other.dimension() != first.dimension()) {
            return CommandError(fmt::format(
                "Index {} has dimension {}, but {} has dimension {}: indexes searched together "
                "must share dimension and metric",
                quoted_path(paths[i]), other.dimension(), quoted_path(paths[0]),
                first.dimension()));
        }
        if (other.config().metric != first.config().metric) {
            return CommandError(fmt::format(
                "Index {} uses the {} metric, but {} uses the {} metric: indexes searched "
                "together must share dimension and metric",
                quoted_path(paths[i]), quarvo_index::metric::name_of(other.config().metric),
                quoted_path(paths[0]), quarvo_index::metric::name_of(first.config().metric)));
        }
    }
    return std::nullopt;
}

// Distances ordered with a NaN (from a query holding one) last, so sorting
// stays well defined.
float order_key(float distance) {
    return std::isnan(distance) ? std::numeric_limits<float>::infinity() : distance;
}

bool nearer(const SearchCandidate& a, const SearchCandidate& b) {
    const float da = order_key(a.distance);
    const float db = order_key(b.distance);
    return da < db || (da == db && a.id < b.id);
}

}  // namespace

std::variant<IndexSet, CommandError> IndexSet::load(
    const std::vector<std::filesystem::path>& paths) {
    std::vector<std::optional<quarvo_index::Expected<std::unique_ptr<HnswIndex>>>> loaded(
        paths.size());
    tbb::parallel_for(size_t{0}, paths.size(),
                      [&](size_t i) { loaded[i] = quarvo_index::load_index(paths[i]); });
    IndexSet set;
    for (size_t i = 0; i < paths.size(); ++i) {
        auto& result = *loaded[i];
        if (!result) {
            if (paths.size() == 1) return CommandError(result.error());
            constexpr std::string_view kPrefix = "Failed to load index: ";
            std::string cause = result.error();
            if (cause.starts_with(kPrefix)) cause.erase(0, kPrefix.size());
            return CommandError(fmt::format("Failed to load index {}", quoted_path(paths[i])),
                                {cause});
        }
        set.indexes_.push_back(std::move(*result));
    }
    if (auto mismatch = first_mismatch(paths, set.indexes_)) return *mismatch;
    return set;
}

uint64_t IndexSet::vector_count() const {
    uint64_t total = 0;
    for (const auto& index : indexes_) total += index->node_count();
    return total;
}

quarvo_index::Expected<std::vector<SearchCandidate>> IndexSet::search(
    const float* query, size_t len, uint64_t k, std::optional<uint64_t> ef) const {
    auto search_one = [&](size_t i) {
        return filters_.empty() ? indexes_[i]->search(query, len, k, ef)
                                : indexes_[i]->search_filtered(query, len, k, ef, &filters_[i]);
    };
    if (indexes_.size() == 1) return search_one(0);
    std::vector<size_t> searched(indexes_.size());
    if (routing_) {
        searched = routing_->nearest_shards(query, static_cast<size_t>(probe_));
    } else {
        for (size_t i = 0; i < searched.size(); ++i) searched[i] = i;
    }
    std::vector<std::optional<quarvo_index::Expected<std::vector<SearchCandidate>>>> found(
        searched.size());
    tbb::parallel_for(size_t{0}, searched.size(),
                      [&](size_t i) { found[i] = search_one(searched[i]); });
    std::vector<SearchCandidate> candidates;
    for (auto& result : found) {
        if (!*result) return *result;
        candidates.insert(candidates.end(), (*result)->begin(), (*result)->end());
    }
    return merge_nearest(std::move(candidates), k);
}

std::variant<std::string, CommandError> IndexSet::restrict_to(const std::filesystem::path& ids) {
    auto table = bench::read_neighbor_table_npy(ids);
    if (!table) {
        return CommandError(
            fmt::format("Failed to read filter {}: {}", quoted_path(ids), table.error()));
    }
    std::vector<VectorId> allowed = std::move(table->ids);
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::vector<uint64_t> narrow;
    for (const VectorId id : allowed) {
        if (id <= std::numeric_limits<uint64_t>::max()) narrow.push_back(static_cast<uint64_t>(id));
    }
    filters_.clear();
    for (const auto& index : indexes_) filters_.push_back(index->slots_of_ids(narrow));
    const std::string summary =
        fmt::format("Filter: {} allowed IDs from {}", allowed.size(), quoted_path(ids));
    allowed_ = std::move(allowed);
    return summary;
}

uint64_t IndexSet::searched_count() const {
    if (filters_.empty()) return vector_count();
    uint64_t total = 0;
    for (const auto& filter : filters_) total += filter.slots.size();
    return total;
}

bool IndexSet::admits(VectorId id) const {
    return !allowed_ || std::binary_search(allowed_->begin(), allowed_->end(), id);
}

void IndexSet::route(ShardRouting routing, uint64_t probe) {
    routing_.emplace(std::move(routing));
    probe_ = probe;
}

std::string loaded_summary(const IndexSet& set) {
    std::string text =
        fmt::format("Loaded: {} vectors, dimension {}", set.vector_count(), set.dimension());
    if (set.size() > 1) text += fmt::format(" from {} indexes", set.size());
    return text;
}

std::vector<SearchCandidate> merge_nearest(std::vector<SearchCandidate> candidates, uint64_t k) {
    // Each ID at its nearest distance, then the k nearest of those.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.id < b.id || (a.id == b.id && order_key(a.distance) < order_key(b.distance));
    });
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const auto& a, const auto& b) { return a.id == b.id; }),
                     candidates.end());
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(k, candidates.size()));
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(kept),
                      candidates.end(), nearer);
    candidates.resize(kept);
    return candidates;
}

}  // namespace quarvo_tools
