// quarvo/metric.h: the public metrics and precisions, by the graph's names and
// kernels.
#include "api/public_metric.h"

#include <string>

#include "api/public_correspondence.h"
#include "kernels/metric_formula.h"
#include "kernels/simd_distance.h"
#include "kernels/vector_quantized.h"

namespace quarvo {

using quarvo_index::DistanceMetric;
using quarvo_index::VectorPrecision;

namespace {

constexpr Correspondence<Metric, DistanceMetric> kMetrics[] = {
    {Metric::cosine, DistanceMetric::Cosine},
    {Metric::euclidean, DistanceMetric::Euclidean},
    {Metric::dot_product, DistanceMetric::DotProduct}};
constexpr Correspondence<Precision, VectorPrecision> kPrecisions[] = {
    {Precision::f32, VectorPrecision::Float32},
    {Precision::f16, VectorPrecision::Float16},
    {Precision::bf16, VectorPrecision::BFloat16}};

}  // namespace

DistanceMetric to_internal(Metric metric) {
    return inside(kMetrics, metric);
}

VectorPrecision to_internal(Precision precision) {
    return inside(kPrecisions, precision);
}

Metric to_public(DistanceMetric metric) {
    return outside(kMetrics, metric);
}

Precision to_public(VectorPrecision precision) {
    return outside(kPrecisions, precision);
}

std::string_view name_of(Metric metric) {
    return quarvo_index::metric::name_of(to_internal(metric));
}

std::string_view name_of(Precision precision) {
    return quarvo_index::precision_name(to_internal(precision));
}

std::optional<Metric> parse_metric(std::string_view name) {
    const auto metric = quarvo_index::metric::parse(name);
    if (!metric) return std::nullopt;
    return to_public(*metric);
}

std::optional<Precision> parse_precision(std::string_view name) {
    const auto precision = quarvo_index::parse_precision(name);
    if (!precision) return std::nullopt;
    return to_public(*precision);
}

float row_norm(std::span<const float> row) {
    return quarvo_index::vector_norm(row.data(), row.size());
}

float exact_distance(Metric metric, std::span<const float> a, float norm_a,
                     std::span<const float> b, float norm_b) {
    return quarvo_index::distance_f32_with_norms(to_internal(metric), a.data(), norm_a, b.data(),
                                                 norm_b, a.size());
}

}  // namespace quarvo
