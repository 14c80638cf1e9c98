/*
 * Turns ground truth files into a NeighborTable of wide ids, with negative entries mapped to
 * kNoNeighbor. read_neighbor_table chooses by extension: HDF5 and ivecs files go through readers
 * that return an IntegerTable, and other paths go to read_neighbor_table_npy. That function loads
 * the whole file, checks preamble, header fields, element type and data size in that order, and
 * only then decodes the values. reason() turns the resulting errors into text for messages.
 */
#include "io/neighbor_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "io/hdf5_file.h"
#include "io/npy.h"
#include "io/npy_header.h"
#include "io/texmex.h"
#include "io/vector_format.h"

namespace quarvo_tools::bench {

using VectorId = quarvo::WideId;

namespace {

static_assert(std::endian::native == std::endian::little,
              "NPY integers are read in place as little-endian values");

// Reads in chunks until fread returns 0, so the size need not be known beforehand. The unique_ptr
// closes the file on each return.
ToolsResult<std::vector<unsigned char>> read_file(const std::filesystem::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return ToolsError::io_errno(errno);
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    if (std::ferror(file.get())) return ToolsError::io_errno(errno);
    return bytes;
}

// Decodes `count` packed values of type T. The caller must have checked that `data` holds count ×
// sizeof(T) bytes, as nothing is checked here.
template <typename T>
void widen_ids(const unsigned char* data, size_t count, std::vector<VectorId>& out) {
    out.resize(count);
    for (size_t i = 0; i < count; ++i) {
        T value;
        // Copied byte by byte because the header may end at any offset, so `data` need not be
        // aligned for T.
        std::memcpy(&value, data + i * sizeof(T), sizeof(T));
        if constexpr (std::is_signed_v<T>) {
            // The sentinel has both halves set to all ones, while a file's value has a high half
            // of 0. Even the uint64 value 2^64 - 1 therefore stays a real id.
            out[i] = value < 0 ? kNoNeighbor : VectorId{0, static_cast<uint64_t>(value)};
        } else {
            out[i] = VectorId{0, static_cast<uint64_t>(value)};
        }
    }
}

}  // namespace

std::string reason(const ToolsError& error) {
    if (error.io_error()) return error.io_error()->to_string();
    // The counted kinds carry no text of their own.
    return error.text().empty() ? error.message() : error.text();
}

ToolsResult<NeighborTable> read_neighbor_table_npy(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::move(bytes).error();
    const std::vector<unsigned char>& file = *bytes;
    // 10 bytes is the shortest version 1 preamble: 6 of magic, 2 of version and 2 of header
    // length.
    if (file.size() < 10) return ToolsError::invalid_format("not an NPY file");
    // The span is capped at the preamble's maximum, but the full size goes along so that the
    // header's end can be checked against the whole file.
    const auto preamble = io::read_npy_preamble(
        {file.data(), std::min(file.size(), io::kNpyPreambleMaxBytes)}, file.size());
    if (preamble.fault == io::NpyPreambleFault::BadMagic) {
        return ToolsError::invalid_format("not an NPY file");
    }
    if (preamble.fault == io::NpyPreambleFault::UnsupportedVersion) {
        return ToolsError::invalid_format(
            fmt::format("unsupported NPY version {}", preamble.major));
    }
    // What remains is a header running past the end, or a length field cut off, as in a 10-byte
    // version 2 file whose field ends at byte 12.
    if (preamble.fault) return ToolsError::invalid_format("truncated NPY header");
    const size_t header_start = static_cast<size_t>(preamble.header_offset);
    const size_t header_len = static_cast<size_t>(preamble.header_length);
    // A view into `bytes`, which must outlive it.
    const std::string_view header(reinterpret_cast<const char*>(file.data()) + header_start,
                                  header_len);

    auto descr = io::npy_header_field(header, "descr");
    auto fortran = io::npy_header_field(header, "fortran_order");
    auto shape = io::NpyReader::extract_shape(header);
    if (!descr) return ToolsError::invalid_format(descr.error().message());
    if (!fortran) return ToolsError::invalid_format(fortran.error().message());
    if (!shape) return ToolsError::invalid_format(shape.error().message());
    if (*fortran != "False")
        return ToolsError::invalid_format("Fortran-ordered arrays are not supported");

    std::string type = *descr;
    // '=' (native) and '|' (no byte order) are treated as little-endian, which the assertion above
    // makes true for native order. So \"=i8\" becomes \"<i8\", while \">i8\" keeps its mark and is
    // refused below.
    if (!type.empty() && (type[0] == '<' || type[0] == '=' || type[0] == '|')) type[0] = '<';
    size_t width = 0;
    if (type == "<i4" || type == "<u4") {
        width = 4;
    } else if (type == "<i8" || type == "<u8") {
        width = 8;
    } else {
        return ToolsError::invalid_format(
            fmt::format("element type '{}' is not a little-endian 32- or 64-bit integer", *descr));
    }

    NeighborTable table;
    table.rows = static_cast<size_t>(shape->first);
    table.cols = static_cast<size_t>(shape->second);
    const size_t data_start = header_start + header_len;
    const size_t count = table.rows * table.cols;
    // Dividing back exposes a wrapped product: with a 64-bit size_t, 2^33 rows of 2^32 columns
    // give a count of 0, and 0 / 2^32 is not 2^33. Zero columns are excluded to avoid dividing by
    // zero.
    if (table.cols != 0 && count / table.cols != table.rows) {
        return ToolsError::invalid_format("shape too large");
    }
    // The subtraction cannot go below zero, since the preamble check refused headers past the end.
    // Dividing the available bytes avoids an overflow in count × width. Extra bytes after the data
    // are accepted.
    if ((file.size() - data_start) / width < count) {
        return ToolsError::invalid_format(fmt::format(
            "file holds fewer than the {} ids of shape ({}, {})", count, table.rows, table.cols));
    }
    const unsigned char* data = file.data() + data_start;
    // The type check above left four spellings, so exactly one of these lines runs.
    if (type == "<i4") widen_ids<int32_t>(data, count, table.ids);
    if (type == "<u4") widen_ids<uint32_t>(data, count, table.ids);
    if (type == "<i8") widen_ids<int64_t>(data, count, table.ids);
    if (type == "<u8") widen_ids<uint64_t>(data, count, table.ids);
    return table;
}

ToolsResult<NeighborTable> read_neighbor_table(const std::filesystem::path& path,
                                               const std::optional<std::string>& dataset) {
    const auto format = io::VectorFormat::from_extension(path);
    const bool hdf5 = format && *format == io::VectorFormat::Hdf5;
    // Tested before any file is read, so a misplaced dataset name is reported even when the file
    // is missing.
    if (dataset && !hdf5) {
        return ToolsError::invalid_argument(
            fmt::format("a dataset ('{}') can be named only for an HDF5 file", *dataset));
    }
    const bool ivecs = format && *format == io::VectorFormat::Ivecs;
    if (!hdf5 && !ivecs) return read_neighbor_table_npy(path);
    auto read =
        hdf5 ? io::read_hdf5_integers(path, dataset.value_or("neighbors")) : io::read_ivecs(path);
    if (!read) return std::move(read).error();
    NeighborTable table;
    table.rows = static_cast<size_t>(read->rows);
    table.cols = static_cast<size_t>(read->cols);
    table.ids.resize(read->values.size());
    for (size_t i = 0; i < table.ids.size(); ++i) {
        const int64_t id = read->values[i];
        // The same mapping as in widen_ids, so callers see one form of empty slot for all formats.
        table.ids[i] = id < 0 ? kNoNeighbor : VectorId{0, static_cast<uint64_t>(id)};
    }
    return table;
}

}  // namespace quarvo_tools::bench
