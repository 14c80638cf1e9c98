#pragma once
// TEXMEX vector files (.fvecs, .bvecs, .ivecs): row after row, each a
// little-endian int32 dimension followed by that many values (float32, uint8
// or int32). Every row must state the same dimension. Rows are read with plain
// reads, a few megabytes at a time, and their values copied out without the
// row headers.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "io/integer_table.h"
#include "io/vector_buffer.h"

namespace quarvo_tools::io {

enum class VecsValue { Float32, UInt8, Int32 };

// An .fvecs or .bvecs file as float32 rows (bvecs values are widened).
// `dimension`, when given, must equal the rows' dimension; an empty file holds
// 0 rows of that dimension and needs it.
ToolsResult<VectorBuffer> read_vecs_vectors(const std::filesystem::path& path, VecsValue value,
                                            std::optional<uint64_t> dimension);

// An .ivecs file as a table of its int32 values, one row per file row.
ToolsResult<IntegerTable> read_ivecs(const std::filesystem::path& path);

}  // namespace quarvo_tools::io
