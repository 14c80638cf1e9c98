#pragma once
// Each metric's formula, in one place. Every path that compares vectors (exact
// distances on plain arrays or stored rows, the fixed-length fast kernels, the
// product-quantization estimate and the unit-vector shortcuts of query search)
// computes a kernel reduction and turns it into a distance here. A new metric
// is a new DistanceMetric value plus its case in each function below.
#include <cmath>
#include <optional>
#include <string_view>

#include "kernels/metric_precision.h"

namespace quarvo_index::metric {

// The kernel reduction a metric's exact distance is computed from.
enum class Reduction { Dot, SquaredDifference };

constexpr Reduction reduction_of(DistanceMetric metric) {
    return metric == DistanceMetric::Euclidean ? Reduction::SquaredDifference : Reduction::Dot;
}

// Whether the distance reads the operands' norms (the square roots of their
// sums of squares) besides the reduction.
constexpr bool uses_norms(DistanceMetric metric) {
    return metric == DistanceMetric::Cosine;
}

// The two cosine forms: the fixed-length fast kernels give exactly 1 when a
// norm is below 1e-10; the general path adds 1e-8 to the denominator instead.
enum class CosineForm { FastLength, General };

inline constexpr float kTinyNorm = 1e-10f;
inline constexpr float kCosineEpsilon = 1e-8f;

inline float cosine(float dot, float norm_a, float norm_b, CosineForm form) {
    if (form == CosineForm::FastLength) {
        if (norm_a < kTinyNorm || norm_b < kTinyNorm) return 1.0f;
        return 1.0f - dot / (norm_a * norm_b);
    }
    return 1.0f - dot / (norm_a * norm_b + kCosineEpsilon);
}

// The exact distance from the metric's reduction (a dot product or a sum of
// squared differences) and, for metrics that use them, the two norms.
inline float from_reduction(DistanceMetric metric, float reduced, float norm_a, float norm_b,
                            CosineForm form) {
    switch (metric) {
        case DistanceMetric::Cosine:
            return cosine(reduced, norm_a, norm_b, form);
        case DistanceMetric::Euclidean:
            return std::sqrt(reduced);
        case DistanceMetric::DotProduct:
            return -reduced;
    }
    return 0.0f;
}

// Whether the product quantizer can estimate the distance from an estimated
// sum of squared differences; a metric that cannot is always computed exactly.
constexpr bool has_squared_difference_estimate(DistanceMetric metric) {
    return metric != DistanceMetric::DotProduct;
}

// The product-quantization estimate from an estimated sum of squared
// differences and the operands' exact sums of squares (read only by metrics
// that use norms).
inline float from_squared_difference(DistanceMetric metric, float squared_difference,
                                     float sum_squares_a, float sum_squares_b) {
    switch (metric) {
        case DistanceMetric::Euclidean:
            return std::sqrt(squared_difference);
        case DistanceMetric::Cosine: {
            const float norm_a = std::sqrt(sum_squares_a);
            const float norm_b = std::sqrt(sum_squares_b);
            if (norm_a < kTinyNorm || norm_b < kTinyNorm) return 1.0f;
            return 1.0f -
                   (sum_squares_a + sum_squares_b - squared_difference) / (2.0f * norm_a * norm_b);
        }
        case DistanceMetric::DotProduct:
            break;
    }
    return 0.0f;
}

// The distance between two unit-length vectors with dot product `dot`.
inline float between_unit_vectors(DistanceMetric metric, float dot) {
    switch (metric) {
        case DistanceMetric::Cosine:
            return 1.0f - dot;
        case DistanceMetric::Euclidean:
            return std::sqrt(2.0f - 2.0f * dot);
        case DistanceMetric::DotProduct:
            return -dot;
    }
    return 0.0f;
}

// The metric's name as the command line spells it.
constexpr const char* name_of(DistanceMetric metric) {
    switch (metric) {
        case DistanceMetric::Cosine:
            return "cosine";
        case DistanceMetric::Euclidean:
            return "euclidean";
        case DistanceMetric::DotProduct:
            return "dot_product";
    }
    return "unknown";
}

// The metric a command-line name names, if any.
inline std::optional<DistanceMetric> parse(std::string_view name) {
    for (DistanceMetric m :
         {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
        if (name == metric::name_of(m)) return m;
    }
    return std::nullopt;
}

}  // namespace quarvo_index::metric
