#include "io/npy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "io/vector_format.h"
#include "logging.h"

namespace quarvo_tools::io {

namespace {

constexpr std::string_view kLogTarget = "quarvo_tools::io::npy";
constexpr std::array<unsigned char, 6> kMagic = {0x93, 'N', 'U', 'M', 'P', 'Y'};

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trims ASCII white space and the Unicode white space characters that can
// appear in a UTF-8 header (NBSP, NEL, the U+2000 block, ideographic space...).
size_t unicode_space_len_at_start(std::string_view s) {
    if (s.empty()) return 0;
    if (is_white(s[0])) return 1;
    static constexpr std::array<std::string_view, 19> kSpaces = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto space : kSpaces) {
        if (s.starts_with(space)) return space.size();
    }
    return 0;
}

size_t unicode_space_len_at_end(std::string_view s) {
    if (s.empty()) return 0;
    if (is_white(s.back())) return 1;
    for (size_t len = 2; len <= 3 && len <= s.size(); ++len) {
        auto tail = s.substr(s.size() - len);
        if (unicode_space_len_at_start(tail) == len) return len;
    }
    return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
    while (size_t n = unicode_space_len_at_start(s)) s.remove_prefix(n);
    while (size_t n = unicode_space_len_at_end(s)) s.remove_suffix(n);
    return s;
}

std::string_view trim_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

uint32_t read_le32(const std::byte* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

}  // namespace

std::vector<uint64_t> parse_shape_numbers(std::string_view inside) {
    std::vector<uint64_t> numbers;
    size_t start = 0;
    while (true) {
        const size_t comma = inside.find(',', start);
        const auto piece = trim_ascii(inside.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (auto value = parse_unsigned(piece)) numbers.push_back(*value);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return numbers;
}

std::optional<uint64_t> checked_f32_bytes(uint64_t rows, uint64_t cols) {
    uint64_t floats = 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(rows, cols, &floats)) return std::nullopt;
    if (__builtin_mul_overflow(floats, uint64_t{4}, &bytes)) return std::nullopt;
    return bytes;
}

ToolsResult<std::string> NpyReader::extract_field(std::string_view header, std::string_view name) {
    const std::string n(name);
    const std::array<std::string, 4> patterns = {
        "'" + n + "': ", "'" + n + "' : ", "\"" + n + "\":", "\"" + n + "\": "};
    for (const auto& pattern : patterns) {
        const size_t at = header.find(pattern);
        if (at == std::string_view::npos) continue;
        auto rest = header.substr(at + pattern.size());
        rest = rest.substr(0, std::min(rest.size(), rest.find_first_of(",}\n")));
        rest = trim_unicode_space(rest);
        rest = trim_char(rest, '\'');
        rest = trim_char(rest, '"');
        return std::string(rest);
    }
    return ToolsError::invalid_npy_header(fmt::format("Could not find '{}' in header", name));
}

ToolsResult<std::pair<uint64_t, uint64_t>> NpyReader::extract_shape(std::string_view header) {
    size_t key = header.find("'shape':");
    if (key == std::string_view::npos) key = header.find("\"shape\":");
    if (key == std::string_view::npos)
        return ToolsError::invalid_npy_header("Could not find 'shape'");
    const size_t open = header.find('(', key);
    if (open == std::string_view::npos) {
        return ToolsError::invalid_npy_header("Could not find shape tuple");
    }
    const size_t close = header.find(')', key);
    if (close == std::string_view::npos) {
        return ToolsError::invalid_npy_header("Could not find shape tuple end");
    }
    if (close < open) {
        return ToolsError::invalid_npy_header("Shape tuple end comes before its start");
    }
    const auto numbers = parse_shape_numbers(header.substr(open + 1, close - open - 1));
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

ToolsStatus NpyReader::check_dtype_and_order(std::string_view header) {
    auto descr = extract_field(header, "descr");
    if (!descr) return std::move(descr).error();
    if (descr.value() != "float32" && descr.value() != "<f4" && descr.value() != "|f4") {
        return ToolsError::invalid_npy_header(
            fmt::format("Only float32 dtype supported, got '{}'", descr.value()));
    }
    auto fortran = extract_field(header, "fortran_order");
    if (!fortran) return std::move(fortran).error();
    std::string order = fortran.value();
    std::transform(order.begin(), order.end(), order.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (order != "false") {
        return ToolsError::invalid_npy_header("Only C-order (fortran_order: False) supported");
    }
    return std::nullopt;
}

ToolsResult<NpyReader> NpyReader::from_mmap(MemoryMap map, std::optional<uint64_t> dimension) {
    const std::byte* bytes = map.data();
    const uint64_t length = map.size();
    if (length <= 9) return ToolsError::invalid_npy_header("File too small");
    if (std::memcmp(bytes, kMagic.data(), kMagic.size()) != 0) {
        return ToolsError::invalid_npy_header("Missing magic bytes '\\x93NUMPY'");
    }
    const auto major = static_cast<uint8_t>(bytes[6]);
    const auto minor = static_cast<uint8_t>(bytes[7]);
    uint64_t header_len = 0;
    uint64_t prefix = 0;
    if (major == 2 || major == 3) {
        if (length < 12) return ToolsError::invalid_npy_header("File too small for v2 header");
        header_len = read_le32(bytes + 8);
        prefix = 12;
    } else if (major == 1) {
        header_len = static_cast<uint8_t>(bytes[8]) | (static_cast<uint8_t>(bytes[9]) << 8);
        prefix = 10;
    } else {
        return ToolsError::invalid_npy_header(
            fmt::format("Unsupported version: {}.{}", major, minor));
    }
    if (length < prefix + header_len) {
        return ToolsError::invalid_npy_header("Header extends past file end");
    }
    const std::string_view header(reinterpret_cast<const char*>(bytes + prefix),
                                  static_cast<size_t>(header_len));
    std::string utf8_error;
    if (!is_valid_utf8(header, &utf8_error)) {
        return ToolsError::invalid_npy_header("Invalid UTF-8: " + utf8_error);
    }

    if (auto refused = check_dtype_and_order(header)) return std::move(*refused);
    auto shape = extract_shape(header);
    if (!shape) return std::move(shape).error();
    const auto [rows, cols] = shape.value();

    const uint64_t available = length - prefix - header_len;
    const auto needed = checked_f32_bytes(rows, cols);
    if (!needed) {
        return ToolsError::invalid_npy_header(fmt::format(
            "Shape ({}, {}) is too large: its data size overflows 64 bits", rows, cols));
    }
    if (available < *needed) return ToolsError::file_too_small(*needed, available);
    if (dimension && *dimension != cols) return ToolsError::dimension_mismatch(*dimension, cols);

    NpyReader reader;
    reader.rows_ = rows;
    reader.cols_ = cols;
    reader.data_offset_ = prefix + header_len;
    const std::byte* start = bytes + reader.data_offset_;
    if (reinterpret_cast<uintptr_t>(start) % alignof(float) != 0) {
        // Floats cannot be read in place from an unaligned address; copy once.
        log_warn(kLogTarget, "Memory map not 4-byte aligned, may impact performance");
        const auto count = static_cast<size_t>(rows * cols);
        reader.aligned_copy_ = std::make_unique_for_overwrite<float[]>(count);
        std::memcpy(reader.aligned_copy_.get(), start, *needed);
        reader.data_ = reader.aligned_copy_.get();
    } else {
        reader.data_ = reinterpret_cast<const float*>(start);
    }
    reader.map_ = std::move(map);
    return reader;
}

}  // namespace quarvo_tools::io
