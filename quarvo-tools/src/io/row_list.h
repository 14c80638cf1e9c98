#pragma once
// A shard built from a list of rows of a vector file (`build-index --rows`):
// the rows' global numbers, read from an NPY file of integers, and those rows
// gathered from the file, from its mapping or with plain reads.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/command_error.h"
#include "io/vector_buffer.h"

namespace quarvo_tools::io {

// The row numbers listed in `path` (an NPY vector of integers), ascending.
// A negative, repeated or out-of-range row (the file holds `file_rows`) is an
// error naming the list and the row.
Result<std::vector<uint64_t>, CommandError> read_row_list(const std::filesystem::path& path,
                                                          uint64_t file_rows);

// The listed rows of `rows` (row-major, `dimension` floats a row), in list order.
VectorBuffer gather_listed_rows(std::span<const float> rows, uint64_t dimension,
                                const std::vector<uint64_t>& listed);

// The listed rows read from `path`, whose row 0 starts `data_offset` bytes in,
// with one read per run of consecutive rows.
Result<VectorBuffer, CommandError> read_listed_rows(const std::filesystem::path& path,
                                                    uint64_t data_offset, uint64_t dimension,
                                                    const std::vector<uint64_t>& listed);

}  // namespace quarvo_tools::io
