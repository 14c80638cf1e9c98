#pragma once
// Datasets of HDF5 files as ann-benchmarks ships them: `train` (the vectors to
// index), `test` (the queries), `neighbors` (the true neighbour ids of each
// query) and `distances`. A dataset is a 2-D array (a 1-D array of n values is
// n rows of one value); numbers of any type are converted on reading.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "io/integer_table.h"
#include "io/vector_buffer.h"

namespace quarvo_tools::io {

// The dataset `name` as float32 rows; `dimension`, when given, must equal its
// columns.
ToolsResult<VectorBuffer> read_hdf5_vectors(const std::filesystem::path& path,
                                            const std::string& name,
                                            std::optional<uint64_t> dimension);

// The integer dataset `name` as a table.
ToolsResult<IntegerTable> read_hdf5_integers(const std::filesystem::path& path,
                                             const std::string& name);

}  // namespace quarvo_tools::io
