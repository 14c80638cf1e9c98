#pragma once
// Memory-mapped headerless float32 vector files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/error.h"
#include "io/memory_map.h"

namespace quarvo_tools::io {

class RawF32Reader {
  public:
    // Maps `path` as vectors of `dimension` floats; `dimension` is required.
    static ToolsResult<RawF32Reader> open(const std::filesystem::path& path,
                                          std::optional<uint64_t> dimension);
    // Wraps a mapping holding `count` vectors of `dimension` floats; warns when
    // the mapping is not 4-byte aligned.
    static RawF32Reader from_mmap(MemoryMap map, uint64_t count, uint64_t dimension);

    uint64_t count() const { return count_; }
    uint64_t dimension() const { return dimension_; }
    const MemoryMap& mapping() const { return map_; }

    const float* data() const { return reinterpret_cast<const float*>(map_.data()); }
    std::span<const float> vectors() const {
        return {data(), static_cast<size_t>(count_ * dimension_)};
    }

  private:
    RawF32Reader() = default;

    MemoryMap map_;
    uint64_t count_ = 0;
    uint64_t dimension_ = 0;
};

}  // namespace quarvo_tools::io
