/*
 * Builds a table of exact neighbours by exhaustive search, and counts how many search results
 * appear among the first k columns of such a table; kNoNeighbor marks empty slots and is never
 * counted as a hit.
 */
#include "commands/bench_neighbors.h"

#include <algorithm>

namespace quarvo_tools::bench {

using VectorId = quarvo::WideId;

NeighborTable exact_neighbors(const quarvo::IndexSet& indexes, const float* queries, size_t count,
                              size_t k) {
    const auto found = indexes.search_exact_wide({queries, count * indexes.dimension()}, k);
    // Every query is compared with every row: all have the same number of
    // neighbours, k or one per row when there are fewer.
    const size_t cols = found.empty() ? std::min(k, indexes.searched_count()) : found[0].size();
    NeighborTable table{count, cols, std::vector<VectorId>(count * cols, kNoNeighbor)};
    for (size_t q = 0; q < found.size(); ++q) {
        for (size_t j = 0; j < found[q].size() && j < cols; ++j) {
            table.ids[q * cols + j] = found[q][j].id;
        }
    }
    return table;
}

RecallCount recall_at_k(const NeighborTable& truth,
                        const std::vector<std::vector<quarvo::WideNeighbor>>& found, size_t k) {
    RecallCount count;
    const size_t considered = std::min(k, truth.cols);
    for (size_t q = 0; q < found.size() && q < truth.rows; ++q) {
        const VectorId* reference = truth.row(q);
        const VectorId* reference_end = reference + considered;
        // Empty slots stay out of the denominator: with k = 10 and only 4 real ids in the row,
        // finding those 4 counts as 4 of 4, not 4 of 10.
        count.expected += static_cast<uint64_t>(
            std::count_if(reference, reference_end, [](VectorId id) { return id != kNoNeighbor; }));
        const size_t results = std::min(k, found[q].size());
        for (size_t j = 0; j < results; ++j) {
            const VectorId id = found[q][j].id;
            if (id != kNoNeighbor && std::find(reference, reference_end, id) != reference_end) {
                ++count.hits;
            }
        }
    }
    return count;
}

}  // namespace quarvo_tools::bench
