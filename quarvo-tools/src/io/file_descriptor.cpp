/*
 * Wraps a POSIX file descriptor and turns partial or interrupted transfers into whole ones. A
 * descriptor comes from open_read or create and is replaced by -1 once moved away or closed, so
 * that it is closed once. Failures come back as an error number or an unexpected end of file.
 * read_exact, seek and write_all share the file position, so their order matters.
 */
#include "io/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quarvo_tools::io {

namespace {
// Linux transfers at most 0x7ffff000 bytes per call; stay well inside it.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;
}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        // Without the self-assignment test this would close the very file about to be kept.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

ToolsResult<FileDescriptor> FileDescriptor::open_read(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ToolsError::io_errno(errno);
    return FileDescriptor(fd);
}

ToolsResult<FileDescriptor> FileDescriptor::create(const std::filesystem::path& path) {
    int fd;
    do {
        // An existing file is emptied at once, and the umask narrows the 0666 mode of a new one.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ToolsError::io_errno(errno);
    return FileDescriptor(fd);
}

ToolsResult<uint64_t> FileDescriptor::size() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return ToolsError::io_errno(errno);
    if (status.st_size < 0) return ToolsError::io_errno(EOVERFLOW);
    return static_cast<uint64_t>(status.st_size);
}

namespace {
// Fills `length` bytes by calls of read_some(buffer, bytes, bytes read so far).
template <typename ReadSome>
ToolsResult<void> fill(void* buffer, uint64_t length, ReadSome&& read_some) {
    // A length of 0 succeeds without a call. After a failure the buffer may be partly filled.
    auto* out = static_cast<char*>(buffer);
    for (uint64_t done = 0; done < length;) {
        const ssize_t got =
            read_some(out + done, static_cast<size_t>(std::min(length - done, kMaxTransfer)), done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return ToolsError::io_errno(errno);
        }
        if (got == 0) return ToolsError::io(OsError::unexpected_eof());
        done += static_cast<uint64_t>(got);
    }
    return {};
}
}  // namespace

ToolsResult<void> FileDescriptor::read_exact(void* buffer, uint64_t length) {
    return fill(buffer, length,
                [&](char* out, size_t bytes, uint64_t) { return ::read(fd_, out, bytes); });
}

ToolsResult<void> FileDescriptor::read_exact_at(uint64_t offset, void* buffer,
                                                uint64_t length) const {
    // Tested in two steps because offset + length could wrap; the subtraction cannot once offset
    // has passed. pread then leaves the file position alone.
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        length > static_cast<uint64_t>(INT64_MAX) - offset) {
        return ToolsError::io_errno(EINVAL);
    }
    return fill(buffer, length, [&](char* out, size_t bytes, uint64_t done) {
        return ::pread(fd_, out, bytes, static_cast<off_t>(offset + done));
    });
}

ToolsResult<void> FileDescriptor::seek(uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return ToolsError::io_errno(EINVAL);
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return ToolsError::io_errno(errno);
    return {};
}

ToolsResult<void> FileDescriptor::write_all(const void* data, uint64_t length) {
    const auto* in = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t put = ::write(fd_, in, static_cast<size_t>(std::min(length, kMaxTransfer)));
        if (put < 0) {
            if (errno == EINTR) continue;
            return ToolsError::io_errno(errno);
        }
        // Without this, repeated zero-byte results would keep the loop spinning.
        if (put == 0) return ToolsError::io_errno(EIO);
        in += put;
        length -= static_cast<uint64_t>(put);
    }
    return {};
}

ToolsResult<void> FileDescriptor::close() {
    // Cleared before the call so that neither the destructor nor a second close() touches the
    // number again, even on failure. EINTR counts as success, as Linux has released the descriptor
    // by then. Unlike the destructor, this reports a failed close.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return ToolsError::io_errno(errno);
    return {};
}

}  // namespace quarvo_tools::io
