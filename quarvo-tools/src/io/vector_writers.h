#pragma once
// Writing N × D float32 rows as an NPY file (version 1, shape (N, D)), a
// TEXMEX .fvecs file or a big-ann-benchmarks .fbin file.
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace quarvo_tools::io {

enum class RowFileFormat { Npy, Fvecs, Fbin };

// Creates (or truncates) `path` and writes the rows; `rows` holds count ×
// dimension floats. An .fbin file cannot hold more than 2^32 - 1 rows or
// dimensions, an .fvecs file no dimension above 2^31 - 1: those are
// InvalidArgument errors, before the file is created.
ToolsResult<void> write_row_file(const std::filesystem::path& path, RowFileFormat format,
                                 std::span<const float> rows, uint64_t count, uint64_t dimension);

// The NPY preamble and header of a little-endian float32 array of shape
// (count, dimension), padded so that the data starts at a multiple of 64.
std::string npy_float32_header(uint64_t count, uint64_t dimension);

}  // namespace quarvo_tools::io
