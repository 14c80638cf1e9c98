#pragma once
// Opening a vector file as a read-only, row-major view of N × D floats.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/error.h"
#include "io/bigann.h"
#include "io/npy.h"
#include "io/raw.h"
#include "io/vector_buffer.h"
#include "io/vector_format.h"

namespace quarvo_tools::io {

// A memory-mapped reader, or the rows of a data-set file converted into an
// owned buffer. The view lives as long as the source.
class VectorSource {
  public:
    explicit VectorSource(NpyReader reader) : reader_(std::move(reader)) {}
    explicit VectorSource(RawF32Reader reader) : reader_(std::move(reader)) {}
    explicit VectorSource(FbinReader reader) : reader_(std::move(reader)) {}
    explicit VectorSource(VectorBuffer rows) : reader_(std::move(rows)) {}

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

    // Whether the rows are read in place from the file's mapping (their pages
    // read back from the file once released), not from memory of their own.
    bool rows_in_file_mapping() const;
    // Where row 0 starts in the file when the rows lie there as contiguous
    // float32 values; none for converted rows.
    std::optional<uint64_t> file_data_offset() const;
    // The converted rows, moved out (none for a mapped reader).
    std::optional<VectorBuffer> take_owned_rows();

  private:
    std::variant<NpyReader, RawF32Reader, FbinReader, VectorBuffer> reader_;
};

// Which dataset of an HDF5 file holds the vectors: `name` when the user named
// one, else `default_name`. Naming one for a file of another format is an
// error.
struct DatasetChoice {
    std::optional<std::string> name;
    std::string default_name = "train";
};

// Opens `path` in `format` (by extension when none is given); `dimension` is
// required for raw files and checked against the columns of the others.
ToolsResult<VectorSource> open_vectors(const std::filesystem::path& path,
                                       std::optional<VectorFormat> format,
                                       std::optional<uint64_t> dimension,
                                       const DatasetChoice& dataset = {});

// The rows of a data-set format (VectorFormat::is_data_set_vectors) read into
// an owned buffer with plain reads, without a memory map.
ToolsResult<VectorBuffer> read_data_set_vectors(const std::filesystem::path& path,
                                                VectorFormat format,
                                                std::optional<uint64_t> dimension,
                                                const DatasetChoice& dataset = {});

}  // namespace quarvo_tools::io
