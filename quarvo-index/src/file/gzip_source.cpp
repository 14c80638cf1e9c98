// The gzip member inflated piece by piece with libdeflate, or by zlib.
#include "file/gzip_source.h"

#include <libdeflate.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace quarvo_index {
namespace {

constexpr size_t kReadBytes = size_t{1} << 18;
// The header saving writes, up to its modification time: deflate, no flags.
constexpr unsigned char kPlainHeader[] = {0x1F, 0x8B, 0x08, 0x00};
constexpr size_t kHeaderBytes = 10;
constexpr size_t kTrailerBytes = 8;
constexpr unsigned char kMarker[] = {0x00, 0x00, 0xFF, 0xFF};
// A final block holding only its end code (fixed Huffman codes).
constexpr unsigned char kFinalEmptyBlock[] = {0x03, 0x00};
constexpr size_t kWindowBytes = size_t{1} << 15;
// Saving's pieces inflate to about 1 MiB. A piece is looked for this far, in
// compressed bytes and in markers tried, and inflated up to this size.
constexpr size_t kLongestPieceInput = size_t{8} << 20;
constexpr unsigned kMostMarkersTried = 16;
constexpr size_t kFirstPieceOutput = size_t{2} << 20;
constexpr size_t kLargestPieceOutput = size_t{64} << 20;
constexpr size_t kZlibOutput = size_t{1} << 18;

// The first marker in [p, p + n), or null. Compressed bytes are rarely zero,
// so looking for zeros first skips most of them at memchr's pace.
const unsigned char* find_marker(const unsigned char* p, size_t n) {
    const unsigned char* const end = p + n;
    while (end - p >= static_cast<std::ptrdiff_t>(sizeof kMarker)) {
        const auto* zero = static_cast<const unsigned char*>(
            std::memchr(p, 0, static_cast<size_t>(end - p) - (sizeof kMarker - 1)));
        if (zero == nullptr) return nullptr;
        if (std::memcmp(zero, kMarker, sizeof kMarker) == 0) return zero;
        p = zero + 1;
    }
    return nullptr;
}

uint32_t little_endian_u32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

GzipSource::GzipSource(ByteSource& raw, bool pieces_allowed)
    : raw_(raw), pieces_allowed_(pieces_allowed) {}

GzipSource::~GzipSource() {
    if (pieces_ != nullptr) libdeflate_free_decompressor(pieces_);
    if (z_ready_) inflateEnd(&z_);
}

ssize_t GzipSource::read_some(unsigned char* dst, size_t n, std::string& error) {
    while (n > 0) {
        if (out_pos_ < out_end_) {
            const size_t take = std::min(n, out_end_ - out_pos_);
            std::memcpy(dst, out_.data() + out_pos_, take);
            out_pos_ += take;
            return static_cast<ssize_t>(take);
        }
        if (!failure_.empty()) {
            error = failure_;
            return -1;
        }
        if (mode_ == Mode::ended) return 0;
        advance();
    }
    return 0;
}

void GzipSource::advance() {
    switch (mode_) {
        case Mode::header:
            start();
            break;
        case Mode::pieces:
            inflate_piece();
            break;
        case Mode::zlib_member:
        case Mode::zlib_rest:
            inflate_with_zlib();
            break;
        case Mode::trailer:
            check_trailer();
            break;
        case Mode::ended:
            break;
    }
}

bool GzipSource::read_more() {
    if (in_pos_ > 0) {
        std::memmove(in_.data(), in_.data() + in_pos_, unread());
        in_end_ -= in_pos_;
        in_pos_ = 0;
    }
    // Room for a read and for the final block put after a marker.
    if (in_.size() < in_end_ + kReadBytes + sizeof kFinalEmptyBlock) {
        in_.resize(in_end_ + kReadBytes + sizeof kFinalEmptyBlock);
    }
    std::string error;
    const ssize_t r = raw_.read_some(in_.data() + in_end_, kReadBytes, error);
    in_end_ += static_cast<size_t>(std::max<ssize_t>(r, 0));
    if (r < 0) {
        failure_ = error;
        return false;
    }
    if (r == 0) raw_ended_ = true;
    return true;
}

bool GzipSource::buffer_at_least(size_t bytes) {
    while (unread() < bytes && !raw_ended_) {
        if (!read_more()) return false;
    }
    return true;
}

// An empty source is an empty member's end, as zlib's reader took it.
void GzipSource::start() {
    if (!buffer_at_least(kHeaderBytes)) return;
    if (unread() == 0) {
        mode_ = Mode::ended;
        return;
    }
    if (pieces_allowed_ && unread() >= kHeaderBytes &&
        std::memcmp(in_.data() + in_pos_, kPlainHeader, sizeof kPlainHeader) == 0) {
        pieces_ = libdeflate_alloc_decompressor();
        if (pieces_ != nullptr) {
            in_pos_ += kHeaderBytes;
            mode_ = Mode::pieces;
            return;
        }
    }
    hand_to_zlib(15 + 16);
}

void GzipSource::inflate_piece() {
    for (;;) {
        const unsigned char* found =
            find_marker(in_.data() + in_pos_ + scan_from_, unread() - scan_from_);
        size_t consumed = 0;
        if (found != nullptr) {
            const size_t end = static_cast<size_t>(found - in_.data()) + sizeof kMarker;
            const Piece piece = inflate_range(end, true, consumed);
            if (piece != Piece::refused) {
                take_piece(out_end_, consumed);
                if (piece == Piece::last) mode_ = Mode::trailer;
                return;
            }
            // Not a piece's end (the marker's bytes belong to a block), or a
            // piece that refers back: try the next marker, a few times.
            scan_from_ = end - in_pos_ - sizeof kMarker + 1;
            if (++tries_ > kMostMarkersTried) return hand_to_zlib(-15);
            continue;
        }
        if (raw_ended_) {
            // No marker left: the rest holds the last piece and the trailer.
            if (inflate_range(in_end_, false, consumed) != Piece::last) {
                return hand_to_zlib(-15);
            }
            take_piece(out_end_, consumed);
            mode_ = Mode::trailer;
            return;
        }
        if (unread() > kLongestPieceInput) return hand_to_zlib(-15);
        scan_from_ = unread() < sizeof kMarker ? 0 : unread() - sizeof kMarker + 1;
        if (!read_more()) return;
    }
}

// Inflates in_[in_pos_, end) into out_ (from its start; out_end_ is then the
// bytes inflated): followed by a final empty block when `followed_by_marker`,
// in place of the bytes after the marker, which are put back afterwards.
GzipSource::Piece GzipSource::inflate_range(size_t end, bool followed_by_marker, size_t& consumed) {
    const size_t length = end - in_pos_;
    const size_t padded = length + (followed_by_marker ? sizeof kFinalEmptyBlock : 0);
    unsigned char after[sizeof kFinalEmptyBlock] = {};
    if (followed_by_marker) {
        std::memcpy(after, in_.data() + end, sizeof after);
        std::memcpy(in_.data() + end, kFinalEmptyBlock, sizeof kFinalEmptyBlock);
    }
    if (out_.size() < kFirstPieceOutput) out_.resize(kFirstPieceOutput);
    size_t used = 0, produced = 0;
    libdeflate_result result;
    for (;;) {
        result = libdeflate_deflate_decompress_ex(pieces_, in_.data() + in_pos_, padded,
                                                  out_.data(), out_.size(), &used, &produced);
        if (result != LIBDEFLATE_INSUFFICIENT_SPACE || out_.size() >= kLargestPieceOutput) break;
        out_.resize(out_.size() * 2);
    }
    if (followed_by_marker) {
        std::memcpy(in_.data() + end, after, sizeof after);
    }
    out_end_ = result == LIBDEFLATE_SUCCESS ? produced : 0;
    if (result != LIBDEFLATE_SUCCESS) return Piece::refused;
    if (followed_by_marker && used == padded) {
        consumed = length;
        return Piece::joined;
    }
    // The member's own final block ended before the marker (or there was none).
    if (used > length) return Piece::refused;
    consumed = used;
    return Piece::last;
}

void GzipSource::take_piece(size_t produced, size_t consumed) {
    out_pos_ = 0;
    out_end_ = produced;
    took_pieces_ = true;
    crc_ = static_cast<uint32_t>(libdeflate_crc32(crc_, out_.data(), produced));
    length_ += static_cast<uint32_t>(produced);
    if (produced >= kWindowBytes) {
        window_.assign(out_.data() + produced - kWindowBytes, out_.data() + produced);
    } else {
        window_.insert(window_.end(), out_.data(), out_.data() + produced);
        if (window_.size() > kWindowBytes) {
            window_.erase(window_.begin(),
                          window_.end() - static_cast<std::ptrdiff_t>(kWindowBytes));
        }
    }
    in_pos_ += consumed;
    scan_from_ = 0;
    tries_ = 0;
}

// 15 + 16: the whole member, header and trailer included; -15: the rest of
// the deflate stream from in_pos_, after the pieces inflated so far.
void GzipSource::hand_to_zlib(int window_bits) {
    out_pos_ = out_end_ = 0;
    if (inflateInit2(&z_, window_bits) != Z_OK) {
        failure_ = "failed to initialise the decompressor";
        return;
    }
    z_ready_ = true;
    if (window_bits < 0 && !window_.empty()) {
        inflateSetDictionary(&z_, window_.data(), static_cast<uInt>(window_.size()));
    }
    mode_ = window_bits < 0 ? Mode::zlib_rest : Mode::zlib_member;
}

void GzipSource::inflate_with_zlib() {
    if (out_.size() < kZlibOutput) out_.resize(kZlibOutput);
    out_pos_ = 0;
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(kZlibOutput);
    while (z_.avail_out == kZlibOutput) {
        if (unread() == 0) {
            if (raw_ended_ || !read_more()) {
                if (failure_.empty()) failure_ = "unexpected end of file";
                break;
            }
            if (unread() == 0) continue;
        }
        z_.next_in = in_.data() + in_pos_;
        z_.avail_in = static_cast<uInt>(std::min<size_t>(unread(), UINT_MAX));
        const int rc = inflate(&z_, Z_NO_FLUSH);
        in_pos_ = static_cast<size_t>(z_.next_in - in_.data());
        if (rc == Z_STREAM_END) {
            mode_ = mode_ == Mode::zlib_rest ? Mode::trailer : Mode::ended;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            // The bytes inflated before the failure (for a damaged trailer:
            // the end of the record) come first; the failure with the next read.
            failure_ = z_.msg != nullptr ? z_.msg : "corrupt deflate stream";
            break;
        }
    }
    out_end_ = kZlibOutput - z_.avail_out;
    if (mode_ != Mode::zlib_member) {  // zlib checks a whole member's trailer itself
        crc_ = static_cast<uint32_t>(libdeflate_crc32(crc_, out_.data(), out_end_));
        length_ += static_cast<uint32_t>(out_end_);
    }
}

// zlib's checks and words: the CRC-32 first, then the length.
void GzipSource::check_trailer() {
    if (!buffer_at_least(kTrailerBytes)) return;
    if (unread() < kTrailerBytes) {
        failure_ = "unexpected end of file";
        return;
    }
    const unsigned char* trailer = in_.data() + in_pos_;
    if (little_endian_u32(trailer) != crc_) {
        failure_ = "incorrect data check";
    } else if (little_endian_u32(trailer + 4) != length_) {
        failure_ = "incorrect length check";
    } else {
        in_pos_ += kTrailerBytes;
        mode_ = Mode::ended;
    }
}

}  // namespace quarvo_index
