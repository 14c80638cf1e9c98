#pragma once
// The read side of the index file: byte sources for the record (the file as
// stored, bytes in memory; the gzip member inflated is gzip_source.h) and a
// read-ahead that inflates on a thread of its own while the record is decoded.
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quarvo_index {

// A byte source: the file as stored, or inflated.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes; 0 at the end. Returns -1 with `error` set on failure.
    virtual ssize_t read_some(unsigned char* dst, size_t n, std::string& error) = 0;
};

class FileSource : public ByteSource {
  public:
    explicit FileSource(int fd) : fd_(fd) {}
    ssize_t read_some(unsigned char* dst, size_t n, std::string& error) override;
    // Whether the system failed a read (rather than the file ending).
    bool refused() const { return refused_; }

  private:
    int fd_;
    bool refused_ = false;
};

class MemorySource : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::byte> bytes) : rest_(bytes) {}
    ssize_t read_some(unsigned char* dst, size_t n, std::string&) override;

  private:
    std::span<const std::byte> rest_;
};

// Reads its source ahead on a thread of its own, so that inflating the file and
// rebuilding the index overlap.
class ReadAheadSource : public ByteSource {
  public:
    explicit ReadAheadSource(ByteSource& inner) : inner_(inner), worker_([this] { run(); }) {}
    ~ReadAheadSource() override;
    ssize_t read_some(unsigned char* dst, size_t n, std::string& error) override;

  private:
    static constexpr size_t kChunk = size_t{1} << 20;
    static constexpr size_t kAhead = 4;

    void run();

    ByteSource& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<unsigned char>> ready_;
    std::vector<std::vector<unsigned char>> spare_;
    std::vector<unsigned char> current_;
    size_t pos_ = 0;
    bool stop_ = false;
    bool finished_ = false;
    std::string failure_;
    std::thread worker_;
};

}  // namespace quarvo_index
