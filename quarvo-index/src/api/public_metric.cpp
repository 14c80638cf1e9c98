// quarvo/metric.h: the metrics' and precisions' names and the exact distance,
// through the kernels.
#include <string>

#include "kernels/metric_formula.h"
#include "kernels/simd_distance.h"
#include "kernels/vector_quantized.h"
#include "quarvo/metric.h"

namespace quarvo {

std::string_view name_of(Metric metric) {
    return quarvo_index::metric::name_of(metric);
}

std::string_view name_of(Precision precision) {
    return quarvo_index::precision_name(precision);
}

std::optional<Metric> parse_metric(std::string_view name) {
    return quarvo_index::metric::parse(name);
}

std::optional<Precision> parse_precision(std::string_view name) {
    return quarvo_index::parse_precision(name);
}

// Gives the norm that exact_distance takes for each side, so a row compared many times needs its
// norm computed only once.
float row_norm(std::span<const float> row) {
    return quarvo_index::vector_norm(row.data(), row.size());
}

// Only the length of a reaches the kernel, so b must hold at least as many floats. Each norm has
// to belong to the row it is passed with, since nothing here checks that they match.
float exact_distance(Metric metric, std::span<const float> a, float norm_a,
                     std::span<const float> b, float norm_b) {
    return quarvo_index::distance_f32_with_norms(metric, a.data(), norm_a, b.data(), norm_b,
                                                 a.size());
}

}  // namespace quarvo
