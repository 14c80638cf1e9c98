#pragma once
// The public metric and precision names of the graph's own enumerations.
#include "core/types.h"
#include "quarvo/metric.h"

namespace quarvo {

quarvo_index::DistanceMetric to_internal(Metric metric);
quarvo_index::VectorPrecision to_internal(Precision precision);
Metric to_public(quarvo_index::DistanceMetric metric);
Precision to_public(quarvo_index::VectorPrecision precision);

}  // namespace quarvo
