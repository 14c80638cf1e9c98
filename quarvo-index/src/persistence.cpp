// The index file: the binary record, written through a parallel gzip
// compressor (blocks deflated independently by libdeflate and joined into one
// deflate stream), and read back through zlib.
#include "persistence.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <signal.h>
#include <sys/stat.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "deflate_join.h"
#include "graph_internals.h"
#include "index_loader.h"

namespace quarvo_index {
namespace {

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// ---------------------------------------------------------------- encoding

class RecordBuffer {
  public:
    std::vector<unsigned char> bytes;
    void u8(uint8_t v) { bytes.push_back(v); }
    void u32(uint32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void u128(VectorId v) { raw(&v, 16); }
    void f32(float v) { raw(&v, 4); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void raw(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
};
static_assert(std::endian::native == std::endian::little, "the record is little-endian");

void encode_header(RecordBuffer& out, const HnswConfig& c, uint64_t node_count) {
    out.u32(kIndexFormatVersion);
    out.u64(c.max_connections);
    out.u64(c.max_connections_layer0);
    out.f32(c.level_multiplier);
    out.u64(c.ef_construction);
    out.u64(c.ef_search);
    out.u32(static_cast<uint32_t>(c.metric));
    if (c.quantization) {
        out.u8(1);
        out.u32(static_cast<uint32_t>(*c.quantization));
    } else {
        out.u8(0);
    }
    const RngOptimizationConfig& r = c.rng_optimization;
    for (bool b : {r.reserved_flag_1, r.reserved_flag_2, r.reserved_flag_3, r.normalize_for_cosine,
                   r.reserved_flag_5, r.reserved_flag_6, r.pq_enabled}) {
        out.boolean(b);
    }
    out.u64(r.pq_segments);
    out.u64(r.pq_bits);
    out.u64(r.pq_training_vectors);
    out.u64(node_count);
}

void encode_node(RecordBuffer& out, const NodeSnapshot& node) {
    out.u128(node.id);
    out.u64(node.vector.size());
    out.raw(node.vector.data(), node.vector.size() * sizeof(float));
    out.u64(node.layers.size());
    for (const auto& layer : node.layers) {
        out.u64(layer.size());
        out.raw(layer.data(), layer.size() * sizeof(VectorId));
    }
    out.u64(node.level);
}

// Nodes [begin, end) of the save order; the first piece also carries the
// record's head, the last its tail.
struct RecordPiece {
    size_t begin = 0;
    size_t end = 0;
    bool first = false;
    bool last = false;
};

// Cuts the record into pieces of whole nodes that are encoded independently
// (in parallel when saving), so that it never exists whole in memory.
class RecordSource {
  public:
    explicit RecordSource(const HnswIndex& index) : index_(index) {
        index_.for_each_node([&](VectorId, Slot slot) { slots_.push_back(slot); });
        std::optional<VectorId> entry = index_.entry_point();
        uint64_t top = index_.max_layer();
        auto now = std::chrono::system_clock::now().time_since_epoch();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        if (ns < 0) {
            failure_ = "SystemTime must be later than UNIX_EPOCH";
        }
        encode_header(head_, index_.config(), slots_.size());
        if (entry) {
            tail_.u8(1);
            tail_.u128(*entry);
        } else {
            tail_.u8(0);
        }
        tail_.u64(top);
        tail_.u64(index_.dimension());
        tail_.u64(static_cast<uint64_t>(ns / 1000000000));
        tail_.u32(static_cast<uint32_t>(ns % 1000000000));
    }
    const std::string& failure() const { return failure_; }

    // The next piece, of about `target` bytes judged by a node with a full
    // layer-0 list; call while !done().
    RecordPiece next_piece(size_t target) {
        const HnswConfig& c = index_.config();
        const uint64_t node_bytes =
            48 + 4 * index_.dimension() + 16 * std::max<uint64_t>(c.max_connections_layer0, 1);
        const size_t nodes = static_cast<size_t>(std::max<uint64_t>(1, target / node_bytes));
        RecordPiece piece;
        piece.first = position_ == 0 && !started_;
        piece.begin = position_;
        piece.end = std::min(slots_.size(), position_ + nodes);
        piece.last = piece.end == slots_.size();
        position_ = piece.end;
        started_ = true;
        return piece;
    }
    bool done() const { return started_ && position_ == slots_.size(); }

    // Encodes a piece; safe to call from several threads at once.
    void encode(const RecordPiece& piece, RecordBuffer& out) const {
        out.bytes.clear();
        if (piece.first) out.raw(head_.bytes.data(), head_.bytes.size());
        for (size_t i = piece.begin; i < piece.end; ++i) {
            encode_node(out, index_.snapshot_node(slots_[i]));
        }
        if (piece.last) out.raw(tail_.bytes.data(), tail_.bytes.size());
    }

  private:
    const HnswIndex& index_;
    std::vector<Slot> slots_;
    size_t position_ = 0;
    bool started_ = false;
    RecordBuffer head_, tail_;
    std::string failure_;
};

// ---------------------------------------------------------------- writing

// The writers of the gzip member: write(p, n) returns false on failure, with
// the system's error number in error().
class FileWriter {
  public:
    explicit FileWriter(int fd) : fd_(fd) {}
    bool write(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        while (n > 0) {
            ssize_t w = ::write(fd_, b, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return false;
            }
            b += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    int error() const { return error_; }

  private:
    int fd_;
    int error_ = 0;
};

class MemoryWriter {
  public:
    explicit MemoryWriter(std::vector<std::byte>& out) : out_(out) {}
    bool write(const void* p, size_t n) {
        const auto* b = static_cast<const std::byte*>(p);
        out_.insert(out_.end(), b, b + n);
        return true;
    }
    int error() const { return 0; }

  private:
    std::vector<std::byte>& out_;
};

struct Block {
    RecordPiece piece;
    std::vector<unsigned char> compressed;
    uint32_t crc = 0;   // CRC-32 of the block's record bytes
    size_t length = 0;  // record bytes in the block
    bool last = false;
    bool failed = false;
};

// About this many record bytes per block.
constexpr size_t kBlockBytes = size_t{1} << 20;

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// Deflates one block's record bytes on its own; every block but the last is
// left open (non-final, ending on a byte boundary) so that the next one
// continues it. libdeflate at a level writes files no larger than zlib at the
// same level, several times faster.
void deflate_block(Block& b, const std::vector<unsigned char>& data,
                   libdeflate_compressor* compressor) {
    b.crc = libdeflate_crc32(0, data.data(), data.size());
    b.length = data.size();
    if (compressor == nullptr) {
        b.failed = true;
        return;
    }
    b.compressed.resize(libdeflate_deflate_compress_bound(compressor, data.size()));
    const size_t size = libdeflate_deflate_compress(compressor, data.data(), data.size(),
                                                    b.compressed.data(), b.compressed.size());
    b.compressed.resize(size);
    b.failed = size == 0 || (!b.last && !make_deflate_stream_continuable(b.compressed));
}

template <typename Writer>
std::string write_error(const Writer& writer) {
    return "Serialization failed: " + os_error_text(writer.error());
}

// The gzip member's deflate stream: blocks of the record taken in order,
// deflated in parallel and written in order. Adds the record's CRC-32 and
// length to `crc` and `length`.
template <typename Writer>
Expected<void> write_deflate_stream(RecordSource& source, Writer& writer, int level, uint32_t& crc,
                                    uint64_t& length) {
    bool failed = false;
    tbb::enumerable_thread_specific<Compressor> compressors(
        [level] { return Compressor(libdeflate_alloc_compressor(level)); });
    tbb::enumerable_thread_specific<RecordBuffer> encoded;
    const size_t tokens = 2 * std::max<size_t>(1, std::thread::hardware_concurrency());
    tbb::parallel_pipeline(
        tokens, tbb::make_filter<void, std::shared_ptr<Block>>(
                    tbb::filter_mode::serial_in_order,
                    [&](tbb::flow_control& fc) -> std::shared_ptr<Block> {
                        if (source.done()) {
                            fc.stop();
                            return nullptr;
                        }
                        auto block = std::make_shared<Block>();
                        block->piece = source.next_piece(kBlockBytes);
                        block->last = block->piece.last;
                        return block;
                    }) &
                    tbb::make_filter<std::shared_ptr<Block>, std::shared_ptr<Block>>(
                        tbb::filter_mode::parallel,
                        [&](std::shared_ptr<Block> block) {
                            RecordBuffer& record = encoded.local();
                            source.encode(block->piece, record);
                            deflate_block(*block, record.bytes, compressors.local().get());
                            return block;
                        }) &
                    tbb::make_filter<std::shared_ptr<Block>, void>(
                        tbb::filter_mode::serial_in_order, [&](std::shared_ptr<Block> block) {
                            if (failed) return;
                            if (block->failed) {
                                failed = true;
                                return;
                            }
                            crc = static_cast<uint32_t>(crc32_combine(
                                crc, block->crc, static_cast<z_off_t>(block->length)));
                            length += block->length;
                            if (!writer.write(block->compressed.data(), block->compressed.size())) {
                                failed = true;
                            }
                        }));
    if (!failed) return {};
    if (writer.error() != 0) return Expected<void>::failure(write_error(writer));
    return Expected<void>::failure("Serialization failed: compression failed");
}

// The whole gzip member: fixed header, deflate stream, CRC-32 and length.
template <typename Writer>
Expected<void> write_gzip_member(RecordSource& source, Writer& writer, int level) {
    static const unsigned char header[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
    if (!writer.write(header, sizeof header)) return Expected<void>::failure(write_error(writer));
    uint32_t crc = 0;
    uint64_t length = 0;
    if (auto written = write_deflate_stream(source, writer, level, crc, length); !written) {
        return written;
    }
    unsigned char trailer[8];
    const auto length32 = static_cast<uint32_t>(length);
    std::memcpy(trailer, &crc, 4);
    std::memcpy(trailer + 4, &length32, 4);
    if (!writer.write(trailer, sizeof trailer)) return Expected<void>::failure(write_error(writer));
    return {};
}

// The file being written is named after the destination and the writing
// process: ".NAME.tmp-PID-RANDOM" in the destination's directory.
std::string temporary_prefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".tmp-";
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
    const std::filesystem::path dir = path.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

std::filesystem::path temporary_path_beside(const std::filesystem::path& path) {
    std::random_device entropy;
    return directory_of(path) /
           (temporary_prefix(path) + std::to_string(::getpid()) + "-" + std::to_string(entropy()));
}

// The writing process named in a temporary file's name, or 0 for other names.
pid_t writer_of(const std::string& name, const std::string& prefix) {
    if (name.rfind(prefix, 0) != 0) return 0;
    const size_t start = prefix.size();
    const size_t dash = name.find('-', start);
    if (dash == std::string::npos || dash == start || dash - start > 9) return 0;
    long pid = 0;
    for (size_t i = start; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return static_cast<pid_t>(pid);
}

// Removes the temporary files that saves to `path` by processes no longer
// running left behind (a save killed mid-write). Files of running processes,
// this one included, may be saves in progress and stay.
void remove_leftovers_of_dead_writers(const std::filesystem::path& path) {
    const std::filesystem::path dir = directory_of(path);
    const std::string prefix = temporary_prefix(path);
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        const pid_t pid = writer_of(name, prefix);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlinkat(::dirfd(listing), name.c_str(), 0);
    }
    ::closedir(listing);
}

// Makes a rename in the directory durable. Best effort: the file is in place
// whether or not the file system supports syncing its directory.
void sync_directory_of(const std::filesystem::path& path) {
    const int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::vector<unsigned char> encode_index_record(const HnswIndex& index) {
    RecordSource source(index);
    std::vector<unsigned char> out;
    RecordBuffer encoded;
    while (!source.done()) {
        source.encode(source.next_piece(kBlockBytes), encoded);
        out.insert(out.end(), encoded.bytes.begin(), encoded.bytes.end());
    }
    return out;
}

Expected<void> save_index(const HnswIndex& index, const std::filesystem::path& path,
                          int compression_level) {
    using Result = Expected<void>;
    if (compression_level < kMinCompressionLevel || compression_level > kMaxCompressionLevel) {
        return Result::failure("Invalid compression level: " + std::to_string(compression_level) +
                               " (expected 0 to 9)");
    }
    RecordSource source(index);
    if (!source.failure().empty())
        return Result::failure("Serialization failed: " + source.failure());

    // Written beside the destination and renamed into place once complete.
    remove_leftovers_of_dead_writers(path);
    const std::filesystem::path temp = temporary_path_beside(path);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Result::failure("Failed to create file: " + os_error_text(errno));
    FileWriter writer(fd);
    Result saved = write_gzip_member(source, writer, compression_level);
    if (saved && ::fsync(fd) != 0 && errno != EINVAL) {
        saved = Result::failure("Serialization failed: " + os_error_text(errno));
    }
    if (::close(fd) != 0 && saved) {
        saved = Result::failure("Serialization failed: " + os_error_text(errno));
    }
    if (saved && ::rename(temp.c_str(), path.c_str()) != 0) {
        saved = Result::failure("Failed to create file: " + os_error_text(errno));
    }
    if (!saved) {
        ::unlink(temp.c_str());
        return saved;
    }
    sync_directory_of(path);
    return saved;
}

Expected<std::vector<std::byte>> save_index_to_memory(const HnswIndex& index) {
    using Result = Expected<std::vector<std::byte>>;
    RecordSource source(index);
    if (!source.failure().empty())
        return Result::failure("Serialization failed: " + source.failure());
    std::vector<std::byte> bytes;
    MemoryWriter writer(bytes);
    if (auto written = write_gzip_member(source, writer, kDefaultCompressionLevel); !written) {
        return Result::failure(written.error());
    }
    return bytes;
}

// ---------------------------------------------------------------- reading

namespace {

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
    ssize_t read_some(unsigned char* dst, size_t n, std::string& error) override {
        for (;;) {
            ssize_t r = ::read(fd_, dst, n);
            if (r >= 0) return r;
            if (errno == EINTR) continue;
            error = os_error_text(errno);
            refused_ = true;
            return -1;
        }
    }
    // Whether the system failed a read (rather than the file ending).
    bool refused() const { return refused_; }

  private:
    int fd_;
    bool refused_ = false;
};

class MemorySource : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::byte> bytes) : rest_(bytes) {}
    ssize_t read_some(unsigned char* dst, size_t n, std::string&) override {
        const size_t take = std::min(n, rest_.size());
        if (take == 0) return 0;  // an empty span may hold no pointer
        std::memcpy(dst, rest_.data(), take);
        rest_ = rest_.subspan(take);
        return static_cast<ssize_t>(take);
    }

  private:
    std::span<const std::byte> rest_;
};

// Inflates the gzip member that another source holds.
class GzipSource : public ByteSource {
  public:
    explicit GzipSource(ByteSource& raw) : raw_(raw), input_(size_t{1} << 18) {
        z_.next_in = input_.data();
        z_.avail_in = 0;
        ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
    }
    ~GzipSource() override { inflateEnd(&z_); }
    ssize_t read_some(unsigned char* dst, size_t n, std::string& error) override {
        if (!ok_) {
            error = "failed to initialise the decompressor";
            return -1;
        }
        if (!failure_.empty()) {
            error = failure_;
            return -1;
        }
        if (ended_ || n == 0) return 0;
        z_.next_out = dst;
        z_.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT_MAX));
        while (z_.avail_out == static_cast<uInt>(std::min<size_t>(n, UINT_MAX))) {
            if (z_.avail_in == 0) {
                ssize_t r = raw_.read_some(input_.data(), input_.size(), error);
                if (r < 0) return -1;
                if (r == 0) {
                    if (!started_) return 0;
                    error = "unexpected end of file";
                    return -1;
                }
                z_.next_in = input_.data();
                z_.avail_in = static_cast<uInt>(r);
            }
            started_ = true;
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                // The bytes inflated before the failure (for a damaged trailer:
                // the end of the record) come first; the failure with the next read.
                failure_ = z_.msg != nullptr ? z_.msg : "corrupt deflate stream";
                break;
            }
        }
        const size_t produced = std::min<size_t>(n, UINT_MAX) - z_.avail_out;
        if (produced == 0 && !failure_.empty()) {
            error = failure_;
            return -1;
        }
        return static_cast<ssize_t>(produced);
    }

  private:
    ByteSource& raw_;
    std::vector<unsigned char> input_;
    z_stream z_{};
    bool ok_ = false;
    bool started_ = false;
    bool ended_ = false;
    std::string failure_;
};

struct DecodeError {
    std::string text;
};

// A compressed file whose record decoded completely but whose gzip trailer is
// missing, cut short or does not match the record.
struct TrailerError {
    std::string text;
};

// Decodes record values from a source through a buffer.
// Reads its source ahead on a thread of its own, so that inflating the file and
// rebuilding the index overlap.
class ReadAheadSource : public ByteSource {
  public:
    explicit ReadAheadSource(ByteSource& inner) : inner_(inner), worker_([this] { run(); }) {}
    ~ReadAheadSource() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    ssize_t read_some(unsigned char* dst, size_t n, std::string& error) override {
        while (pos_ == current_.size()) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!current_.empty()) {
                spare_.push_back(std::move(current_));
                changed_.notify_all();
            }
            current_.clear();
            pos_ = 0;
            changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
            if (!ready_.empty()) {
                current_ = std::move(ready_.front());
                ready_.pop_front();
                changed_.notify_all();
                continue;
            }
            if (!failure_.empty()) {
                error = failure_;
                return -1;
            }
            return 0;
        }
        size_t take = std::min(n, current_.size() - pos_);
        std::memcpy(dst, current_.data() + pos_, take);
        pos_ += take;
        return static_cast<ssize_t>(take);
    }

  private:
    static constexpr size_t kChunk = size_t{1} << 20;
    static constexpr size_t kAhead = 4;

    void run() {
        for (;;) {
            std::vector<unsigned char> buffer;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
                if (stop_) return;
                if (!spare_.empty()) {
                    buffer = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            buffer.resize(kChunk);
            size_t filled = 0;
            std::string error;
            bool failed = false;
            while (filled < kChunk) {
                ssize_t r = inner_.read_some(buffer.data() + filled, kChunk - filled, error);
                if (r < 0) {
                    failed = true;
                    break;
                }
                if (r == 0) break;
                filled += static_cast<size_t>(r);
            }
            buffer.resize(filled);
            std::lock_guard<std::mutex> lock(mutex_);
            if (filled > 0) ready_.push_back(std::move(buffer));
            if (failed || filled < kChunk) {
                failure_ = failed ? error : std::string();
                finished_ = true;
                changed_.notify_all();
                return;
            }
            changed_.notify_all();
        }
    }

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

class RecordReader {
  public:
    explicit RecordReader(ByteSource& source) : source_(source), buffer_(size_t{1} << 18) {}

    void read(void* dst, size_t n) {
        auto* out = static_cast<unsigned char*>(dst);
        while (n > 0) {
            if (pos_ == end_) fill();
            size_t take = std::min(n, end_ - pos_);
            std::memcpy(out, buffer_.data() + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
    }
    template <typename T>
    T value() {
        T v;
        read(&v, sizeof v);
        return v;
    }
    uint8_t u8() { return value<uint8_t>(); }
    uint32_t u32() { return value<uint32_t>(); }
    uint64_t u64() { return value<uint64_t>(); }
    VectorId u128() { return value<VectorId>(); }
    float f32() { return value<float>(); }
    bool boolean() {
        uint8_t b = u8();
        if (b > 1) {
            throw DecodeError{"invalid u8 while decoding bool, expected 0 or 1, found " +
                              std::to_string(b)};
        }
        return b == 1;
    }
    bool option_flag() {
        uint8_t b = u8();
        if (b > 1) throw DecodeError{"tag for enum is not valid, found " + std::to_string(b)};
        return b == 1;
    }
    uint32_t variant3() {
        uint32_t v = u32();
        if (v >= 3) {
            throw DecodeError{"invalid value: integer `" + std::to_string(v) +
                              "`, expected variant index 0 <= i < 3"};
        }
        return v;
    }
    // Reads `count` elements, never reserving more than 1 MiB ahead of the data.
    template <typename T>
    void sequence(std::vector<T>& out, uint64_t count) {
        out.clear();
        const uint64_t step = (size_t{1} << 20) / sizeof(T);
        uint64_t done = 0;
        while (done < count) {
            uint64_t take = std::min(step, count - done);
            out.resize(static_cast<size_t>(done + take));
            read(out.data() + done, static_cast<size_t>(take) * sizeof(T));
            done += take;
        }
    }

    // Reads the source to its end, where a gzip source checks the trailer's
    // CRC-32 and length; bytes after the record itself are not examined.
    void read_to_end() {
        pos_ = end_;
        std::string error;
        for (;;) {
            ssize_t r = source_.read_some(buffer_.data(), buffer_.size(), error);
            if (r < 0) throw TrailerError{error};
            if (r == 0) return;
        }
    }

  private:
    void fill() {
        std::string error;
        ssize_t r = source_.read_some(buffer_.data(), buffer_.size(), error);
        if (r < 0) throw DecodeError{"io error: " + error};
        if (r == 0) throw DecodeError{"io error: failed to fill whole buffer"};
        pos_ = 0;
        end_ = static_cast<size_t>(r);
    }
    ByteSource& source_;
    std::vector<unsigned char> buffer_;
    size_t pos_ = 0, end_ = 0;
};

struct VersionError {
    uint32_t version;
};

// Insertion never draws a level above 16; a file naming a level or a top layer
// above this limit is damaged or hostile (a search walks every layer from the
// top down, and every node holds one list per layer).
constexpr uint64_t kMaxLoadedLevel = 64;

std::unique_ptr<HnswIndex> decode_index(RecordReader& in) {
    const uint32_t version = in.u32();
    HnswConfig c;
    c.max_connections = in.u64();
    c.max_connections_layer0 = in.u64();
    c.level_multiplier = in.f32();
    c.ef_construction = in.u64();
    c.ef_search = in.u64();
    c.metric = static_cast<DistanceMetric>(in.variant3());
    if (in.option_flag()) {
        c.quantization = static_cast<VectorPrecision>(in.variant3());
    } else {
        c.quantization.reset();
    }
    RngOptimizationConfig& r = c.rng_optimization;
    r.reserved_flag_1 = in.boolean();
    r.reserved_flag_2 = in.boolean();
    r.reserved_flag_3 = in.boolean();
    r.normalize_for_cosine = in.boolean();
    r.reserved_flag_5 = in.boolean();
    r.reserved_flag_6 = in.boolean();
    r.pq_enabled = in.boolean();
    r.pq_segments = in.u64();
    r.pq_bits = in.u64();
    r.pq_training_vectors = in.u64();

    const uint64_t count = in.u64();
    std::unique_ptr<HnswIndex> index;
    uint64_t dim_seen = 0;
    std::vector<float> vector;
    std::vector<std::vector<VectorId>> layers;
    for (uint64_t i = 0; i < count; ++i) {
        VectorId id = in.u128();
        uint64_t dim = in.u64();
        in.sequence(vector, dim);
        uint64_t list_count = in.u64();
        if (list_count > kMaxLoadedLevel + 1) {
            throw DecodeError{"node has " + std::to_string(list_count) +
                              " neighbour lists, more than the limit of " +
                              std::to_string(kMaxLoadedLevel + 1)};
        }
        size_t used = 0;
        for (uint64_t l = 0; l < list_count; ++l) {
            if (used == layers.size()) layers.emplace_back();
            in.sequence(layers[used], in.u64());
            ++used;
        }
        uint64_t level = in.u64();
        if (index == nullptr) {
            dim_seen = dim;
            index = std::make_unique<HnswIndex>(dim, c);
        } else if (dim != dim_seen) {
            throw DecodeError{"node vector has " + std::to_string(dim) + " floats, expected " +
                              std::to_string(dim_seen)};
        }
        if (level >= list_count) {
            throw DecodeError{"node of level " + std::to_string(level) + " has " +
                              std::to_string(list_count) + " neighbour lists"};
        }
        layers.resize(used);
        IndexLoader::load_node(*index, id, vector.data(), vector.size(), level, layers);
    }
    std::optional<VectorId> entry;
    if (in.option_flag()) entry = in.u128();
    uint64_t max_layer = in.u64();
    if (max_layer > kMaxLoadedLevel) {
        throw DecodeError{"top layer " + std::to_string(max_layer) + " is above the limit of " +
                          std::to_string(kMaxLoadedLevel)};
    }
    uint64_t dimension = in.u64();
    uint64_t secs = in.u64();
    uint32_t nanos = in.u32();
    uint64_t carried = secs + nanos / 1000000000u;
    if (carried < secs) throw DecodeError{"overflow deserializing SystemTime"};
    if (carried > static_cast<uint64_t>(INT64_MAX)) {
        throw DecodeError{"overflow deserializing SystemTime epoch offset"};
    }
    if (version != kIndexFormatVersion) throw VersionError{version};
    if (index == nullptr) {
        index = std::make_unique<HnswIndex>(dimension, c);
    } else if (dimension != dim_seen) {
        throw DecodeError{"node vector has " + std::to_string(dim_seen) + " floats, expected " +
                          std::to_string(dimension)};
    }
    IndexLoader::set_entry(*index, entry, max_layer);
    IndexLoader::settle_references(*index);
    return index;
}

// One attempt at the record in `raw`: inflated first if `compressed`. Throws
// TrailerError when a compressed record decoded whole but its trailer failed.
Expected<std::unique_ptr<HnswIndex>> decode_attempt(ByteSource& raw, bool compressed) {
    using Result = Expected<std::unique_ptr<HnswIndex>>;
    try {
        std::optional<GzipSource> inflated;
        if (compressed) inflated.emplace(raw);
        ReadAheadSource ahead(inflated ? static_cast<ByteSource&>(*inflated) : raw);
        RecordReader reader(ahead);
        auto index = decode_index(reader);
        if (compressed) reader.read_to_end();
        return index;
    } catch (const DecodeError& e) {
        return Result::failure("Deserialization failed: " + e.text);
    } catch (const VersionError& e) {
        return Result::failure("Incompatible version: " + std::to_string(e.version) +
                               " (expected 1)");
    }
}

// One attempt at the file; `refused` tells whether the system failed to open
// or read it.
Expected<std::unique_ptr<HnswIndex>> load_attempt(const std::filesystem::path& path,
                                                  bool compressed, bool& refused) {
    using Result = Expected<std::unique_ptr<HnswIndex>>;
    refused = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        refused = true;
        return Result::failure("Failed to open file: " + os_error_text(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    FileSource file(fd);
    auto result = decode_attempt(file, compressed);
    refused = !result.ok() && file.refused();
    return result;
}

// The record compressed, or else stored as it is: `attempt(compressed)` makes
// one attempt; the uncompressed attempt's failure is the outcome.
template <typename Attempt>
Expected<std::unique_ptr<HnswIndex>> load_either_form(Attempt&& attempt) {
    using Result = Expected<std::unique_ptr<HnswIndex>>;
    std::optional<Result> first;
    try {
        first.emplace(attempt(true));
    } catch (const TrailerError& e) {
        // The whole record came out of the gzip member: the data is compressed,
        // and cut short or damaged at its end.
        return Result::failure("Failed to load index: Deserialization failed: gzip trailer: " +
                               e.text);
    }
    if (first->ok()) return std::move(*first);
    auto second = attempt(false);
    if (second.ok()) return second;
    return Result::failure("Failed to load index: " + second.error());
}

}  // namespace

Expected<std::unique_ptr<HnswIndex>> load_index(const std::filesystem::path& path,
                                                LoadFailure* failure) {
    bool refused = false;
    auto loaded =
        load_either_form([&](bool compressed) { return load_attempt(path, compressed, refused); });
    if (failure != nullptr) {
        *failure = loaded.ok() ? LoadFailure::none
                   : refused   ? LoadFailure::system
                               : LoadFailure::content;
    }
    return loaded;
}

Expected<std::unique_ptr<HnswIndex>> load_index_from_memory(std::span<const std::byte> bytes) {
    return load_either_form([&](bool compressed) {
        MemorySource raw(bytes);
        return decode_attempt(raw, compressed);
    });
}

}  // namespace quarvo_index
