/*
 * Maps path extensions and user-given names to vector formats, and checks text for valid UTF-8.
 * from_extension matches the result of path_extension as written, while from_str lowers its input
 * first. Each tries its own spellings of the tool's formats, then falls through to the data-set
 * table they share. Unknown text gives nullopt, and file contents are not consulted.
 */
#include "io/vector_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quarvo_tools::io {

namespace {

// The data-set formats: both their extension and their name.
struct DataSetFormatName {
    std::string_view text;
    VectorFormat::Kind kind;
};
// Entries must be lower case, since from_str looks them up after lowering. Two spellings lead to
// Hdf5.
constexpr DataSetFormatName kDataSetFormats[] = {
    {"fvecs", VectorFormat::Fvecs}, {"bvecs", VectorFormat::Bvecs}, {"ivecs", VectorFormat::Ivecs},
    {"fbin", VectorFormat::Fbin},   {"u8bin", VectorFormat::U8bin}, {"i8bin", VectorFormat::I8bin},
    {"hdf5", VectorFormat::Hdf5},   {"h5", VectorFormat::Hdf5},
};

std::optional<VectorFormat> data_set_format(std::string_view text) {
    for (const auto& entry : kDataSetFormats) {
        if (entry.text == text) return VectorFormat(entry.kind);
    }
    return std::nullopt;
}

}  // namespace

size_t find_invalid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = bytes[i];
        size_t len = 0;
        // The smallest code point that needs a sequence of this length; anything lower is an
        // overlong encoding.
        uint32_t min = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        }
        // A stray continuation byte, or a byte from 0xF8 up, leaves `len` at 0. The length test
        // also keeps the loop below from reading past the end of the text.
        bool good = len != 0 && i + len <= n;
        for (size_t k = 1; good && k < len; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) good = false;
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        // Refuses overlong forms, values above U+10FFFF and UTF-16 surrogates. The bytes C0 AF
        // decode to 0x2F, below the two-byte minimum of 0x80.
        if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
        // The offset is that of the sequence's lead byte, even when a later byte is the bad one.
        if (!good) return i;
        i += len;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text, std::string* error) {
    const size_t bad = find_invalid_utf8(text);
    if (bad == std::string_view::npos) return true;
    if (error) *error = fmt::format("invalid utf-8 sequence starting at index {}", bad);
    return false;
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
    // Trailing slashes are dropped first, so "base.npy/" still gives "npy"; a lone "/" is kept and
    // ends as an empty name.
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const size_t slash = text.rfind('/');
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    // ".." needs its own test: its last dot is at index 1, so the check below would let it through
    // with an empty extension.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) return std::nullopt;
    return extension;
}

std::optional<VectorFormat> VectorFormat::from_extension(const std::filesystem::path& path) {
    const auto extension = path_extension(path);
    if (!extension) return std::nullopt;
    if (*extension == "npy") return VectorFormat::Npy;
    if (*extension == "bin" || *extension == "f32" || *extension == "raw") {
        return VectorFormat::RawF32;
    }
    if (*extension == "qvo" || *extension == "quarvo") return VectorFormat::QuarvoNative;
    return data_set_format(*extension);
}

std::optional<VectorFormat> VectorFormat::from_str(std::string_view name) {
    std::string lower(name);
    // tolower is undefined for negative values other than EOF, and a plain char above 0x7F may be
    // negative, hence the unsigned char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "raw_f32" || lower == "raw" || lower == "f32" || lower == "bin") {
        return VectorFormat::RawF32;
    }
    if (lower == "npy" || lower == "numpy") return VectorFormat::Npy;
    // "qvo" is accepted as an extension but not as a name, where it ends as nullopt.
    if (lower == "quarvo" || lower == "native") return VectorFormat::QuarvoNative;
    return data_set_format(lower);
}

std::string_view VectorFormat::name() const {
    // With no default label, compilers can warn about an enumerator left out; the return at the
    // end serves only values outside the enumeration.
    switch (kind_) {
        case RawF32:
            return "RawF32";
        case Npy:
            return "Npy";
        case QuarvoNative:
            return "QuarvoNative";
        case Fvecs:
            return "Fvecs";
        case Bvecs:
            return "Bvecs";
        case Ivecs:
            return "Ivecs";
        case Fbin:
            return "Fbin";
        case U8bin:
            return "U8bin";
        case I8bin:
            return "I8bin";
        case Hdf5:
            return "Hdf5";
    }
    return {};
}

// The accepted kinds are listed one by one, so a newly added kind counts as false until it is
// entered here.
bool VectorFormat::is_data_set_vectors() const {
    switch (kind_) {
        case Fvecs:
        case Bvecs:
        case Fbin:
        case U8bin:
        case I8bin:
        case Hdf5:
            return true;
        default:
            return false;
    }
}

}  // namespace quarvo_tools::io
