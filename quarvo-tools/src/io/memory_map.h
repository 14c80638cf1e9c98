#pragma once
// A read-only memory map of a whole file, released when destroyed.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace quarvo_tools::io {

class MemoryMap {
  public:
    MemoryMap() = default;
    MemoryMap(MemoryMap&& other) noexcept;
    MemoryMap& operator=(MemoryMap&& other) noexcept;
    MemoryMap(const MemoryMap&) = delete;
    MemoryMap& operator=(const MemoryMap&) = delete;
    ~MemoryMap();

    // Opens `path`, maps the whole file read-only and shared and closes the
    // file handle. A zero-length file gives an empty map without mapping.
    // Open, status and map failures are `Io` errors.
    static ToolsResult<MemoryMap> open_readonly(const std::filesystem::path& path);

    const std::byte* data() const { return data_; }
    uint64_t size() const { return size_; }

  private:
    MemoryMap(const std::byte* data, uint64_t size) : data_(data), size_(size) {}
    void release();

    const std::byte* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace quarvo_tools::io
