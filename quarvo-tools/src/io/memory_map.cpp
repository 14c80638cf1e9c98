/*
 * Maps whole files read-only and unmaps them when the owning object is destroyed or assigned over.
 * A null address means nothing is mapped, which covers default, moved-from and empty-file objects.
 * Moving passes on the same address, so pointers into the mapping stay valid.
 */
#include "io/memory_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "io/file_descriptor.h"

namespace quarvo_tools::io {

MemoryMap::MemoryMap(MemoryMap&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MemoryMap& MemoryMap::operator=(MemoryMap&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MemoryMap::~MemoryMap() {
    release();
}

void MemoryMap::release() {
    // Clearing both members makes a second release harmless.
    if (data_ != nullptr) {
        ::munmap(const_cast<std::byte*>(data_), static_cast<size_t>(size_));
        data_ = nullptr;
        size_ = 0;
    }
}

ToolsResult<MemoryMap> MemoryMap::open_readonly(const std::filesystem::path& path) {
    auto file = FileDescriptor::open_read(path);
    if (!file) return std::move(file).error();
    struct stat status {};
    if (::fstat(file->get(), &status) != 0) return ToolsError::io_errno(errno);
    if (status.st_size < 0) return ToolsError::io_errno(EOVERFLOW);
    const auto size = static_cast<uint64_t>(status.st_size);
    // mmap rejects a length of zero, so an empty file returns before the call.
    if (size == 0) return MemoryMap();
    if (size > SIZE_MAX) return ToolsError::io_errno(EOVERFLOW);
    void* address =
        ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, file->get(), 0);
    if (address == MAP_FAILED) return ToolsError::io_errno(errno);
    // The mapping outlives the descriptor, which closes on return.
    return MemoryMap(static_cast<const std::byte*>(address), size);
}

}  // namespace quarvo_tools::io
