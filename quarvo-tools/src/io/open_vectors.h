#pragma once
// Opening a vector file as a read-only, row-major view of N × D floats.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>

#include "error.h"
#include "io/npy.h"
#include "io/raw.h"
#include "io/vector_format.h"

namespace quarvo_tools::io {

// One of the two memory-mapped readers. The view lives as long as the source.
class VectorSource {
  public:
    explicit VectorSource(NpyReader reader) : reader_(std::move(reader)) {}
    explicit VectorSource(RawF32Reader reader) : reader_(std::move(reader)) {}

    uint64_t count() const;
    uint64_t dimension() const;
    const float* data() const;
    // All N × D floats, row-major.
    std::span<const float> vectors() const {
        return {data(), static_cast<size_t>(count() * dimension())};
    }
    // Row i (i < count()).
    std::span<const float> row(uint64_t i) const {
        return vectors().subspan(static_cast<size_t>(i * dimension()),
                                 static_cast<size_t>(dimension()));
    }
    // The bytes of the vector data (N × D × 4), for a prefault pass.
    const std::byte* data_bytes() const { return reinterpret_cast<const std::byte*>(data()); }
    uint64_t data_size() const { return count() * dimension() * 4; }

    const NpyReader* npy() const { return std::get_if<NpyReader>(&reader_); }
    const RawF32Reader* raw() const { return std::get_if<RawF32Reader>(&reader_); }

  private:
    std::variant<NpyReader, RawF32Reader> reader_;
};

// Opens `path` in `format` (by extension when none is given); `dimension` is
// required for raw files and checked against the columns of NPY files.
ToolsResult<VectorSource> open_vectors(const std::filesystem::path& path,
                                       std::optional<VectorFormat> format,
                                       std::optional<uint64_t> dimension);

}  // namespace quarvo_tools::io
