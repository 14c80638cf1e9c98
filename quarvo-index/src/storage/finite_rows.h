#pragma once
// Rows holding a NaN or an infinity: no distance orders them, so they have no
// place in the graph.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/types.h"

namespace quarvo_index {

// How many of the first n rows of dimension floats in `rows` hold a value that
// is not finite (counted in parallel).
uint64_t count_non_finite_rows(std::span<const float> rows, uint64_t n, uint64_t dimension);

// How many rows hold a finite value that `precision` stores as an infinity
// (at least 65520 in magnitude at half precision, near the float limit at
// bfloat16); 0 at full precision.
uint64_t count_rows_beyond_precision(VectorPrecision precision, std::span<const float> rows,
                                     uint64_t dimension);

}  // namespace quarvo_index
