#pragma once
// Routing of queries to the shards of a partitioned set: one centroid per
// shard, and each query sent to the shards whose centroids are nearest it
// (by cosine for cosine sets, by L2 distance otherwise, as the partition was
// made).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarvo_tools {

class ShardRouting {
  public:
    // `centroids` holds `shards` rows of `dimension` floats, row-major.
    ShardRouting(std::vector<float> centroids, size_t shards, size_t dimension,
                 const std::string& metric);

    size_t shard_count() const { return shards_; }

    // The `probe` shards nearest `query`, nearest first (ties to the lower shard).
    std::vector<size_t> nearest_shards(const float* query, size_t probe) const;

  private:
    std::vector<float> centroids_;
    size_t shards_ = 0;
    size_t dimension_ = 0;
    bool cosine_ = false;
};

}  // namespace quarvo_tools
