#pragma once
// Reference neighbours for the bench command computed by exhaustive search,
// and the recall of a set of search results against a table of them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/neighbor_table.h"
#include "quarvo/index_set.h"

namespace quarvo_tools::bench {

// The k nearest stored vectors of each of `count` queries (row-major,
// dimension of the indexes) by comparing every query with every vector stored
// in any of the indexes under their metric, on the worker pool. Ties go to the
// smaller id. The table has k columns, or one per stored vector when there are
// fewer.
NeighborTable exact_neighbors(const quarvo::IndexSet& indexes, const float* queries, size_t count,
                              size_t k);

struct RecallCount {
    uint64_t hits = 0;      // results found among the reference's first k ids
    uint64_t expected = 0;  // reference ids considered (empty slots excluded)

    // hits / expected, or a negative value when nothing was expected.
    double ratio() const {
        return expected == 0 ? -1.0 : static_cast<double>(hits) / static_cast<double>(expected);
    }
};

// Recall@k of `found` (one result list per query, nearest first) against the
// first k columns of `truth`.
RecallCount recall_at_k(const NeighborTable& truth,
                        const std::vector<std::vector<quarvo::WideNeighbor>>& found, size_t k);

}  // namespace quarvo_tools::bench
