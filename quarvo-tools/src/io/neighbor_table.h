#pragma once
// Reference neighbours for the bench command: a table of neighbour ids per
// query, read from an NPY file or computed by exhaustive search, and the
// recall of a set of search results against it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarvo/index_set.h"

namespace quarvo_tools::bench {

// An id slot of the table that holds no neighbour (a negative entry in a file,
// or a query with fewer stored vectors than columns). It is the id 2^128 - 1,
// which an index may hold in principle but no file of ids can name.
inline constexpr quarvo::WideId kNoNeighbor{~uint64_t{0}, ~uint64_t{0}};

// Ids as wide as an index holds them: a file's are 64-bit, an exhaustive
// search's those of the indexes.
struct NeighborTable {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<quarvo::WideId> ids;  // rows × cols, nearest first

    const quarvo::WideId* row(size_t r) const { return ids.data() + r * cols; }
};

// Reads an NPY file of integer ids (little-endian int32, uint32, int64 or
// uint64; C order; shape (rows, cols) or (rows,)). Negative values are empty
// slots. The error's reason() says what is wrong with the file.
ToolsResult<NeighborTable> read_neighbor_table_npy(const std::filesystem::path& path);
// The ground truth of bench -g by the file's extension: an .ivecs file, the
// integer dataset `dataset` (default "neighbors") of an .hdf5/.h5 file, or
// else an NPY file as read_neighbor_table_npy reads it. Naming a dataset for
// a file that is not HDF5 is an error.
ToolsResult<NeighborTable> read_neighbor_table(const std::filesystem::path& path,
                                               const std::optional<std::string>& dataset);
// What a failed read_neighbor_table_npy found: the system's error, or what is
// wrong with the file.
std::string reason(const ToolsError& error);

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
