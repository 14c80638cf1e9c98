/*
 * Opens float32 NPY files as a row-major array, using the mapped file itself where alignment
 * allows. NpyReader::open maps the path and from_mmap does the checking: preamble, UTF-8, dtype
 * and order, shape, data size, then the wanted dimension. A reader is built only after all of
 * these pass, and it keeps the map alive for as long as its data pointer may need it.
 * extract_shape and checked_f32_bytes do not depend on a reader and can be used alone.
 */
#include "io/npy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "io/npy_header.h"
#include "io/vector_format.h"
#include "report/logging.h"

namespace quarvo_tools::io {

namespace {

constexpr std::string_view kLogTarget = "quarvo_tools::io::npy";

// The mapped reader's words for a refused preamble.
ToolsError preamble_error(const NpyPreamble& preamble) {
    // Dereferences the fault, so this may be called only for a preamble that has one.
    switch (*preamble.fault) {
        case NpyPreambleFault::Truncated:
            return ToolsError::invalid_npy_header("File too small for v2 header");
        case NpyPreambleFault::BadMagic:
            return ToolsError::invalid_npy_header("Missing magic bytes '\\x93NUMPY'");
        case NpyPreambleFault::UnsupportedVersion:
            return ToolsError::invalid_npy_header(
                fmt::format("Unsupported version: {}.{}", preamble.major, preamble.minor));
        case NpyPreambleFault::HeaderPastEnd:
            // Leaves the switch for the return below, which also gives the function a result on
            // every path.
            break;
    }
    return ToolsError::invalid_npy_header("Header extends past file end");
}

}  // namespace

// Each product is checked separately: 2^32 rows of 2^30 columns make 2^62 floats, which fit, but
// their 2^64 bytes do not, so the result is empty.
std::optional<uint64_t> checked_f32_bytes(uint64_t rows, uint64_t cols) {
    uint64_t floats = 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(rows, cols, &floats)) return std::nullopt;
    if (__builtin_mul_overflow(floats, uint64_t{4}, &bytes)) return std::nullopt;
    return bytes;
}

ToolsResult<std::pair<uint64_t, uint64_t>> NpyReader::extract_shape(std::string_view header) {
    const auto found = npy_shape_numbers(header, NpyTupleEnd::FirstAfterKey);
    // The first four faults carry no detail and get their words here; the last two bring their own
    // text in `detail`.
    if (const auto* problem = std::get_if<NpyShapeProblem>(&found)) {
        switch (problem->fault) {
            case NpyShapeFault::NoKey:
                return ToolsError::invalid_npy_header("Could not find 'shape'");
            case NpyShapeFault::NoOpen:
                return ToolsError::invalid_npy_header("Could not find shape tuple");
            case NpyShapeFault::NoClose:
                return ToolsError::invalid_npy_header("Could not find shape tuple end");
            case NpyShapeFault::CloseBeforeOpen:
                return ToolsError::invalid_npy_header("Shape tuple end comes before its start");
            case NpyShapeFault::RepeatedKey:
            case NpyShapeFault::BadEntry:
                break;
        }
        return ToolsError::invalid_npy_header(problem->detail);
    }
    const auto& numbers = std::get<std::vector<uint64_t>>(found);
    // \"(1000,)\" gives (1000, 1) and \"(1000, 128)\" gives (1000, 128). An empty tuple has 0
    // numbers and falls through to the error, as do three or more.
    if (numbers.size() == 1) return std::pair<uint64_t, uint64_t>{numbers[0], 1};
    if (numbers.size() == 2) return std::pair<uint64_t, uint64_t>{numbers[0], numbers[1]};
    return ToolsError::invalid_npy_header(
        fmt::format("Expected 1D or 2D array, got {} dimensions", numbers.size()));
}

ToolsResult<NpyReader> NpyReader::open(const std::filesystem::path& path,
                                       std::optional<uint64_t> dimension) {
    auto map = MemoryMap::open_readonly(path);
    if (!map) return std::move(map).error();
    return from_mmap(std::move(map).value(), dimension);
}

ToolsResult<NpyReader> NpyReader::from_mmap(MemoryMap map, std::optional<uint64_t> dimension) {
    const std::byte* bytes = map.data();
    const uint64_t length = map.size();
    // Even the shortest preamble, version 1, takes 10 bytes. This also stops an empty map before
    // its bytes are looked at.
    if (length <= 9) return ToolsError::invalid_npy_header("File too small");
    const auto preamble =
        read_npy_preamble({reinterpret_cast<const unsigned char*>(bytes),
                           static_cast<size_t>(std::min<uint64_t>(length, kNpyPreambleMaxBytes))},
                          length);
    if (preamble.fault) return preamble_error(preamble);
    const uint64_t prefix = preamble.header_offset;
    const uint64_t header_len = preamble.header_length;
    const std::string_view header(reinterpret_cast<const char*>(bytes + prefix),
                                  static_cast<size_t>(header_len));
    std::string utf8_error;
    // Checked before any field is taken from the header, as the errors below quote header text.
    if (!is_valid_utf8(header, &utf8_error)) {
        return ToolsError::invalid_npy_header("Invalid UTF-8: " + utf8_error);
    }

    if (auto done = check_npy_float32_c_order(header); !done) return std::move(done).error();
    auto shape = extract_shape(header);
    if (!shape) return std::move(shape).error();
    const auto [rows, cols] = shape.value();

    // Cannot wrap below zero: a header reaching past the file's end was refused with the preamble.
    const uint64_t available = length - prefix - header_len;
    const auto needed = checked_f32_bytes(rows, cols);
    if (!needed) {
        return ToolsError::invalid_npy_header(fmt::format(
            "Shape ({}, {}) is too large: its data size overflows 64 bits", rows, cols));
    }
    // Only too little data is an error; bytes beyond the array are ignored.
    if (available < *needed) return ToolsError::file_too_small(*needed, available);
    if (dimension && *dimension != cols) return ToolsError::dimension_mismatch(*dimension, cols);

    NpyReader reader;
    reader.rows_ = rows;
    reader.cols_ = cols;
    reader.data_offset_ = prefix + header_len;
    const std::byte* start = bytes + reader.data_offset_;
    // With a page-aligned map the header's length decides: 10 + 118 puts the data at 128 and it is
    // used in place, while 10 + 100 gives 110, which leaves 2 when divided by 4 and needs the
    // copy.
    if (reinterpret_cast<uintptr_t>(start) % alignof(float) != 0) {
        // Floats cannot be read in place from an unaligned address; copy once.
        log_warn(kLogTarget, "Memory map not 4-byte aligned, may impact performance");
        // The product was already checked, times 4, by checked_f32_bytes.
        const auto count = static_cast<size_t>(rows * cols);
        // Left uninitialized because the memcpy fills all of it.
        reader.aligned_copy_ = std::make_unique_for_overwrite<float[]>(count);
        std::memcpy(reader.aligned_copy_.get(), start, *needed);
        // Points at the heap block, not into the reader, so it stays valid when the reader is
        // moved.
        reader.data_ = reader.aligned_copy_.get();
    } else {
        reader.data_ = reinterpret_cast<const float*>(start);
    }
    // Data used in place points into this mapping, so the reader has to own it.
    reader.map_ = std::move(map);
    return reader;
}

}  // namespace quarvo_tools::io
