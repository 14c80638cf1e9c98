#pragma once
// Inflating the index file's gzip member.
//
// Saving deflates the record in pieces and joins them (deflate_join.h): every
// piece but the last ends with an empty stored block on a byte boundary, the
// bytes 00 00 FF FF, and none refers back into the piece before it. Such a
// member is inflated piece by piece with libdeflate, several times faster
// than zlib: a piece ends at a marker when, followed by a final empty block,
// it inflates on its own and ends exactly there. Anything else (another
// header, a piece that refers back, no marker within a piece's reach, damaged
// data) hands the rest of the member to zlib, at the last piece's end and with
// the output's last 32 KiB as its window. The trailer's CRC-32 and length are
// checked as zlib checks them.
//
// A marker can also stand inside a block; libdeflate reads on through data
// that zlib refuses, by design. Either can only end in a failure (the CRC-32
// at the latest) unless the trailer was made to match; so a read that fails
// after taking pieces is repeated with zlib alone (`pieces_allowed` false),
// and its outcome is zlib's.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file/byte_source.h"

struct libdeflate_decompressor;

namespace quarvo_index {

class GzipSource : public ByteSource {
  public:
    explicit GzipSource(ByteSource& raw, bool pieces_allowed = true);
    ~GzipSource() override;
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;
    ssize_t read_some(unsigned char* dst, size_t n, std::string& error) override;
    // Whether libdeflate inflated any of the bytes read so far.
    bool took_pieces() const { return took_pieces_; }

  private:
    enum class Mode { header, pieces, zlib_member, zlib_rest, trailer, ended };
    enum class Piece { joined, last, refused };

    void advance();
    void start();
    void inflate_piece();
    Piece inflate_range(size_t end, bool followed_by_marker, size_t& consumed);
    void take_piece(size_t produced, size_t consumed);
    void hand_to_zlib(int window_bits);
    void inflate_with_zlib();
    void check_trailer();
    // Reads the raw source until `bytes` unread bytes are buffered or it ends;
    // false when it failed (failure_ is set).
    bool buffer_at_least(size_t bytes);
    bool read_more();
    size_t unread() const { return in_end_ - in_pos_; }

    ByteSource& raw_;
    const bool pieces_allowed_;
    bool took_pieces_ = false;
    Mode mode_ = Mode::header;
    bool raw_ended_ = false;
    std::string failure_;  // given once the output before it has been read

    // Compressed bytes, unread from in_pos_ to in_end_; the vector only grows
    // (and always has room for the two bytes of a final block after in_end_).
    std::vector<unsigned char> in_;
    size_t in_pos_ = 0, in_end_ = 0;
    size_t scan_from_ = 0;  // where the search for the next marker goes on, from in_pos_
    unsigned tries_ = 0;    // markers tried for the piece at in_pos_

    std::vector<unsigned char> out_;  // inflated bytes, unread from out_pos_ to out_end_
    size_t out_pos_ = 0, out_end_ = 0;
    std::vector<unsigned char> window_;  // the output's last 32 KiB
    uint32_t crc_ = 0, length_ = 0;      // of the output so far, as the trailer holds them

    libdeflate_decompressor* pieces_ = nullptr;
    z_stream z_{};
    bool z_ready_ = false;
};

}  // namespace quarvo_index
