#pragma once
// Basic value types shared by the whole index library.
#include <cstdint>
#include <string>

#include "kernels/metric_precision.h"

namespace quarvo_index {

// Vector ids are unsigned 128-bit integers inside the index and its file.
using VectorId = unsigned __int128;

// A neighbour candidate: smaller distance is closer under every metric.
struct SearchCandidate {
    VectorId id = 0;
    float distance = 0.0f;
};

// Decimal text of a 128-bit id.
std::string id_to_string(VectorId id);

}  // namespace quarvo_index
