#pragma once
// Writing the index record as one gzip member: the record's pieces are encoded
// and deflated in parallel and written in order as one deflate stream.
#include <cstddef>
#include <vector>

#include "expected.h"
#include "record_codec.h"

namespace quarvo_index {

// Where the gzip member goes: write(p, n) returns false on failure, with the
// system's error number in error().
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual bool write(const void* p, size_t n) = 0;
    virtual int error() const = 0;
};

class FileSink : public ByteSink {
  public:
    explicit FileSink(int fd) : fd_(fd) {}
    bool write(const void* p, size_t n) override;
    int error() const override { return error_; }

  private:
    int fd_;
    int error_ = 0;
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
