#pragma once
// The index record: the binary form of an index (version 1), encoded in
// pieces of whole nodes and decoded value by value from a byte source.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/expected.h"
#include "file/byte_source.h"
#include "graph/hnsw_index.h"

namespace quarvo_index {

inline constexpr uint32_t kIndexFormatVersion = 1;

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
    // Takes the save order, the record's head and its tail (the entry, the
    // top layer and the time of saving).
    explicit RecordSource(const HnswIndex& index);
    // Why the record cannot be written (a clock before 1970), or empty.
    const std::string& failure() const { return failure_; }

    // The next piece, of about `target` bytes judged by a node with a full
    // layer-0 list; call while !done().
    RecordPiece next_piece(size_t target);
    bool done() const { return started_ && position_ == slots_.size(); }

    // Encodes a piece; safe to call from several threads at once.
    void encode(const RecordPiece& piece, RecordBuffer& out) const;

  private:
    const HnswIndex& index_;
    std::vector<Slot> slots_;
    size_t position_ = 0;
    bool started_ = false;
    RecordBuffer head_, tail_;
    std::string failure_;
};

// The uncompressed record of an index, as the file stores it.
std::vector<unsigned char> encode_index_record(const HnswIndex& index);

// Why a record did not decode: it is damaged or cut short, its version is not
// this one, or it was compressed and decoded whole but its gzip trailer is
// missing, cut short or does not match it. `message` is the text that follows
// "Failed to load index: ".
struct RecordFault {
    enum class Kind { damaged, version, trailer };
    Kind kind = Kind::damaged;
    std::string message;
};

// Decodes the record from `source` into a fresh index; with `read_to_end`,
// then reads the source to its end (where a gzip source checks its trailer).
// `walk_codes`: the index keeps walk codes, derived from the loaded rows.
Expected<std::unique_ptr<HnswIndex>, RecordFault> decode_index_record(ByteSource& source,
                                                                      bool read_to_end,
                                                                      bool walk_codes = false);

}  // namespace quarvo_index
