#pragma once
// big-ann-benchmarks vector files (.fbin, .u8bin, .i8bin): a little-endian
// uint32 row count and uint32 dimension, then count × dimension values
// (float32, uint8 or int8), nothing else. An .fbin file is memory-mapped and
// read in place from byte 8; uint8 and int8 rows are widened to float32.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "io/memory_map.h"
#include "io/vector_buffer.h"

namespace quarvo_tools::io {

enum class BinValue { Float32, UInt8, Int8 };

// What the 8-byte header says, checked against the file's size: the values
// must fill the file exactly. `dimension`, when given, must equal the header's.
struct BinLayout {
    uint64_t count = 0;
    uint64_t dimension = 0;
};
ToolsResult<BinLayout> check_bin_layout(const unsigned char header[8], uint64_t file_size,
                                        BinValue value, std::optional<uint64_t> dimension);

class FbinReader {
  public:
    static ToolsResult<FbinReader> open(const std::filesystem::path& path,
                                        std::optional<uint64_t> dimension);

    static constexpr uint64_t kDataOffset = 8;
    uint64_t count() const { return layout_.count; }
    uint64_t dimension() const { return layout_.dimension; }
    // The mapping is page-aligned, so the rows at byte 8 are float-aligned.
    const float* data() const { return reinterpret_cast<const float*>(map_.data() + kDataOffset); }

  private:
    FbinReader(MemoryMap map, BinLayout layout) : map_(std::move(map)), layout_(layout) {}

    MemoryMap map_;
    BinLayout layout_;
};

// The whole file read with plain reads into float32 rows.
ToolsResult<VectorBuffer> read_bin_vectors(const std::filesystem::path& path, BinValue value,
                                           std::optional<uint64_t> dimension);

}  // namespace quarvo_tools::io
