#pragma once
// Reading a whole vector file into an owned buffer with plain reads, as an
// alternative to memory-mapping it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "error.h"
#include "io/vector_buffer.h"

namespace quarvo_tools::io {

// Reads `path` by its extension (npy; f32, bin, raw). For NPY files the dtype,
// the order and, when given, `dimension` are checked like the mapped path; raw
// files need `dimension` and must hold a whole number of vectors.
ToolsResult<VectorBuffer> read_vectors_direct(const std::filesystem::path& path,
                                              std::optional<uint64_t> dimension);

// (rows, cols) of a 2-D NPY shape tuple.
ToolsResult<std::pair<uint64_t, uint64_t>> parse_npy_shape(std::string_view header);

}  // namespace quarvo_tools::io
