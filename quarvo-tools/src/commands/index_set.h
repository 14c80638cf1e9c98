#pragma once
// Several saved indexes searched as one, as the shards of a sharded build are:
// loaded in parallel, required to share dimension and metric, searched in
// parallel, and their per-index top-k merged into one top-k by distance.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_error.h"
#include "hnsw_index.h"
#include "shard_routing.h"

namespace quarvo_tools {

class IndexSet {
  public:
    // Loads every file (in parallel). With one file, a failure is the loader's
    // own error; with several, it names the file. Files that differ from the
    // first in dimension or metric are refused, naming the first such file.
    static std::variant<IndexSet, CommandError> load(
        const std::vector<std::filesystem::path>& paths);

    size_t size() const { return indexes_.size(); }
    const quarvo_index::HnswIndex& operator[](size_t i) const { return *indexes_[i]; }
    uint64_t dimension() const { return indexes_.front()->dimension(); }
    // Vectors held by all the indexes together.
    uint64_t vector_count() const;
    // Those of them searches may return.
    uint64_t searched_count() const;

    // The k nearest of all indexes: every index searched (in parallel when
    // there are several) with the same k and ef, nearest first, each ID once.
    quarvo_index::Expected<std::vector<quarvo_index::SearchCandidate>> search(
        const float* query, size_t len, uint64_t k, std::optional<uint64_t> ef) const;

    // From now on searches return only the IDs of an .npy file of integers
    // (read once here): "Filter: {} allowed IDs from {}" on success.
    std::variant<std::string, CommandError> restrict_to(const std::filesystem::path& ids);
    // Whether searches may return this ID.
    bool admits(quarvo_index::VectorId id) const;
    // From now on each search goes only to the `probe` indexes whose centroids
    // are nearest the query (one centroid per index, in order).
    void route(ShardRouting routing, uint64_t probe);

  private:
    std::vector<std::unique_ptr<quarvo_index::HnswIndex>> indexes_;
    std::optional<std::vector<quarvo_index::VectorId>> allowed_;  // sorted
    std::vector<quarvo_index::SlotFilter> filters_;               // one per index
    std::optional<ShardRouting> routing_;
    uint64_t probe_ = 0;
};

// "Loaded: {} vectors, dimension {}", and " from {} indexes" when there are
// several (no line feed).
std::string loaded_summary(const IndexSet& set);

// One top-k from several nearest-first lists: ordered by distance (then ID),
// an ID found more than once kept at its nearest distance.
std::vector<quarvo_index::SearchCandidate> merge_nearest(
    std::vector<quarvo_index::SearchCandidate> candidates, uint64_t k);

}  // namespace quarvo_tools
