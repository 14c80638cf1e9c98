/*
 * Writes row-major floats as NPY, fbin or fvecs. The first two put a single header ahead of the
 * data, which goes out in one write; fvecs needs the dimension before each row, so its rows are
 * assembled in chunks. write_row_file checks the format's limits, creates the file, writes it and
 * closes it, passing on the first error. Numbers are written in the host's byte order, without
 * swapping.
 */
#include "io/vector_writers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "io/file_descriptor.h"

namespace quarvo_tools::io {

namespace {

constexpr uint64_t kChunkBytes = uint64_t{4} << 20;

void append_u32(std::string& out, uint32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    out.append(bytes, 4);
}

ToolsResult<void> check_fits(RowFileFormat format, uint64_t count, uint64_t dimension) {
    constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
    constexpr uint64_t kI32 = std::numeric_limits<int32_t>::max();
    // Both header fields are uint32, and write_row_file casts to that width without a further
    // check.
    if (format == RowFileFormat::Fbin && (count > kU32 || dimension > kU32)) {
        return ToolsError::invalid_argument(
            fmt::format("An .fbin file holds at most {} rows and dimensions; these are {} × {}",
                        kU32, count, dimension));
    }
    // The row count needs no limit, because an fvecs file does not state it.
    if (format == RowFileFormat::Fvecs && dimension > kI32) {
        return ToolsError::invalid_argument(
            fmt::format("An .fvecs row states its dimension as int32; {} does not fit", dimension));
    }
    return {};
}

// Rows each preceded by its dimension as int32, written a chunk at a time.
ToolsResult<void> write_fvecs_rows(FileDescriptor& file, std::span<const float> rows,
                                   uint64_t count, uint64_t dimension) {
    const uint64_t row_bytes = 4 + dimension * 4;
    // With 96 floats a row takes 388 bytes and a chunk 10810 rows. Without the minimum of 1, a row
    // above 4 MiB would give 0 and the loop would never advance.
    const uint64_t chunk_rows = std::max<uint64_t>(1, kChunkBytes / row_bytes);
    std::string chunk;
    for (uint64_t first = 0; first < count; first += chunk_rows) {
        chunk.clear();
        const uint64_t end = std::min(count, first + chunk_rows);
        for (uint64_t r = first; r < end; ++r) {
            append_u32(chunk, static_cast<uint32_t>(dimension));
            chunk.append(reinterpret_cast<const char*>(rows.data() + r * dimension),
                         static_cast<size_t>(dimension * 4));
        }
        if (auto done = file.write_all(chunk.data(), chunk.size()); !done) return done;
    }
    return {};
}

}  // namespace

std::string npy_float32_header(uint64_t count, uint64_t dimension) {
    std::string dict = fmt::format(
        "{{'descr': '<f4', 'fortran_order': False, 'shape': ({}, {}), }}", count, dimension);
    // Magic (6), version (2), length (2), the dictionary, spaces, a line feed.
    const size_t unpadded = 10 + dict.size() + 1;
    // Pads the whole header to a multiple of 64 bytes. For shape (1000, 128) the dictionary has 64
    // characters, so `unpadded` is 75 and 53 spaces bring the total to 128. The outer modulo turns
    // a padding of 64 into 0.
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict += '\n';
    // The explicit length keeps the final zero byte, where a C-string constructor would stop.
    std::string out("\x93NUMPY\x01\x00", 8);
    // Two 64-bit numbers cannot bring the dictionary near 65535 bytes, so the cast loses nothing.
    // The low byte goes first: 118 is stored as 76 00.
    const auto length = static_cast<uint16_t>(dict.size());
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>(length >> 8));
    return out + dict;
}

ToolsResult<void> write_row_file(const std::filesystem::path& path, RowFileFormat format,
                                 std::span<const float> rows, uint64_t count, uint64_t dimension) {
    // Comes before the file is created, so a refused shape leaves the path untouched.
    if (auto done = check_fits(format, count, dimension); !done) return done;
    auto file = FileDescriptor::create(path);
    if (!file) return std::move(file).error();
    ToolsResult<void> written;
    if (format == RowFileFormat::Fvecs) {
        written = write_fvecs_rows(*file, rows, count, dimension);
    } else {
        std::string header;
        if (format == RowFileFormat::Npy) {
            header = npy_float32_header(count, dimension);
        } else {
            append_u32(header, static_cast<uint32_t>(count));
            append_u32(header, static_cast<uint32_t>(dimension));
        }
        written = file->write_all(header.data(), header.size());
        // `rows` must hold count × dimension floats; its own size is not consulted.
        if (written) written = file->write_all(rows.data(), count * dimension * 4);
    }
    if (!written) return written;
    // The result of closing is returned, so an error that shows up only then still reaches the
    // caller.
    return file->close();
}

}  // namespace quarvo_tools::io
