#pragma once
// The distance metrics and stored-vector precisions under the index's names
// (defined once, with the public interface, in quarvo/metric_kinds.h).
#include "quarvo/metric_kinds.h"

namespace quarvo_index {

using quarvo::DistanceMetric;
using quarvo::VectorPrecision;

}  // namespace quarvo_index
