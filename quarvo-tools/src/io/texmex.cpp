/*
 * Reads vector files whose rows each carry their own dimension into floats or an integer table.
 * start_scan opens the file, takes the dimension from row 0, derives the row size and row count,
 * and rewinds. read_rows then passes through the file once, checking the headers of a chunk before
 * a callback copies the values out to the place given by the row's number. Results are returned
 * only after the tail check, so a malformed file gives an error and no partial data.
 */
#include "io/texmex.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "io/file_descriptor.h"

namespace quarvo_tools::io {

namespace {

// Target size of one read, 4 MiB; a longer row is still read whole.
constexpr uint64_t kChunkBytes = uint64_t{4} << 20;

uint64_t value_bytes(VecsValue value) {
    return value == VecsValue::UInt8 ? 1 : 4;
}

std::string_view extension_of(VecsValue value) {
    switch (value) {
        case VecsValue::Float32:
            return ".fvecs";
        case VecsValue::UInt8:
            return ".bvecs";
        case VecsValue::Int32:
            break;
    }
    return ".ivecs";
}

int32_t row_header(const unsigned char* row) {
    int32_t stated = 0;
    // Copied because a header may be unaligned: with 5 one-byte values a row takes 9 bytes, so row
    // 1 starts at offset 9. The bytes are taken in the host's order, which matches the file on
    // little-endian machines.
    std::memcpy(&stated, row, sizeof stated);
    return stated;
}

ToolsError other_dimension(VecsValue value, uint64_t row, int32_t stated, uint64_t dimension) {
    return ToolsError::invalid_format(
        fmt::format("Row {} states dimension {}, but row 0 states {}: every row of a {} file "
                    "must have the same dimension",
                    row, stated, dimension, extension_of(value)));
}

// The rows of an opened file, checked row by row and handed to `take(rows,
// count, first_row)` a chunk at a time (`rows` holds `count` whole rows,
// headers included).
struct VecsScan {
    FileDescriptor file;
    VecsValue value;
    uint64_t file_size = 0;
    uint64_t dimension = 0;  // stated by row 0
    uint64_t row_bytes = 0;  // 4 + dimension × value bytes
    uint64_t rows = 0;       // whole rows

    // Can run once per scan: it reads sequentially from the current position, which start_scan
    // leaves at row 0, and does not rewind.
    template <typename Take>
    ToolsResult<void> read_rows(Take take) {
        // No whole row means an empty file or one that ends inside row 0; check_tail tells them
        // apart.
        if (rows == 0) return check_tail();
        // For 128 floats a row takes 516 bytes and a chunk holds 8128 rows. The minimum of 1
        // matters for rows above 4 MiB, where the division gives 0 and the loop would not advance.
        const uint64_t chunk_rows = std::max<uint64_t>(1, kChunkBytes / row_bytes);
        std::vector<unsigned char> chunk(
            static_cast<size_t>(std::min(chunk_rows, rows) * row_bytes));
        for (uint64_t first = 0; first < rows; first += chunk_rows) {
            const uint64_t count = std::min(chunk_rows, rows - first);
            if (auto done = file.read_exact(chunk.data(), count * row_bytes); !done) return done;
            for (uint64_t r = 0; r < count; ++r) {
                const int32_t stated = row_header(chunk.data() + r * row_bytes);
                // The whole chunk passes this check before `take` sees it, so the callbacks can
                // skip the headers unread. Earlier chunks have already been handed over when a
                // later one fails.
                if (stated < 0 || static_cast<uint64_t>(stated) != dimension) {
                    return other_dimension(value, first + r, stated, dimension);
                }
            }
            take(chunk.data(), count, first);
        }
        return check_tail();
    }

    // Bytes after the last whole row: a row whose header differs, or a row cut short.
    ToolsResult<void> check_tail() {
        // The row count was rounded down, so the tail is shorter than one row. With 3 floats a row
        // takes 16 bytes, and a 40-byte file has 2 rows and a tail of 8.
        const uint64_t tail = file_size - rows * row_bytes;
        if (tail == 0) return {};
        // Four bytes make a complete header, read from where the last whole row ended. A different
        // dimension there is reported in preference to a short row, since the expected row length
        // then does not apply.
        if (tail >= 4) {
            unsigned char header[4];
            if (auto done = file.read_exact(header, 4); !done) return done;
            const int32_t stated = row_header(header);
            if (stated < 0 || static_cast<uint64_t>(stated) != dimension) {
                return other_dimension(value, rows, stated, dimension);
            }
        }
        return ToolsError::invalid_format(fmt::format(
            "The file ends inside row {}: {} of its {} bytes are there", rows, tail, row_bytes));
    }
};

// Opens the file and reads row 0's dimension. An empty file takes `dimension`.
ToolsResult<VecsScan> start_scan(const std::filesystem::path& path, VecsValue value,
                                 std::optional<uint64_t> dimension) {
    auto file = FileDescriptor::open_read(path);
    if (!file) return std::move(file).error();
    auto size = file->size();
    if (!size) return std::move(size).error();
    VecsScan scan{std::move(file).value(), value, *size};
    if (scan.file_size == 0) {
        if (!dimension) {
            return ToolsError::invalid_format(fmt::format(
                "The {} file is empty: no row states the dimension", extension_of(value)));
        }
        if (*dimension == 0) return ToolsError::invalid_argument("Dimension cannot be 0");
        scan.dimension = *dimension;
        scan.row_bytes = 4;  // no row is read
        return scan;
    }
    if (scan.file_size < 4) return ToolsError::file_too_small(4, scan.file_size);
    unsigned char header[4];
    if (auto done = scan.file.read_exact(header, 4); !done) return std::move(done).error();
    const int32_t stated = row_header(header);
    if (stated <= 0) {
        return ToolsError::invalid_format(
            fmt::format("Row 0 states dimension {}; a {} row starts with its dimension, at least 1",
                        stated, extension_of(value)));
    }
    scan.dimension = static_cast<uint64_t>(stated);
    if (dimension && *dimension != scan.dimension) {
        return ToolsError::dimension_mismatch(*dimension, scan.dimension);
    }
    // The stated dimension is at most 2^31 - 1, so this cannot overflow 64 bits. A .bvecs row of
    // dimension 128 takes 132 bytes.
    scan.row_bytes = 4 + scan.dimension * value_bytes(value);
    scan.rows = scan.file_size / scan.row_bytes;
    // Reading the dimension moved the position past row 0's header, which read_rows expects to
    // read again.
    if (auto done = scan.file.seek(0); !done) return std::move(done).error();
    return scan;
}

}  // namespace

ToolsResult<VectorBuffer> read_vecs_vectors(const std::filesystem::path& path, VecsValue value,
                                            std::optional<uint64_t> dimension) {
    auto scan = start_scan(path, value, dimension);
    if (!scan) return std::move(scan).error();
    const uint64_t dim = scan->dimension;
    // The floats start uninitialised; a successful read_rows fills them all, and on failure the
    // buffer is dropped.
    VectorBuffer out(scan->rows, dim);
    const uint64_t row_bytes = scan->row_bytes;
    auto error = scan->read_rows([&](const unsigned char* rows, uint64_t count, uint64_t first) {
        for (uint64_t r = 0; r < count; ++r) {
            const unsigned char* values = rows + r * row_bytes + 4;
            float* target = out.data() + (first + r) * dim;
            if (value == VecsValue::UInt8) {
                // Converts each byte to a float of the same value, 0 to 255.
                std::copy_n(values, dim, target);
            } else {
                // A bitwise copy with no numeric conversion, right for values that are already
                // float32.
                std::memcpy(target, values, dim * sizeof(float));
            }
        }
    });
    if (!error) return std::move(error).error();
    return out;
}

ToolsResult<IntegerTable> read_ivecs(const std::filesystem::path& path) {
    // Without a dimension to fall back on, an empty file is an error here.
    auto scan = start_scan(path, VecsValue::Int32, std::nullopt);
    if (!scan) return std::move(scan).error();
    IntegerTable table;
    table.rows = scan->rows;
    table.cols = scan->dimension;
    table.values.resize(static_cast<size_t>(table.rows * table.cols));
    const uint64_t row_bytes = scan->row_bytes;
    auto error = scan->read_rows([&](const unsigned char* rows, uint64_t count, uint64_t first) {
        for (uint64_t r = 0; r < count; ++r) {
            const unsigned char* values = rows + r * row_bytes + 4;
            int64_t* target = table.values.data() + (first + r) * table.cols;
            for (uint64_t c = 0; c < table.cols; ++c) {
                int32_t id = 0;
                std::memcpy(&id, values + c * 4, 4);
                // Widening keeps the sign: -1 in the file is -1 in the table.
                target[c] = id;
            }
        }
    });
    if (!error) return std::move(error).error();
    return table;
}

}  // namespace quarvo_tools::io
