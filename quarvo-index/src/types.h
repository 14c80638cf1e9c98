#pragma once
// Basic value types shared by the whole index library.
#include <cstdint>
#include <string>

namespace quarvo_index {

// Vector ids are unsigned 128-bit integers inside the index and its file.
using VectorId = unsigned __int128;

enum class DistanceMetric : uint32_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

enum class VectorPrecision : uint32_t { Float32 = 0, Float16 = 1, BFloat16 = 2 };

// A neighbour candidate: smaller distance is closer under every metric.
struct SearchCandidate {
    VectorId id = 0;
    float distance = 0.0f;
};

// Decimal text of a 128-bit id.
std::string id_to_string(VectorId id);

}  // namespace quarvo_index
