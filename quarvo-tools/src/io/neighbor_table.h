#pragma once
// Reference neighbours: a table of neighbour ids per query, as the bench
// command's ground truth files hold them (NPY, .ivecs or HDF5).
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

}  // namespace quarvo_tools::bench
