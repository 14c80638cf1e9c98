/*
 * Loads row files made of an 8-byte header and packed values, either mapped in place or copied
 * into an owned buffer. Both routes first make sure that 8 bytes exist, then pass the header and
 * file size to check_bin_layout, whose verdict the later size arithmetic and allocation rely on.
 * Float data is used as stored, while one-byte values go through a bounded chunk and are widened
 * on the way.
 */
#include "io/bigann.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "io/file_descriptor.h"

namespace quarvo_tools::io {

namespace {

// Bounds the scratch buffer for the one-byte types: 4,194,304 values, so 4 MiB however large the
// file is.
constexpr uint64_t kChunkValues = uint64_t{4} << 20;

uint64_t value_bytes(BinValue value) {
    return value == BinValue::Float32 ? 4 : 1;
}

uint32_t read_u32(const unsigned char* bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Widens `count` values of the file's type to floats.
void widen(BinValue value, const unsigned char* bytes, uint64_t count, float* out) {
    if (value == BinValue::UInt8) {
        std::copy_n(bytes, count, out);
    } else {
        // The signed view matters: byte 0xFF must become -1.0 here, whereas the UInt8 branch makes
        // it 255.0.
        const auto* signed_bytes = reinterpret_cast<const signed char*>(bytes);
        std::copy_n(signed_bytes, count, out);
    }
}

}  // namespace

ToolsResult<BinLayout> check_bin_layout(const unsigned char header[8], uint64_t file_size,
                                        BinValue value, std::optional<uint64_t> dimension) {
    BinLayout layout{read_u32(header), read_u32(header + 4)};
    if (layout.dimension == 0) {
        return ToolsError::invalid_format("The header states dimension 0");
    }
    // Both factors come from 32-bit fields, so the first product fits, but the byte count may not.
    // Three rows of dimension 2 in Float32 need 3 × 2 × 4 + 8 = 32 bytes: 31 is too small, 33 is a
    // format error.
    uint64_t needed = 0;
    const bool overflows = __builtin_mul_overflow(layout.count, layout.dimension, &needed) ||
                           __builtin_mul_overflow(needed, value_bytes(value), &needed) ||
                           __builtin_add_overflow(needed, FbinReader::kDataOffset, &needed);
    // A wrapped count could match a small file; the maximum makes the next test refuse it.
    if (overflows) needed = UINT64_MAX;
    if (file_size < needed) return ToolsError::file_too_small(needed, file_size);
    if (file_size > needed) {
        return ToolsError::invalid_format(
            fmt::format("The header states {} rows of dimension {} ({} bytes with the header), "
                        "but the file has {} bytes",
                        layout.count, layout.dimension, needed, file_size));
    }
    if (dimension && *dimension != layout.dimension) {
        return ToolsError::dimension_mismatch(*dimension, layout.dimension);
    }
    return layout;
}

ToolsResult<FbinReader> FbinReader::open(const std::filesystem::path& path,
                                         std::optional<uint64_t> dimension) {
    auto map = MemoryMap::open_readonly(path);
    if (!map) return std::move(map).error();
    // Must come before the header is read through the mapping, which could otherwise reach past
    // its end.
    if (map->size() < kDataOffset) return ToolsError::file_too_small(kDataOffset, map->size());
    const auto* header = reinterpret_cast<const unsigned char*>(map->data());
    auto layout = check_bin_layout(header, map->size(), BinValue::Float32, dimension);
    if (!layout) return std::move(layout).error();
    return FbinReader(std::move(map).value(), *layout);
}

ToolsResult<VectorBuffer> read_bin_vectors(const std::filesystem::path& path, BinValue value,
                                           std::optional<uint64_t> dimension) {
    auto file = FileDescriptor::open_read(path);
    if (!file) return std::move(file).error();
    auto size = file->size();
    if (!size) return std::move(size).error();
    if (*size < FbinReader::kDataOffset) {
        return ToolsError::file_too_small(FbinReader::kDataOffset, *size);
    }
    unsigned char header[8];
    if (auto done = file->read_exact(header, sizeof header); !done) return std::move(done).error();
    auto layout = check_bin_layout(header, *size, value, dimension);
    if (!layout) return std::move(layout).error();
    VectorBuffer out(layout->count, layout->dimension);
    // Cannot wrap: the layout check has matched the byte count to the file size.
    const uint64_t total = layout->count * layout->dimension;
    if (value == BinValue::Float32) {
        if (auto done = file->read_exact(out.data(), total * sizeof(float)); !done) {
            return std::move(done).error();
        }
        return out;
    }
    // With zero rows the chunk is empty and the loop does not run.
    std::vector<unsigned char> chunk(static_cast<size_t>(std::min(total, kChunkValues)));
    for (uint64_t done = 0; done < total;) {
        const uint64_t count = std::min(total - done, kChunkValues);
        if (auto done = file->read_exact(chunk.data(), count); !done)
            return std::move(done).error();
        widen(value, chunk.data(), count, out.data() + done);
        done += count;
    }
    return out;
}

}  // namespace quarvo_tools::io
