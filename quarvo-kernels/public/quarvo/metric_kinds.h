#pragma once
// The distance metrics and stored-vector precisions: one definition for the
// kernels, the index and the public interface. The values are the numbers the
// index file stores. Each value has two spellings: the index's own
// (DistanceMetric::Cosine, VectorPrecision::Float32) and the public
// interface's (Metric::cosine, Precision::f32, also the command line's
// names); they are the same enumerator value, not two types.
#include <cstdint>

namespace quarvo {

enum class DistanceMetric : uint32_t {
    Cosine = 0,
    Euclidean = 1,
    DotProduct = 2,
    cosine = Cosine,
    euclidean = Euclidean,
    dot_product = DotProduct,
};

enum class VectorPrecision : uint32_t {
    Float32 = 0,
    Float16 = 1,
    BFloat16 = 2,
    f32 = Float32,
    f16 = Float16,
    bf16 = BFloat16,
};

using Metric = DistanceMetric;
using Precision = VectorPrecision;

}  // namespace quarvo
