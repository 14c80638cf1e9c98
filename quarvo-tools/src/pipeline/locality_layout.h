#pragma once
// The build's own row order: rows close in space go into neighbouring places
// of the index, and are linked one after the other, so that a graph walk reads
// memory it read a moment ago. It is an internal layout, not one of the
// `--ordering` strategies: ids follow their rows, so nothing a caller can
// observe depends on it.
//
// The order comes from a two-level k-means on a strided sample of the rows
// (about n^(1/4) coarse clusters, each split into about as many fine ones, so
// about √n clusters in all) and one pass over the rows, which compares each
// row with the coarse centroids and then with the fine centroids of its
// coarse cluster: some 2·n^(1/4) distances per row. The sample also tells
// whether the clusters are worth it; the pass is made only if they are.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "io/vector_buffer.h"

namespace quarvo_tools::layout {

// Rows fewer than this are built in their input order: their index fits in
// the caches anyway.
inline constexpr uint64_t kLocalityMinRows = 20000;

// How rows are compared: by direction (cosine indexes compare unit rows) or
// as they are.
enum class Geometry : uint8_t { direction, position };

// Called as a pass over the rows goes, with a row number below which the pass
// reads no row again. Passes are made in input order; each reports from its
// start (the sample's rows are read in one pass, all rows in another).
using RowsRead = std::function<void(uint64_t)>;

// Whether a row is one of the rows (about one in four, spread over the input)
// that the build order puts first.
bool is_spread_row(uint64_t row);

// The build order: position p of the build holds row order[p]; empty when
// the rows are better built in their input order (no rows, or clusters that
// explain little of the rows' spread, as in uniform data). The spread
// rows come first, then the others by cluster; the rows of one fine cluster
// keep their input order, and the fine clusters of one coarse cluster follow
// each other.
std::vector<uint64_t> locality_order(std::span<const float> rows, uint64_t dimension,
                                     Geometry geometry, const RowsRead& rows_read = {});

// Among rows that share an id (ids[p] is the id of position p), the later one
// in the input goes later in `order`, so that it still replaces the others.
// Each such group keeps the positions it had.
void keep_repeated_ids_in_input_order(std::span<const uint64_t> ids, std::vector<uint64_t>& order);

// A new buffer whose row p is row order[p] of `rows`, filled in one pass over
// `rows` in input order (`rows_read` as above).
io::VectorBuffer gather_in_order(std::span<const float> rows, uint64_t dimension,
                                 std::span<const uint64_t> order, const RowsRead& rows_read = {});

}  // namespace quarvo_tools::layout
