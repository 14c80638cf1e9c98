// The gzip member writer: blocks of the record deflated independently by
// libdeflate in parallel and joined into one deflate stream.
#include "file/gzip_member_writer.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <tbb/enumerable_thread_specific.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "file/deflate_join.h"
#include "file/os_error_text.h"
#include "runtime/ordered_pipeline.h"

namespace quarvo_index {

bool FileSink::write(const void* p, size_t n) {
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
        written_ += static_cast<uint64_t>(w);
    }
    if (written_ - writeback_from_ >= kWritebackStep) start_writeback();
    return true;
}

void FileSink::start_writeback() {
    // Best effort: the final sync reports what fails, and file systems that
    // cannot do this still sync.
    (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from_),
                            static_cast<off_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
    writeback_from_ = written_;
}

bool MemorySink::write(const void* p, size_t n) {
    const auto* b = static_cast<const std::byte*>(p);
    out_.insert(out_.end(), b, b + n);
    return true;
}

namespace {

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

std::string write_error(const ByteSink& writer) {
    return "Serialization failed: " + os_error_text(writer.error());
}

// The gzip member's deflate stream: blocks of the record taken in order,
// deflated in parallel and written in order. Adds the record's CRC-32 and
// length to `crc` and `length`.
Expected<void> write_deflate_stream(RecordSource& source, ByteSink& writer, int level,
                                    uint32_t& crc, uint64_t& length) {
    bool failed = false;
    tbb::enumerable_thread_specific<Compressor> compressors(
        [level] { return Compressor(libdeflate_alloc_compressor(level)); });
    tbb::enumerable_thread_specific<RecordBuffer> encoded;
    const size_t in_flight = 2 * std::max<size_t>(1, std::thread::hardware_concurrency());
    quarvo::ordered_pipeline<Block>(
        in_flight,
        [&]() -> std::optional<Block> {
            if (source.done()) return std::nullopt;
            Block block;
            block.piece = source.next_piece(kBlockBytes);
            block.last = block.piece.last;
            return block;
        },
        [&](Block& block) {
            RecordBuffer& record = encoded.local();
            source.encode(block.piece, record);
            deflate_block(block, record.bytes, compressors.local().get());
        },
        [&](Block& block) {
            if (failed) return;
            if (block.failed) {
                failed = true;
                return;
            }
            crc = static_cast<uint32_t>(
                crc32_combine(crc, block.crc, static_cast<z_off_t>(block.length)));
            length += block.length;
            if (!writer.write(block.compressed.data(), block.compressed.size())) failed = true;
        });
    if (!failed) return {};
    if (writer.error() != 0) return Expected<void>::failure(write_error(writer));
    return Expected<void>::failure("Serialization failed: compression failed");
}

}  // namespace

// The whole gzip member: fixed header, deflate stream, CRC-32 and length.
Expected<void> write_gzip_member(RecordSource& source, ByteSink& writer, int level) {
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

}  // namespace quarvo_index
