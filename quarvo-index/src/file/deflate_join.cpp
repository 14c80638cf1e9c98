// The block walker: decodes every block header and Huffman table of a raw
// deflate stream (RFC 1951) and skips its symbols, to find where the final
// block starts and where the stream ends, in bits.
#include "file/deflate_join.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quarvo_index {
namespace {

constexpr unsigned kMaxCodeBits = 15;

// Reads bits least significant first, as deflate packs them. Past the end it
// reads zeros; `overrun()` tells when more bits were consumed than exist.
class BitReader {
  public:
    BitReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}

    // At least 56 bits in the buffer.
    void refill() {
        if (next_ + 8 <= size_) {
            uint64_t word;
            std::memcpy(&word, data_ + next_, 8);
            buffer_ |= word << count_;
            next_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        while (count_ <= 56) {
            const uint64_t byte = next_ < size_ ? data_[next_] : 0;
            ++next_;
            buffer_ |= byte << count_;
            count_ += 8;
        }
    }
    // The next n bits without consuming them (the caller refilled).
    uint32_t peek(unsigned n) const {
        return static_cast<uint32_t>(buffer_ & ((uint64_t{1} << n) - 1));
    }
    void skip(unsigned n) {
        buffer_ >>= n;
        count_ -= n;
        consumed_ += n;
    }
    uint32_t take(unsigned n) {
        refill();
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    void align_to_byte() { take((8 - consumed_ % 8) % 8); }
    // Continues at byte `byte` of the data (after a stored block's bytes).
    void jump_to_byte(uint64_t byte) {
        buffer_ = 0;
        count_ = 0;
        next_ = byte;
        consumed_ = byte * 8;
    }
    uint64_t consumed_bits() const { return consumed_; }
    bool overrun() const { return consumed_ > uint64_t{size_} * 8; }

  private:
    const unsigned char* data_;
    size_t size_;
    size_t next_ = 0;  // next byte to load into the buffer
    uint64_t buffer_ = 0;
    unsigned count_ = 0;
    uint64_t consumed_ = 0;
};

// A canonical Huffman code as a two-level table: the next kRootBits stream bits
// index the root table, whose entries give a symbol and its code length or
// point to a subtable for the longer codes sharing those bits.
class HuffmanTable {
  public:
    // False for an over-subscribed code. An incomplete code is allowed (deflate
    // permits it for a single distance code); its unused entries decode as errors.
    bool build(const uint8_t* lengths, size_t count) {
        std::array<uint16_t, kMaxCodeBits + 1> per_length{};
        unsigned longest = 0;
        for (size_t s = 0; s < count; ++s) {
            ++per_length[lengths[s]];
            longest = std::max<unsigned>(longest, lengths[s]);
        }
        per_length[0] = 0;
        int32_t left = 1;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            left = left * 2 - per_length[len];
            if (left < 0) return false;
        }
        root_bits_ = std::min(longest, kRootBits);
        std::array<uint32_t, kMaxCodeBits + 2> next_code{};
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            next_code[len + 1] = (next_code[len] + per_length[len]) << 1;
        }
        // Codes as stream bits (deflate sends a code's bits most significant first).
        codes_.clear();
        for (size_t s = 0; s < count; ++s) {
            const unsigned len = lengths[s];
            if (len == 0) continue;
            const uint32_t code = next_code[len]++;
            uint32_t reversed = 0;
            for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
            codes_.push_back({reversed, static_cast<uint16_t>(s), static_cast<uint8_t>(len)});
        }
        // Subtable sizes: the longest code under each root entry.
        const size_t root_size = size_t{1} << root_bits_;
        std::array<uint8_t, size_t{1} << kRootBits> sub_bits{};
        for (const Code& code : codes_) {
            if (code.length <= root_bits_) continue;
            uint8_t& bits = sub_bits[code.bits & (root_size - 1)];
            bits = std::max<uint8_t>(bits, static_cast<uint8_t>(code.length - root_bits_));
        }
        size_t total = root_size;
        entries_.assign(root_size, 0);
        for (size_t r = 0; r < root_size; ++r) {
            if (sub_bits[r] == 0) continue;
            entries_[r] = kSubtable | (static_cast<uint32_t>(sub_bits[r]) << 16) |
                          static_cast<uint32_t>(total);
            total += size_t{1} << sub_bits[r];
        }
        entries_.resize(total, 0);
        for (const Code& code : codes_) {
            const uint32_t entry =
                (static_cast<uint32_t>(code.length) << 16) | code.symbol | kValid;
            if (code.length <= root_bits_) {
                for (size_t i = code.bits; i < root_size; i += size_t{1} << code.length) {
                    entries_[i] = entry;
                }
                continue;
            }
            const uint32_t root = entries_[code.bits & (root_size - 1)];
            const size_t base = root & 0xFFFFu;
            const unsigned bits = (root >> 16) & 0xFu;
            const unsigned own = code.length - root_bits_;
            for (size_t i = code.bits >> root_bits_; i < (size_t{1} << bits);
                 i += size_t{1} << own) {
                entries_[base + i] = entry;
            }
        }
        return true;
    }
    // The next symbol, or -1 where no code starts (the caller refilled).
    int decode(BitReader& in) const {
        if (root_bits_ == 0) return -1;
        uint32_t entry = entries_[in.peek(root_bits_)];
        if (entry & kSubtable) {
            const unsigned bits = (entry >> 16) & 0xFu;
            const uint32_t index = (in.peek(root_bits_ + bits) >> root_bits_) + (entry & 0xFFFFu);
            entry = entries_[index];
        }
        if ((entry & kValid) == 0) return -1;
        in.skip((entry >> 16) & 0xFu);
        return static_cast<int>(entry & 0x1FFu);
    }

  private:
    static constexpr unsigned kRootBits = 10;
    static constexpr uint32_t kValid = 1u << 30;
    static constexpr uint32_t kSubtable = 1u << 31;
    struct Code {
        uint32_t bits;  // the code as it appears in the stream
        uint16_t symbol;
        uint8_t length;
    };
    std::vector<Code> codes_;
    std::vector<uint32_t> entries_;
    unsigned root_bits_ = 0;
};

constexpr uint8_t kLengthExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtraBits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct BlockCodes {
    HuffmanTable literal_length;
    HuffmanTable distance;
};

const BlockCodes& fixed_codes() {
    static const BlockCodes codes = [] {
        BlockCodes c;
        uint8_t lengths[288];
        std::memset(lengths, 8, 144);
        std::memset(lengths + 144, 9, 112);
        std::memset(lengths + 256, 7, 24);
        std::memset(lengths + 280, 8, 8);
        c.literal_length.build(lengths, 288);
        uint8_t distance[30];
        std::memset(distance, 5, 30);
        c.distance.build(distance, 30);
        return c;
    }();
    return codes;
}

bool read_dynamic_codes(BitReader& in, BlockCodes& codes) {
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
    const unsigned literal_count = in.take(5) + 257;
    const unsigned distance_count = in.take(5) + 1;
    const unsigned length_code_count = in.take(4) + 4;
    if (literal_count > 286 || distance_count > 30) return false;
    uint8_t length_code_lengths[19] = {};
    for (unsigned i = 0; i < length_code_count; ++i) length_code_lengths[kOrder[i]] = in.take(3);
    HuffmanTable length_code;
    if (!length_code.build(length_code_lengths, 19)) return false;

    uint8_t lengths[286 + 30] = {};
    const unsigned total = literal_count + distance_count;
    for (unsigned i = 0; i < total;) {
        in.refill();
        const int symbol = length_code.decode(in);
        if (symbol < 0 || in.overrun()) return false;
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        unsigned repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
        } else if (symbol == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (i + repeat > total) return false;
        std::memset(lengths + i, value, repeat);
        i += repeat;
    }
    if (lengths[256] == 0) return false;  // a block must be able to end
    return codes.literal_length.build(lengths, literal_count) &&
           codes.distance.build(lengths + literal_count, distance_count);
}

// Skips a compressed block's symbols up to and including its end-of-block code.
bool skip_symbols(BitReader& in, const BlockCodes& codes) {
    const HuffmanTable& literal_length = codes.literal_length;
    for (;;) {
        // A refill holds at least 56 bits: three literal codes of up to 15 bits,
        // or a length code with its extra bits, a distance code and its extra
        // bits (15 + 5 + 15 + 13).
        in.refill();
        if (in.overrun()) return false;
        int symbol = literal_length.decode(in);
        if (symbol >= 0 && symbol < 256) {
            symbol = literal_length.decode(in);
            if (symbol >= 0 && symbol < 256) {
                symbol = literal_length.decode(in);
                if (symbol >= 0 && symbol < 256) continue;
            }
        }
        if (symbol < 0) return false;
        if (symbol == 256) return true;
        if (symbol > 285) return false;
        in.refill();
        in.skip(kLengthExtraBits[symbol - 257]);
        const int distance = codes.distance.decode(in);
        if (distance < 0 || distance >= 30) return false;
        in.skip(kDistanceExtraBits[distance]);
    }
}

struct FinalBlock {
    uint64_t header_bit;  // position of the final block's BFINAL bit
    uint64_t end_bit;     // the first bit after the stream
};

std::optional<FinalBlock> find_final_block(const unsigned char* data, size_t size) {
    BitReader in(data, size);
    BlockCodes dynamic;
    for (;;) {
        const uint64_t header = in.consumed_bits();
        const bool final = in.take(1) != 0;
        const unsigned type = in.take(2);
        if (type == 0) {
            in.align_to_byte();
            const uint32_t length = in.take(16);
            const uint32_t complement = in.take(16);
            if ((length ^ 0xFFFFu) != complement) return std::nullopt;
            in.jump_to_byte(in.consumed_bits() / 8 + length);
        } else if (type == 1) {
            if (!skip_symbols(in, fixed_codes())) return std::nullopt;
        } else if (type == 2) {
            if (!read_dynamic_codes(in, dynamic) || !skip_symbols(in, dynamic)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (in.overrun()) return std::nullopt;
        if (final) return FinalBlock{header, in.consumed_bits()};
    }
}

}  // namespace

bool make_deflate_stream_continuable(std::vector<unsigned char>& stream) {
    const auto final_block = find_final_block(stream.data(), stream.size());
    if (!final_block || (final_block->end_bit + 7) / 8 != stream.size()) return false;
    stream[final_block->header_bit / 8] &=
        static_cast<unsigned char>(~(1u << (final_block->header_bit % 8)));
    // An empty stored block: three zero header bits, zeros to the byte
    // boundary, then LEN 0 and NLEN 0xFFFF.
    const unsigned used = static_cast<unsigned>(final_block->end_bit % 8);
    if (used != 0) stream.back() &= static_cast<unsigned char>((1u << used) - 1);
    if (used == 0 || 8 - used < 3) stream.push_back(0);
    for (unsigned char b : {0x00, 0x00, 0xFF, 0xFF}) stream.push_back(b);
    return true;
}

}  // namespace quarvo_index
