// The index record's encoder (pieces of whole nodes) and decoder.
#include "file/record_codec.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include "file/record_ids.h"

namespace quarvo_index {
namespace {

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

}  // namespace

RecordSource::RecordSource(const HnswIndex& index) : index_(index) {
    // Nodes go in slot order, not the map's: the saver then reads memory in
    // order, and a loaded index lays its nodes out as this one does (a build in
    // locality order keeps its locality through a save and a load).
    index_.for_each_node([&](VectorId, Slot slot) { slots_.push_back(slot); });
    std::sort(slots_.begin(), slots_.end());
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

RecordPiece RecordSource::next_piece(size_t target) {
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

void RecordSource::encode(const RecordPiece& piece, RecordBuffer& out) const {
    out.bytes.clear();
    if (piece.first) out.raw(head_.bytes.data(), head_.bytes.size());
    NodeSnapshot node;
    for (size_t i = piece.begin; i < piece.end; ++i) {
        RecordIds::snapshot_node(index_, slots_[i], node);
        encode_node(out, node);
    }
    if (piece.last) out.raw(tail_.bytes.data(), tail_.bytes.size());
}

std::vector<unsigned char> encode_index_record(const HnswIndex& index) {
    RecordSource source(index);
    std::vector<unsigned char> out;
    RecordBuffer encoded;
    while (!source.done()) {
        source.encode(source.next_piece(size_t{1} << 20), encoded);
        out.insert(out.end(), encoded.bytes.begin(), encoded.bytes.end());
    }
    return out;
}

namespace {

// The decoder's failures unwind from the value that failed to the one place,
// decode_index_record, that returns them as a RecordFault; they never leave
// this file. Damaged: the text follows "Deserialization failed: ".
struct Damaged {
    std::string text;
};
struct OtherVersion {
    uint32_t version;
};
struct TrailerFailed {
    std::string text;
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
            throw Damaged{"invalid u8 while decoding bool, expected 0 or 1, found " +
                          std::to_string(b)};
        }
        return b == 1;
    }
    bool option_flag() {
        uint8_t b = u8();
        if (b > 1) throw Damaged{"tag for enum is not valid, found " + std::to_string(b)};
        return b == 1;
    }
    uint32_t variant3() {
        uint32_t v = u32();
        if (v >= 3) {
            throw Damaged{"invalid value: integer `" + std::to_string(v) +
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
            if (r < 0) throw TrailerFailed{error};
            if (r == 0) return;
        }
    }

  private:
    void fill() {
        std::string error;
        ssize_t r = source_.read_some(buffer_.data(), buffer_.size(), error);
        if (r < 0) throw Damaged{"io error: " + error};
        if (r == 0) throw Damaged{"io error: failed to fill whole buffer"};
        pos_ = 0;
        end_ = static_cast<size_t>(r);
    }
    ByteSource& source_;
    std::vector<unsigned char> buffer_;
    size_t pos_ = 0, end_ = 0;
};

// Insertion never draws a level above 16; a file naming a level or a top layer
// above this limit is damaged or hostile (a search walks every layer from the
// top down, and every node holds one list per layer).
constexpr uint64_t kMaxLoadedLevel = 64;

// A row is as long as the first one (the file's dimension comes after the
// nodes), and never longer than an index holds.
void check_row_length(uint64_t length, std::optional<uint64_t> first_length) {
    if (first_length && length != *first_length) {
        throw Damaged{"node vector has " + std::to_string(length) + " floats, expected " +
                      std::to_string(*first_length)};
    }
    if (length > kMaxDimension) {
        throw Damaged{"node vector has " + std::to_string(length) +
                      " floats, more than the limit of " + std::to_string(kMaxDimension)};
    }
}

// A row holding a NaN or an infinity has no place in a graph ordered by
// distance: adding refuses such rows, and so does loading.
void check_row_values(VectorId id, const std::vector<float>& row) {
    // An exponent of all ones marks both; the loop has no early exit, so that
    // it vectorises.
    uint32_t all_ones = 0;
    for (float x : row) {
        all_ones |= (std::bit_cast<uint32_t>(x) & 0x7F800000u) == 0x7F800000u;
    }
    if (all_ones != 0) {
        throw Damaged{"node " + id_to_string(id) + " has a vector holding NaN or infinite values"};
    }
}

// A list never names an id twice (saving writes what the index holds), so it
// names at most as many ids as the file has nodes.
void check_list_length(uint64_t length, uint64_t node_count) {
    if (length > node_count) {
        throw Damaged{"neighbour list of " + std::to_string(length) +
                      " ids is longer than the file's " + std::to_string(node_count) + " nodes"};
    }
}

HnswConfig decode_config(RecordReader& in) {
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
    // Lists are given room for M ids when written, in 32-bit counts.
    if (auto unstorable = unstorable_limit(c.max_connections, c.max_connections_layer0)) {
        throw Damaged{*unstorable};
    }
    return c;
}

uint64_t decode_node_count(RecordReader& in) {
    const uint64_t count = in.u64();
    if (count > HnswIndex::kMaxSlots) {
        throw Damaged{"the file has " + std::to_string(count) + " nodes, more than the limit of " +
                      std::to_string(HnswIndex::kMaxSlots)};
    }
    return count;
}

// One node record as read, its lists already as the loader's entries; the
// vectors are reused from node to node.
struct NodeRecord {
    VectorId id = 0;
    std::vector<float> row;
    std::vector<VectorId> list_ids;
    std::vector<std::vector<Slot>> lists;  // the first list_count are this node's
    size_t list_count = 0;
    uint64_t level = 0;
};

// Every length is checked before its elements are read: what loading holds
// stays in proportion to the index it returns. `row_length`: that of the rows
// read before, if any.
void decode_node(RecordReader& in, uint64_t node_count, std::optional<uint64_t> row_length,
                 RecordIds::Loading& ids, NodeRecord& node) {
    node.id = in.u128();
    const uint64_t length = in.u64();
    check_row_length(length, row_length);
    in.sequence(node.row, length);
    check_row_values(node.id, node.row);
    const uint64_t list_count = in.u64();
    if (list_count > kMaxLoadedLevel + 1) {
        throw Damaged{"node has " + std::to_string(list_count) +
                      " neighbour lists, more than the limit of " +
                      std::to_string(kMaxLoadedLevel + 1)};
    }
    node.list_count = static_cast<size_t>(list_count);
    if (node.lists.size() < node.list_count) node.lists.resize(node.list_count);
    for (size_t l = 0; l < node.list_count; ++l) {
        const uint64_t ids_listed = in.u64();
        check_list_length(ids_listed, node_count);
        in.sequence(node.list_ids, ids_listed);
        ids.list_entries(node.list_ids, node.lists[l]);
    }
    node.level = in.u64();
    if (node.level >= list_count) {
        throw Damaged{"node of level " + std::to_string(node.level) + " has " +
                      std::to_string(list_count) + " neighbour lists"};
    }
}

// What follows the nodes.
struct RecordTail {
    std::optional<VectorId> entry;
    uint64_t max_layer = 0;
    uint64_t dimension = 0;
};

RecordTail decode_tail(RecordReader& in) {
    RecordTail tail;
    if (in.option_flag()) tail.entry = in.u128();
    tail.max_layer = in.u64();
    if (tail.max_layer > kMaxLoadedLevel) {
        throw Damaged{"top layer " + std::to_string(tail.max_layer) + " is above the limit of " +
                      std::to_string(kMaxLoadedLevel)};
    }
    tail.dimension = in.u64();
    // The time of saving: checked, not kept.
    const uint64_t secs = in.u64();
    const uint32_t nanos = in.u32();
    const uint64_t carried = secs + nanos / 1000000000u;
    if (carried < secs) throw Damaged{"overflow deserializing SystemTime"};
    if (carried > static_cast<uint64_t>(INT64_MAX)) {
        throw Damaged{"overflow deserializing SystemTime epoch offset"};
    }
    return tail;
}

std::unique_ptr<HnswIndex> fresh_index(uint64_t dimension, const HnswConfig& config,
                                       bool walk_codes) {
    auto index = std::make_unique<HnswIndex>(dimension, config);
    if (walk_codes) index->keep_walk_codes();
    return index;
}

std::unique_ptr<HnswIndex> decode_index(RecordReader& in, bool walk_codes) {
    const uint32_t version = in.u32();
    const HnswConfig config = decode_config(in);
    const uint64_t count = decode_node_count(in);
    // The index takes its dimension from the first node's row (the file's
    // dimension comes after the nodes).
    std::unique_ptr<HnswIndex> index;
    RecordIds::Loading ids;
    NodeRecord node;
    for (uint64_t i = 0; i < count; ++i) {
        decode_node(in, count, index ? std::optional(index->dimension()) : std::nullopt, ids, node);
        if (index == nullptr) index = fresh_index(node.row.size(), config, walk_codes);
        ids.add_node(*index, node.id, node.row, node.level,
                     std::span(node.lists).first(node.list_count));
    }
    const RecordTail tail = decode_tail(in);
    if (version != kIndexFormatVersion) throw OtherVersion{version};
    if (index == nullptr) {
        index = fresh_index(tail.dimension, config, walk_codes);
    } else if (tail.dimension != index->dimension()) {
        throw Damaged{"node vector has " + std::to_string(index->dimension()) +
                      " floats, expected " + std::to_string(tail.dimension)};
    }
    ids.finish(*index, tail.entry, tail.max_layer);
    // The scales from the loaded rows, and every row coded.
    if (walk_codes) index->train_walk_codes({});
    return index;
}

}  // namespace

Expected<std::unique_ptr<HnswIndex>, RecordFault> decode_index_record(ByteSource& source,
                                                                      bool read_to_end,
                                                                      bool walk_codes) {
    using Result = Expected<std::unique_ptr<HnswIndex>, RecordFault>;
    using Kind = RecordFault::Kind;
    try {
        RecordReader reader(source);
        auto index = decode_index(reader, walk_codes);
        if (read_to_end) reader.read_to_end();
        return index;
    } catch (const Damaged& e) {
        return Result::failure({Kind::damaged, "Deserialization failed: " + e.text});
    } catch (const OtherVersion& e) {
        return Result::failure(
            {Kind::version, "Incompatible version: " + std::to_string(e.version) + " (expected " +
                                std::to_string(kIndexFormatVersion) + ")"});
    } catch (const TrailerFailed& e) {
        return Result::failure({Kind::trailer, "Deserialization failed: gzip trailer: " + e.text});
    }
}

}  // namespace quarvo_index
