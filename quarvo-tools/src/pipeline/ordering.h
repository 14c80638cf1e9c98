#pragma once
// Locality ordering: permutations of the input vectors that put vectors close
// in space close in memory, and their application to vectors and IDs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "io/ids.h"
#include "io/vector_buffer.h"

namespace quarvo_tools::ordering {

struct OrderingStrategy {
    enum class Kind : uint8_t { None, RandomProjection, CoarseKMeans, BlockShuffle };

    Kind kind = Kind::None;
    uint64_t k = 0;           // CoarseKMeans: number of clusters
    uint64_t block_size = 0;  // BlockShuffle: vectors per block

    static OrderingStrategy none() { return {Kind::None, 0, 0}; }
    static OrderingStrategy random_projection() { return {Kind::RandomProjection, 0, 0}; }
    static OrderingStrategy coarse_kmeans(uint64_t k) { return {Kind::CoarseKMeans, k, 0}; }
    static OrderingStrategy block_shuffle(uint64_t block_size) {
        return {Kind::BlockShuffle, 0, block_size};
    }

    // "None", "RandomProjection", "CoarseKMeans { k: 31 }",
    // "BlockShuffle { block_size: 1024 }".
    std::string debug_string() const;

    bool operator==(const OrderingStrategy&) const = default;
};

inline constexpr uint64_t kDefaultBlockSize = 1024;

// rp/random_projection, kmeans/coarse_kmeans (k still 0) and block, ignoring
// case; anything else means no ordering.
std::optional<OrderingStrategy> parse_ordering(std::string_view text);

// floor(√n): the cluster count the build uses for `n` vectors.
uint64_t coarse_kmeans_k(uint64_t vector_count);

// A permutation of 0 … N − 1 (N = vectors.size() / dimension): position p of the
// new order holds old vector perm[p]. A dimension of 0 is an invalid argument;
// N = 0 gives an empty permutation.
ToolsResult<std::vector<uint64_t>> compute_ordering(std::span<const float> vectors,
                                                    uint64_t dimension,
                                                    const OrderingStrategy& strategy);

// A new buffer whose row p is row perm[p] of `vectors`.
io::VectorBuffer apply_ordering(std::span<const float> vectors, uint64_t dimension,
                                std::span<const uint64_t> permutation);

// The ID of each new position: perm[p] itself without an ID file, the file's
// ID number perm[p] with one (its count must already match N).
std::vector<uint64_t> apply_ordering_to_ids(std::span<const uint64_t> permutation,
                                            const io::IdFile* ids);

}  // namespace quarvo_tools::ordering
