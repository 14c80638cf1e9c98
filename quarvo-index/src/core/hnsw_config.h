#pragma once
// The index configuration, carried inside the index file.
#include <cstdint>
#include <optional>
#include <string>

#include "core/types.h"
#include "quarvo/defaults.h"

namespace quarvo_index {

// Encoding and product-quantization switches. The reserved flags are saved
// and loaded with the file at their positions, but nothing reads them.
struct RngOptimizationConfig {
    bool reserved_flag_1 = true;
    bool reserved_flag_2 = true;
    bool reserved_flag_3 = true;
    bool normalize_for_cosine = true;
    bool reserved_flag_5 = false;
    bool reserved_flag_6 = false;
    bool pq_enabled = false;
    uint64_t pq_segments = 8;
    uint64_t pq_bits = 8;
    uint64_t pq_training_vectors = 50000;

    bool operator==(const RngOptimizationConfig&) const = default;
};

// The largest M an index takes, and the largest layer-0 limit (twice it, as
// builds set it). A list keeps its length and room in 32 bits and grows by
// doubling, and an upper-layer list is given room for M ids when written, so M
// must stay far below 2^31; 4,096 is far above any useful M (16 to 64 are
// usual) and keeps a full layer-0 list at 32 KiB.
inline constexpr uint64_t kMaxConnectionsLimit = 4096;
inline constexpr uint64_t kMaxConnectionsLayer0Limit = 2 * kMaxConnectionsLimit;

// The longest row an index holds: 2^24 floats (64 MiB). A file's first row
// comes before its dimension, so the reader needs a bound of its own for it.
inline constexpr uint64_t kMaxDimension = uint64_t{1} << 24;

// What in a configuration the storage cannot hold (M or the layer-0 limit
// above its bound), as "NAME VALUE is above the limit of LIMIT"; nullopt when
// it can.
inline std::optional<std::string> unstorable_limit(uint64_t max_connections,
                                                   uint64_t max_connections_layer0) {
    auto above = [](const char* name, uint64_t value, uint64_t limit) {
        return std::string(name) + " " + std::to_string(value) + " is above the limit of " +
               std::to_string(limit);
    };
    if (max_connections > kMaxConnectionsLimit) {
        return above("max_connections", max_connections, kMaxConnectionsLimit);
    }
    if (max_connections_layer0 > kMaxConnectionsLayer0Limit) {
        return above("max_connections_layer0", max_connections_layer0, kMaxConnectionsLayer0Limit);
    }
    return std::nullopt;
}

// The float nearest 1/ln 16, used whatever M is.
inline constexpr float kDefaultLevelMultiplier = 0.36067376f;

// The sparse level draw: promotion with probability 1/M, so each layer holds
// about 1/M of the nodes of the layer below, as in the usual HNSW draw.
inline float sparse_level_multiplier(uint64_t max_connections) {
    return 1.0f / static_cast<float>(max_connections < 2 ? 2 : max_connections);
}

struct HnswConfig {
    uint64_t max_connections = quarvo::kDefaultM;
    uint64_t max_connections_layer0 = 2 * quarvo::kDefaultM;
    float level_multiplier = kDefaultLevelMultiplier;
    uint64_t ef_construction = quarvo::kDefaultEfConstruction;
    uint64_t ef_search = quarvo::kDefaultEfSearch;
    DistanceMetric metric = DistanceMetric::Cosine;
    std::optional<VectorPrecision> quantization = VectorPrecision::Float32;
    RngOptimizationConfig rng_optimization{};

    // The configuration the build pipeline creates from its M and ef_construction.
    static HnswConfig for_build(uint64_t max_connections, uint64_t ef_construction) {
        HnswConfig config;
        config.max_connections = max_connections;
        config.max_connections_layer0 = 2 * max_connections;
        config.ef_construction = ef_construction;
        return config;
    }

    VectorPrecision precision() const { return quantization.value_or(VectorPrecision::Float32); }
    bool normalizes() const {
        return metric == DistanceMetric::Cosine && rng_optimization.normalize_for_cosine;
    }

    bool operator==(const HnswConfig&) const = default;
};

}  // namespace quarvo_index
