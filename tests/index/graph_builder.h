#pragma once
// Hand-built graphs for the index tests: tiny indexes whose distances are easy
// to reason about, filled node by node without insertion's linking.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "graph/hnsw_index.h"
#include "index_test_hooks.h"

namespace quarvo_test {

using quarvo_index::DistanceMetric;
using quarvo_index::HnswConfig;
using quarvo_index::HnswIndex;
using quarvo_index::IndexTestHooks;
using quarvo_index::QuantizedVector;
using quarvo_index::SearchCandidate;
using quarvo_index::VectorId;
using quarvo_index::VectorPrecision;

inline HnswConfig small_config(DistanceMetric metric, uint64_t m = 4, uint64_t m0 = 8) {
    HnswConfig config = HnswConfig::for_build(m, 100);
    config.max_connections_layer0 = m0;
    config.metric = metric;
    return config;
}

// A small index under one metric, with helpers to place nodes and edges.
class GraphBuilder {
  public:
    GraphBuilder(uint64_t dimension, HnswConfig config)
        : index_(std::make_unique<HnswIndex>(dimension, config)) {}
    explicit GraphBuilder(uint64_t dimension, DistanceMetric metric = DistanceMetric::Euclidean)
        : GraphBuilder(dimension, small_config(metric)) {}

    HnswIndex& index() { return *index_; }
    const HnswIndex& index() const { return *index_; }

    GraphBuilder& node(VectorId id, std::vector<float> vector, uint64_t level = 0) {
        IndexTestHooks::add_unlinked_node(*index_, id, std::move(vector), level);
        return *this;
    }
    GraphBuilder& edges(VectorId id, uint64_t layer, std::vector<VectorId> neighbors) {
        IndexTestHooks::set_neighbors(*index_, id, layer, neighbors);
        return *this;
    }
    GraphBuilder& entry(VectorId id, uint64_t top) {
        IndexTestHooks::set_entry(*index_, id, top);
        return *this;
    }

    QuantizedVector query(std::vector<float> floats) const {
        return QuantizedVector::from_f32(std::move(floats), VectorPrecision::Float32);
    }
    // The exact distance from a query to a stored node, as the index computes it.
    float distance(const std::vector<float>& query, VectorId id) const {
        return index_->calculate_distance(this->query(query), stored(id));
    }
    QuantizedVector stored(VectorId id) const {
        return QuantizedVector::from_f32(*index_->node_vector(id), VectorPrecision::Float32);
    }
    // An entry candidate with its distance computed against the query.
    SearchCandidate entry_candidate(const std::vector<float>& query, VectorId id) const {
        return {id, distance(query, id)};
    }

  private:
    std::unique_ptr<HnswIndex> index_;
};

inline std::vector<VectorId> ids_of(const std::vector<SearchCandidate>& candidates) {
    std::vector<VectorId> out;
    for (const auto& c : candidates) out.push_back(c.id);
    return out;
}

inline std::vector<VectorId> ids(std::initializer_list<int> values) {
    std::vector<VectorId> out;
    for (int v : values) out.push_back(static_cast<VectorId>(v));
    return out;
}

inline std::string id_list(const std::vector<VectorId>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<uint64_t>(values[i]));
    }
    return out + "]";
}

}  // namespace quarvo_test
