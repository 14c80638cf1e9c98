#pragma once
// Reading a whole vector file into an owned buffer with plain reads, as an
// alternative to memory-mapping it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "io/row_shard.h"
#include "io/vector_buffer.h"

namespace quarvo_tools::io {

// Reads `path` by its extension (npy; f32, bin, raw). For NPY files the dtype,
// the order and, when given, `dimension` are checked like the mapped path; raw
// files need `dimension` and must hold a whole number of vectors.
ToolsResult<VectorBuffer> read_vectors_direct(const std::filesystem::path& path,
                                              std::optional<uint64_t> dimension);

// Rows [first_row, first_row + rows.count()) of a file of `file_rows` rows.
struct RowSlice {
    VectorBuffer rows;
    uint64_t first_row = 0;
    uint64_t file_rows = 0;
};

// As read_vectors_direct, but reads only the rows of `shard`; the whole file
// is checked as for a full read.
ToolsResult<RowSlice> read_vector_rows_direct(const std::filesystem::path& path,
                                              std::optional<uint64_t> dimension, RowShard shard);

// (rows, cols) of a 2-D NPY shape tuple, its entries read as by
// npy_shape_numbers (the mapped reader's parser, with this reader's words).
ToolsResult<std::pair<uint64_t, uint64_t>> parse_npy_shape(std::string_view header);

}  // namespace quarvo_tools::io
