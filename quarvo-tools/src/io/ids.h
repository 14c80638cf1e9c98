#pragma once
// Raw ID files: headerless little-endian unsigned 64-bit IDs, one per vector.
#include <bit>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"
#include "io/memory_map.h"

namespace quarvo_tools::io {

static_assert(std::endian::native == std::endian::little,
              "ID and vector files are read in place as little-endian values");

class IdFile {
  public:
    explicit IdFile(MemoryMap map) : map_(std::move(map)) {}

    // floor(file length / 8); trailing bytes are ignored.
    uint64_t count() const { return map_.size() / 8; }
    // The IDs in file order (the mapping is page-aligned, so 8-byte aligned).
    std::span<const uint64_t> ids() const {
        return {reinterpret_cast<const uint64_t*>(map_.data()), static_cast<size_t>(count())};
    }
    uint64_t operator[](uint64_t i) const { return ids()[static_cast<size_t>(i)]; }

  private:
    MemoryMap map_;
};

// Maps the whole ID file read-only; failures are `Io` errors.
ToolsResult<IdFile> open_ids(const std::filesystem::path& path);

}  // namespace quarvo_tools::io
