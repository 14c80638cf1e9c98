#pragma once
// An owned POSIX file descriptor with the few operations the readers and the
// convert command need; closed when destroyed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "base/error.h"

namespace quarvo_tools::io {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    static ToolsResult<FileDescriptor> open_read(const std::filesystem::path& path);
    // Creates or truncates `path` for writing, permission bits 0666 before umask.
    static ToolsResult<FileDescriptor> create(const std::filesystem::path& path);

    int get() const { return fd_; }

    // The file's length in bytes.
    ToolsResult<uint64_t> size() const;
    // Fills `length` bytes with as few reads as the system allows; meeting the
    // end of the file first is an `Io` error (unexpected end of file).
    ToolsResult<void> read_exact(void* buffer, uint64_t length);
    // The same from `offset` on, leaving the file position where it was (so
    // several threads may read at once).
    ToolsResult<void> read_exact_at(uint64_t offset, void* buffer, uint64_t length) const;
    ToolsResult<void> seek(uint64_t offset);
    // Writes all `length` bytes, retrying interrupted and partial writes.
    ToolsResult<void> write_all(const void* data, uint64_t length);
    // Closes the descriptor, reporting a failure of the close itself.
    ToolsResult<void> close();

  private:
    int fd_ = -1;
};

}  // namespace quarvo_tools::io
