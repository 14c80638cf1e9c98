#pragma once
// Memory-mapped NPY vector files: float32, C order, 1-D or 2-D, versions 1-3.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "io/memory_map.h"

namespace quarvo_tools::io {

class NpyReader {
  public:
    // Maps `path` and validates the header; `dimension`, when given, must equal
    // the column count.
    static ToolsResult<NpyReader> open(const std::filesystem::path& path,
                                       std::optional<uint64_t> dimension);
    // Validates an already mapped file.
    static ToolsResult<NpyReader> from_mmap(MemoryMap map, std::optional<uint64_t> dimension);

    // (rows, cols) from the `shape` tuple, whose end is the first ')' after the
    // key; a 1-D shape (n,) gives (n, 1). Entries are read as by
    // npy_shape_numbers: any that is not a non-negative integer is refused.
    static ToolsResult<std::pair<uint64_t, uint64_t>> extract_shape(std::string_view header);

    uint64_t rows() const { return rows_; }
    uint64_t cols() const { return cols_; }
    uint64_t data_offset() const { return data_offset_; }
    const MemoryMap& mapping() const { return map_; }

    // rows × cols floats, row-major. Points into the mapping unless the data
    // offset is not a multiple of 4, in which case the data was copied once into
    // an aligned buffer.
    const float* data() const { return data_; }
    std::span<const float> vectors() const { return {data_, static_cast<size_t>(rows_ * cols_)}; }

  private:
    NpyReader() = default;

    MemoryMap map_;
    std::unique_ptr<float[]> aligned_copy_;
    const float* data_ = nullptr;
    uint64_t rows_ = 0;
    uint64_t cols_ = 0;
    uint64_t data_offset_ = 0;
};

// rows × cols × 4 when it fits 64 bits.
std::optional<uint64_t> checked_f32_bytes(uint64_t rows, uint64_t cols);

}  // namespace quarvo_tools::io
