#pragma once
// The distance metrics and stored-vector precisions. Their values are the
// numbers the index file stores.
#include <cstdint>

namespace quarvo_index {

enum class DistanceMetric : uint32_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

enum class VectorPrecision : uint32_t { Float32 = 0, Float16 = 1, BFloat16 = 2 };

}  // namespace quarvo_index
