/*
 * Reads rows of a vector file into an owned buffer, choosing the NPY or raw reader by extension.
 * Each reader settles the file's size, shape and dimension before it allocates the row buffer, so
 * a false header fails early and not in a huge allocation. The shard is then turned into a row
 * range, and one seek and one exact read fetch just those rows. Reading everything is the same
 * path with a default shard.
 */
#include "io/direct.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "io/file_descriptor.h"
#include "io/npy.h"
#include "io/npy_header.h"
#include "io/vector_format.h"

namespace quarvo_tools::io {

namespace {

// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    // Valid stretches are copied and a bad one becomes a single mark: in E2 82 41 the first two
    // bytes give one U+FFFD and 41 stays as "A".
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t bad = find_invalid_utf8(bytes);
        if (bad == std::string_view::npos) {
            out += bytes;
            break;
        }
        out += bytes.substr(0, bad);
        out += "\xEF\xBF\xBD";
        // Skip the lead byte and any continuation bytes that belong to it.
        size_t skip = 1;
        while (bad + skip < bytes.size() && skip < 4 &&
               (static_cast<unsigned char>(bytes[bad + skip]) & 0xC0) == 0x80) {
            ++skip;
        }
        bytes.remove_prefix(bad + skip);
    }
    return out;
}

// The direct reader's words for a refused preamble.
ToolsError preamble_error(const NpyPreamble& preamble) {
    // The fault must be set, since the optional is dereferenced unchecked. Both length faults
    // leave the switch and share the end-of-file error.
    switch (*preamble.fault) {
        case NpyPreambleFault::BadMagic:
            return ToolsError::invalid_format("Invalid NPY magic bytes");
        case NpyPreambleFault::UnsupportedVersion:
            return ToolsError::invalid_format(
                fmt::format("Unsupported NPY version: {}.{}", preamble.major, preamble.minor));
        case NpyPreambleFault::Truncated:
        case NpyPreambleFault::HeaderPastEnd:
            break;
    }
    return ToolsError::io(OsError::unexpected_eof());
}

ToolsResult<RowSlice> read_npy_direct(const std::filesystem::path& path,
                                      std::optional<uint64_t> dimension, RowShard shard) {
    auto file = FileDescriptor::open_read(path);
    if (!file) return std::move(file).error();
    auto size = file->size();
    if (!size) return std::move(size).error();

    std::array<unsigned char, kNpyPreambleMaxBytes> start{};
    // Capped at the file size so that a short file gets past read_exact and is judged by
    // read_npy_preamble.
    const auto start_size = static_cast<size_t>(std::min<uint64_t>(size.value(), start.size()));
    if (auto done = file->read_exact(start.data(), start_size); !done)
        return std::move(done).error();
    const auto preamble = read_npy_preamble({start.data(), start_size}, size.value());
    // A header running past the end would only fail once read; fail before
    // allocating room for it.
    if (preamble.fault) return preamble_error(preamble);
    const uint64_t prefix = preamble.header_offset;
    const uint64_t header_len = preamble.header_length;
    // The first read was not sized to this preamble, so the position need not be where the header
    // text starts.
    if (auto done = file->seek(prefix); !done) return std::move(done).error();
    std::string raw_header(static_cast<size_t>(header_len), '\0');
    if (auto done = file->read_exact(raw_header.data(), header_len); !done)
        return std::move(done).error();
    // The parsers see this repaired text, but the raw header_len still places the data, since a
    // replacement can change the string's size.
    const std::string header = utf8_lossy(raw_header);

    auto shape = parse_npy_shape(header);
    if (!shape) return std::move(shape).error();
    const auto [rows, cols] = shape.value();

    // The same content checks as the memory-mapped path, with its messages.
    if (auto done = check_npy_float32_c_order(header); !done) return std::move(done).error();
    if (dimension && *dimension != cols) return ToolsError::dimension_mismatch(*dimension, cols);

    // Once this product is known to fit 64 bits, the row offsets below fit too, provided the
    // shard's range lies within the file's rows. Extra bytes after the data are accepted, missing
    // ones are not.
    const auto bytes = checked_f32_bytes(rows, cols);
    if (!bytes) {
        return ToolsError::invalid_format(fmt::format(
            "Shape ({}, {}) is too large: its data size overflows 64 bits", rows, cols));
    }
    // Short data would only fail once read; fail before allocating for it.
    if (size.value() - prefix - header_len < *bytes)
        return ToolsError::io(OsError::unexpected_eof());

    const RowRange range = shard.rows_of(rows);
    // With data starting at byte 128, cols 3 and a shard beginning at row 2, the seek goes to 128
    // + 2 × 3 × 4 = 152.
    if (auto done = file->seek(prefix + header_len + range.begin * cols * 4); !done)
        return std::move(done).error();
    VectorBuffer buffer(range.size(), cols);
    if (auto done = file->read_exact(buffer.data(), range.size() * cols * 4); !done)
        return std::move(done).error();
    return RowSlice{std::move(buffer), range.begin, rows};
}

ToolsResult<RowSlice> read_raw_direct(const std::filesystem::path& path,
                                      std::optional<uint64_t> dimension, RowShard shard) {
    // The row count is derived from the size: 48 bytes at dimension 4 are 12 floats and 3 rows,
    // while dimension 5 is refused.
    if (!dimension) return ToolsError::invalid_argument("Dimension required for raw format");
    auto file = FileDescriptor::open_read(path);
    if (!file) return std::move(file).error();
    auto size = file->size();
    if (!size) return std::move(size).error();
    if (size.value() % 4 != 0)
        return ToolsError::invalid_format("File size not a multiple of 4 bytes");
    // Needed before the remainder and the division below, which are undefined for zero.
    if (*dimension == 0) return ToolsError::invalid_argument("Dimension cannot be 0");
    const uint64_t floats = size.value() / 4;
    if (floats % *dimension != 0) {
        return ToolsError::invalid_format(fmt::format(
            "File contains {} floats, not divisible by dimension {}", floats, *dimension));
    }
    const uint64_t rows = floats / *dimension;
    const RowRange range = shard.rows_of(rows);
    if (auto done = file->seek(range.begin * *dimension * 4); !done) return std::move(done).error();
    VectorBuffer buffer(range.size(), *dimension);
    if (auto done = file->read_exact(buffer.data(), range.size() * *dimension * 4); !done)
        return std::move(done).error();
    return RowSlice{std::move(buffer), range.begin, rows};
}

}  // namespace

// Maps the parser's faults to messages and insists on exactly two entries, so a lone 5 ends in
// "Expected 2D shape, got [5]".
ToolsResult<std::pair<uint64_t, uint64_t>> parse_npy_shape(std::string_view header) {
    const auto found = npy_shape_numbers(header, NpyTupleEnd::FirstAfterOpen);
    if (const auto* problem = std::get_if<NpyShapeProblem>(&found)) {
        switch (problem->fault) {
            case NpyShapeFault::NoKey:
                return ToolsError::invalid_format("No shape in NPY header");
            case NpyShapeFault::NoOpen:
                return ToolsError::invalid_format("No shape tuple");
            case NpyShapeFault::NoClose:
            case NpyShapeFault::CloseBeforeOpen:
                return ToolsError::invalid_format("Unclosed shape tuple");
            case NpyShapeFault::RepeatedKey:
            case NpyShapeFault::BadEntry:
                break;
        }
        // Reached for a repeated key or a bad entry, where the parser's own detail is passed on.
        return ToolsError::invalid_format(problem->detail);
    }
    const auto& numbers = std::get<std::vector<uint64_t>>(found);
    if (numbers.size() != 2) {
        return ToolsError::invalid_format(
            fmt::format("Expected 2D shape, got [{}]", fmt::join(numbers, ", ")));
    }
    return std::pair<uint64_t, uint64_t>{numbers[0], numbers[1]};
}

ToolsResult<RowSlice> read_vector_rows_direct(const std::filesystem::path& path,
                                              std::optional<uint64_t> dimension, RowShard shard) {
    const auto extension = path_extension(path);
    // A path without an extension matches neither reader and ends in the error at the bottom.
    const std::string ext = extension.value_or("");
    if (ext == "npy") return read_npy_direct(path, dimension, shard);
    if (ext == "f32" || ext == "bin" || ext == "raw")
        return read_raw_direct(path, dimension, shard);
    return ToolsError::invalid_format("Unknown extension: " + ext);
}

ToolsResult<VectorBuffer> read_vectors_direct(const std::filesystem::path& path,
                                              std::optional<uint64_t> dimension) {
    auto slice = read_vector_rows_direct(path, dimension, RowShard{});
    if (!slice) return std::move(slice).error();
    // The move is explicit because a return does not move a member by itself; first_row and
    // file_rows are dropped.
    return std::move(slice->rows);
}

}  // namespace quarvo_tools::io
