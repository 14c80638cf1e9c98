#pragma once
// Several indexes searched as one, as the shards of a sharded build are: every
// index searched with the same k and ef (in parallel), and their top-k
// merged into one top-k by distance; a partitioned set's queries routed to the
// shards nearest them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quarvo/index.h"

namespace quarvo {

// One top-k from several nearest-first lists: ordered by distance (a NaN
// distance last), then by id; an id found more than once kept at its nearest
// distance.
std::vector<Neighbor> merge_nearest(std::vector<Neighbor> candidates, std::size_t k);

// Routing of queries to the shards of a partitioned set: one centroid per
// shard, and each query sent to the shards whose centroids are nearest it (by
// cosine for a cosine set, by L2 distance under the other metrics, as the
// partition was made). The command line's routed sets and Python's
// quarvo.distributed.ShardedIndex both route through it.
class ShardRouting {
  public:
    // `centroids` holds `shards` rows of `dimension` floats, row-major.
    ShardRouting(std::vector<float> centroids, std::size_t shards, std::size_t dimension,
                 Metric metric);

    std::size_t shard_count() const { return shards_; }
    std::size_t dimension() const { return dimension_; }

    // The `probe` shards nearest `query` (`dimension` floats), nearest first,
    // ties to the lower shard; all of them when probe exceeds their number.
    std::vector<std::size_t> nearest_shards(std::span<const float> query, std::size_t probe) const;

  private:
    std::vector<float> centroids_;
    std::size_t shards_ = 0;
    std::size_t dimension_ = 0;
    bool cosine_ = false;
};

class IndexSet {
  public:
    // The position of the first index that differs from the first one in
    // dimension or metric, if any: such indexes cannot be searched together.
    static std::optional<std::size_t> first_incompatible(std::span<const Index> indexes);

    // An Error when there is no index or first_incompatible finds one.
    explicit IndexSet(std::vector<Index> indexes);

    std::size_t size() const { return indexes_.size(); }
    const Index& operator[](std::size_t i) const { return indexes_[i]; }
    std::size_t dimension() const { return indexes_.front().dimension(); }
    Metric metric() const { return indexes_.front().options().metric; }
    // Rows held by all the indexes together.
    std::size_t row_count() const;

    // From now on searches return only rows of these ids.
    void restrict_to(std::span<const std::uint64_t> ids);
    // Whether searches may return this id.
    bool admits(std::uint64_t id) const;
    bool admits(WideId id) const;
    // The rows searches may return, in all the indexes together.
    std::size_t searched_count() const;

    // From now on each search goes only to the indexes `router` names for its
    // query (positions, each once), as a partitioned set routes a query to the
    // shards nearest it; an empty router sends every search to every index.
    using Router = std::function<std::vector<std::size_t>(std::span<const float> query)>;
    void route(Router router) { router_ = std::move(router); }
    // From now on unrestricted searches walk each index's layer 0 as `walk`
    // says (Index::search); restricted ones walk on the rows.
    void walk_on(Walk walk) { walk_ = walk; }

    // The k nearest rows of the indexes searched, nearest first, each id once.
    std::vector<Neighbor> search(std::span<const float> query, std::size_t k,
                                 std::optional<std::size_t> ef = {}) const;
    // The same for indexes that may hold ids wider than 64 bits (Index::search_wide).
    std::vector<WideNeighbor> search_wide(std::span<const float> query, std::size_t k,
                                          std::optional<std::size_t> ef = {}) const;

    // The exact k nearest rows of each query (whole rows, row-major) among all
    // the rows searches may return, every index compared whatever the router
    // says (Index::search_exact_wide, merged as search merges).
    std::vector<std::vector<WideNeighbor>> search_exact_wide(std::span<const float> queries,
                                                             std::size_t k) const;

  private:
    template <typename Answer>
    std::vector<Answer> search_as(std::span<const float> query, std::size_t k,
                                  std::optional<std::size_t> ef) const;

    std::vector<Index> indexes_;
    std::vector<Filter> filters_;                        // one per index, when restricted
    std::optional<std::vector<std::uint64_t>> allowed_;  // sorted
    Router router_;
    Walk walk_ = Walk::rows;
};

}  // namespace quarvo
