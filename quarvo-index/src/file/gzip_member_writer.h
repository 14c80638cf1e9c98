#pragma once
// Writing the index record as one gzip member: the record's pieces are encoded
// and deflated in parallel and written in order as one deflate stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/expected.h"
#include "file/record_codec.h"

namespace quarvo_index {

// Where the gzip member goes: write(p, n) returns false on failure, with the
// system's error number in error().
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual bool write(const void* p, size_t n) = 0;
    virtual int error() const = 0;
};

// A file being written. Every few megabytes written it asks the system to
// start writing them to the disk, so that the sync after the last byte waits
// for the tail only instead of the whole file.
class FileSink : public ByteSink {
  public:
    explicit FileSink(int fd) : fd_(fd) {}
    bool write(const void* p, size_t n) override;
    int error() const override { return error_; }

  private:
    static constexpr uint64_t kWritebackStep = uint64_t{4} << 20;
    void start_writeback();

    int fd_;
    int error_ = 0;
    uint64_t written_ = 0;
    uint64_t writeback_from_ = 0;
};

class MemorySink : public ByteSink {
  public:
    explicit MemorySink(std::vector<std::byte>& out) : out_(out) {}
    bool write(const void* p, size_t n) override;
    int error() const override { return 0; }

  private:
    std::vector<std::byte>& out_;
};

// The whole gzip member: fixed header, deflate stream at `level` (0 to 9),
// CRC-32 and length. The error text starts with "Serialization failed: ".
Expected<void> write_gzip_member(RecordSource& source, ByteSink& sink, int level);

}  // namespace quarvo_index
