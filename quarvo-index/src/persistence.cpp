// The index file: the binary record, written through a parallel gzip
// compressor (independently deflated blocks joined into one stream, each block
// primed with the previous block's last 32 KiB), and read back through zlib.
#include "persistence.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Produces the record piece by piece so that it never exists whole in memory.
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

    // Appends at least `target` bytes (fewer at the end); false when exhausted.
    bool next(RecordBuffer& out, size_t target) {
        out.bytes.clear();
        if (stage_ == 0) {
            out.raw(head_.bytes.data(), head_.bytes.size());
            stage_ = 1;
        }
        while (stage_ == 1 && out.bytes.size() < target) {
            if (position_ == slots_.size()) {
                stage_ = 2;
                break;
            }
            encode_node(out, index_.snapshot_node(slots_[position_++]));
        }
        if (stage_ == 2 && out.bytes.size() < target) {
            out.raw(tail_.bytes.data(), tail_.bytes.size());
            stage_ = 3;
        }
        return !out.bytes.empty();
    }
    bool done() const { return stage_ == 3; }

  private:
    const HnswIndex& index_;
    std::vector<Slot> slots_;
    size_t position_ = 0;
    int stage_ = 0;
    RecordBuffer head_, tail_;
    std::string failure_;
};

// ---------------------------------------------------------------- writing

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

struct Block {
    std::vector<unsigned char> data;
    std::shared_ptr<std::vector<unsigned char>> dictionary;  // previous block's tail
    std::vector<unsigned char> compressed;
    uLong crc = 0;
    bool last = false;
    bool failed = false;
};

constexpr size_t kBlockBytes = size_t{1} << 20;
constexpr size_t kWindow = 32768;

void deflate_block(Block& b) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        b.failed = true;
        return;
    }
    if (b.dictionary && !b.dictionary->empty()) {
        deflateSetDictionary(&z, b.dictionary->data(), static_cast<uInt>(b.dictionary->size()));
    }
    b.compressed.resize(deflateBound(&z, b.data.size()) + 64);
    z.next_in = b.data.data();
    z.avail_in = static_cast<uInt>(b.data.size());
    z.next_out = b.compressed.data();
    z.avail_out = static_cast<uInt>(b.compressed.size());
    int rc = deflate(&z, b.last ? Z_FINISH : Z_SYNC_FLUSH);
    if ((b.last && rc != Z_STREAM_END) || (!b.last && rc != Z_OK) || z.avail_in != 0) {
        b.failed = true;
    }
    b.compressed.resize(z.total_out);
    deflateEnd(&z);
    b.crc = crc32(0L, b.data.data(), static_cast<uInt>(b.data.size()));
}

}  // namespace

std::vector<unsigned char> encode_index_record(const HnswIndex& index) {
    RecordSource source(index);
    std::vector<unsigned char> out;
    RecordBuffer piece;
    while (source.next(piece, kBlockBytes))
        out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
    return out;
}

Status save_index(const HnswIndex& index, const std::filesystem::path& path) {
    RecordSource source(index);
    if (!source.failure().empty()) return "Serialization failed: " + source.failure();

    // A temporary file beside the destination, renamed into place at the end.
    std::filesystem::path dir = path.parent_path();
    std::string base = path.filename().string();
    std::random_device entropy;
    std::filesystem::path temp =
        (dir.empty() ? std::filesystem::path(".") : dir) /
        ("." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(entropy()));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return "Failed to create file: " + os_error_text(errno);
    FileWriter writer(fd);
    auto fail = [&](const std::string& text) -> Status {
        ::close(fd);
        ::unlink(temp.c_str());
        return text;
    };

    static const unsigned char header[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
    if (!writer.write(header, sizeof header)) {
        return fail("Serialization failed: " + os_error_text(writer.error()));
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t total = 0;
    bool failed = false;
    bool finished = false;
    std::shared_ptr<std::vector<unsigned char>> dictionary;
    const size_t tokens = 2 * std::max<size_t>(1, std::thread::hardware_concurrency());

    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, std::shared_ptr<Block>>(
            tbb::filter_mode::serial_in_order,
            [&](tbb::flow_control& fc) -> std::shared_ptr<Block> {
                if (finished) {
                    fc.stop();
                    return nullptr;
                }
                auto block = std::make_shared<Block>();
                RecordBuffer piece;
                source.next(piece, kBlockBytes);
                block->data = std::move(piece.bytes);
                block->last = source.done();
                finished = block->last;
                block->dictionary = dictionary;
                size_t keep = std::min(kWindow, block->data.size());
                dictionary = std::make_shared<std::vector<unsigned char>>(
                    block->data.end() - static_cast<std::ptrdiff_t>(keep), block->data.end());
                return block;
            }) &
            tbb::make_filter<std::shared_ptr<Block>, std::shared_ptr<Block>>(
                tbb::filter_mode::parallel,
                [](std::shared_ptr<Block> block) {
                    deflate_block(*block);
                    return block;
                }) &
            tbb::make_filter<std::shared_ptr<Block>, void>(
                tbb::filter_mode::serial_in_order, [&](std::shared_ptr<Block> block) {
                    if (failed) return;
                    if (block->failed) {
                        failed = true;
                        return;
                    }
                    crc = crc32_combine(crc, block->crc, static_cast<z_off_t>(block->data.size()));
                    total += block->data.size();
                    if (!writer.write(block->compressed.data(), block->compressed.size())) {
                        failed = true;
                    }
                }));
    if (failed) {
        return fail("Serialization failed: " + (writer.error() != 0
                                                    ? os_error_text(writer.error())
                                                    : std::string("compression failed")));
    }
    unsigned char trailer[8];
    uint32_t crc32v = static_cast<uint32_t>(crc);
    uint32_t size32 = static_cast<uint32_t>(total);
    std::memcpy(trailer, &crc32v, 4);
    std::memcpy(trailer + 4, &size32, 4);
    if (!writer.write(trailer, sizeof trailer)) {
        return fail("Serialization failed: " + os_error_text(writer.error()));
    }
    if (::fsync(fd) != 0 && errno != EINVAL)
        return fail("Serialization failed: " + os_error_text(errno));
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return "Serialization failed: " + os_error_text(err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return "Failed to create file: " + os_error_text(err);
    }
    return std::nullopt;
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
            return -1;
        }
    }

  private:
    int fd_;
};

class GzipSource : public ByteSource {
  public:
    explicit GzipSource(int fd) : file_(fd), input_(size_t{1} << 18) {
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
        if (ended_ || n == 0) return 0;
        z_.next_out = dst;
        z_.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT_MAX));
        while (z_.avail_out == static_cast<uInt>(std::min<size_t>(n, UINT_MAX))) {
            if (z_.avail_in == 0) {
                ssize_t r = file_.read_some(input_.data(), input_.size(), error);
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
                error = z_.msg != nullptr ? z_.msg : "corrupt deflate stream";
                return -1;
            }
        }
        return static_cast<ssize_t>(std::min<size_t>(n, UINT_MAX) - z_.avail_out);
    }

  private:
    FileSource file_;
    std::vector<unsigned char> input_;
    z_stream z_{};
    bool ok_ = false;
    bool started_ = false;
    bool ended_ = false;
};

struct DecodeError {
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

Expected<std::unique_ptr<HnswIndex>> load_attempt(const std::filesystem::path& path,
                                                  bool compressed) {
    using Result = Expected<std::unique_ptr<HnswIndex>>;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Result::failure("Failed to open file: " + os_error_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    try {
        std::unique_ptr<ByteSource> source;
        if (compressed) {
            source = std::make_unique<GzipSource>(fd);
        } else {
            source = std::make_unique<FileSource>(fd);
        }
        ReadAheadSource ahead(*source);
        RecordReader reader(ahead);
        return decode_index(reader);
    } catch (const DecodeError& e) {
        return Result::failure("Deserialization failed: " + e.text);
    } catch (const VersionError& e) {
        return Result::failure("Incompatible version: " + std::to_string(e.version) +
                               " (expected 1)");
    }
}

}  // namespace

Expected<std::unique_ptr<HnswIndex>> load_index(const std::filesystem::path& path) {
    auto first = load_attempt(path, true);
    if (first.ok()) return first;
    auto second = load_attempt(path, false);
    if (second.ok()) return second;
    return Expected<std::unique_ptr<HnswIndex>>::failure("Failed to load index: " + second.error());
}

}  // namespace quarvo_index
