#pragma once
// Metrics and stored precisions, their names, and the exact distance between
// two float rows as the index computes it.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "quarvo/metric_kinds.h"

namespace quarvo {

// Metric and Precision (quarvo/metric_kinds.h): the index's own enumerations.

// The names the command line uses: "cosine", "euclidean", "dot_product";
// "f32", "f16", "bf16".
std::string_view name_of(Metric metric);
std::string_view name_of(Precision precision);
std::optional<Metric> parse_metric(std::string_view name);
std::optional<Precision> parse_precision(std::string_view name);

// The norm exact_distance takes for a row: the square root of its sum of
// squares, summed as the distance kernels sum.
float row_norm(std::span<const float> row);
// The distance between two rows of the same length whose norms (row_norm) are
// known, exactly as a search ranks stored f32 rows: smaller is closer.
float exact_distance(Metric metric, std::span<const float> a, float norm_a,
                     std::span<const float> b, float norm_b);

}  // namespace quarvo
