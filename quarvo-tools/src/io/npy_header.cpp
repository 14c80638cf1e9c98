/*
 * Parses the start of an NPY file and the Python dictionary text of its header, without reading
 * files itself. Callers first run read_npy_preamble to find where the header lies, then pass the
 * header text to npy_header_field, check_npy_float32_c_order or npy_shape_numbers. The dictionary
 * is searched as text for known key spellings, not parsed in full, so small helpers trim values
 * and count repeated keys. Nothing is kept between calls, and problems come back as fault values
 * or tool errors.
 */
#include "io/npy_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace quarvo_tools::io {

namespace {

constexpr std::array<unsigned char, 6> kMagic = {0x93, 'N', 'U', 'M', 'P', 'Y'};

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trims ASCII white space and the Unicode white space characters that can
// appear in a UTF-8 header (NBSP, NEL, the U+2000 block, ideographic space...).
size_t unicode_space_len_at_start(std::string_view s) {
    // Returns the byte length of one white space character at the start, or 0 if there is none;
    // the trimming loops stop at 0.
    if (s.empty()) return 0;
    if (is_white(s[0])) return 1;
    // UTF-8 encodings of 2 or 3 bytes, a range that unicode_space_len_at_end relies on.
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
    // The match must cover the whole tail. For text ending in \" ab\" the 3-byte tail begins with
    // a space of length 1, which is not 3, so the letters are kept.
    for (size_t len = 2; len <= 3 && len <= s.size(); ++len) {
        auto tail = s.substr(s.size() - len);
        if (unicode_space_len_at_start(tail) == len) return len;
    }
    return 0;
}

// Removes one character per step from each end, so mixed runs of ASCII and multi-byte spaces go
// too.
std::string_view trim_unicode_space(std::string_view s) {
    while (size_t n = unicode_space_len_at_start(s)) s.remove_prefix(n);
    while (size_t n = unicode_space_len_at_end(s)) s.remove_suffix(n);
    return s;
}

// Strips every `c` at both ends, paired or not.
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

enum class EntryFault { None, NotInteger, TooLarge };

// Accepts decimal digits with one optional leading '+'. `value` is meaningful only when the result
// is None.
EntryFault parse_unsigned(std::string_view s, uint64_t& value) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return EntryFault::NotInteger;
    value = 0;
    // All characters are checked before any arithmetic, so a long run of digits ending in a letter
    // is reported as not an integer, not as too large.
    for (char c : s) {
        if (c < '0' || c > '9') return EntryFault::NotInteger;
    }
    for (char c : s) {
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests value × 10 + digit against the limit without computing it. After
        // 1844674407370955161 a digit 5 gives exactly 2^64 - 1 and passes; for a digit 6 the bound
        // drops to 1844674407370955160 and the entry is refused.
        if (value > (UINT64_MAX - digit) / 10) return EntryFault::TooLarge;
        value = value * 10 + digit;
    }
    return EntryFault::None;
}

// An entry as shown in a message: cut short (on a character boundary) when
// long, since a header may be megabytes of junk.
std::string shown_entry(std::string_view entry) {
    constexpr size_t kShown = 40;
    if (entry.size() <= kShown) return std::string(entry);
    // entry[cut] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the
    // cut would split a character, so it moves back.
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(entry[cut]) & 0xC0) == 0x80) --cut;
    return std::string(entry.substr(0, cut)) + "...";
}

// Takes the text between the parentheses: \"1000, 128\" gives {1000, 128}. One trailing comma is
// allowed, but \"1000,,\" and a lone \",\" fail with an empty entry.
std::variant<std::vector<uint64_t>, NpyShapeProblem> parse_shape_numbers(std::string_view inside) {
    std::vector<uint64_t> numbers;
    // An empty tuple is no fault at this level; callers judge the number of dimensions.
    if (trim_ascii(inside).empty()) return numbers;  // ()
    size_t start = 0;
    while (true) {
        const size_t comma = inside.find(',', start);
        const bool last = comma == std::string_view::npos;
        const auto piece =
            trim_ascii(inside.substr(start, last ? std::string_view::npos : comma - start));
        // (1000,) and (1000, ): the piece after a trailing comma.
        if (last && piece.empty() && !numbers.empty()) break;
        uint64_t value = 0;
        switch (parse_unsigned(piece, value)) {
            case EntryFault::None:
                numbers.push_back(value);
                break;
            case EntryFault::NotInteger:
                return NpyShapeProblem{
                    NpyShapeFault::BadEntry,
                    piece.empty() ? std::string("Shape tuple has an empty entry")
                                  : fmt::format("Shape entry '{}' is not a non-negative integer",
                                                shown_entry(piece))};
            case EntryFault::TooLarge:
                return NpyShapeProblem{
                    NpyShapeFault::BadEntry,
                    fmt::format("Shape entry '{}' does not fit 64 bits", shown_entry(piece))};
        }
        if (last) break;
        start = comma + 1;
    }
    return numbers;
}

// How many times the dictionary names the key `name` (in either quotes, with
// or without space before the colon).
size_t key_occurrences(std::string_view header, std::string_view name) {
    // Counts a match only when it is quoted and followed by a colon, so a longer word containing
    // the name, or a string value equal to it, is not taken for a key.
    size_t count = 0;
    for (size_t at = header.find(name); at != std::string_view::npos;
         at = header.find(name, at + 1)) {
        // A key needs a byte on both sides for its quotes; this also keeps the two index reads
        // below in range.
        if (at == 0 || at + name.size() >= header.size()) continue;
        const char quote = header[at - 1];
        // Opening and closing quote must be the same character.
        if ((quote != '\'' && quote != '"') || header[at + name.size()] != quote) continue;
        size_t colon = at + name.size() + 1;
        while (colon < header.size() && is_white(header[colon])) ++colon;
        if (colon < header.size() && header[colon] == ':') ++count;
    }
    return count;
}

// A dictionary literal keeps the last of repeated keys, and numpy reads it so:
// a reader that took the first would read another array than numpy does.
ToolsResult<void> refuse_repeated_key(std::string_view header, std::string_view name) {
    if (key_occurrences(header, name) < 2) return {};
    return ToolsError::invalid_npy_header(fmt::format("Header names '{}' more than once", name));
}

// Little-endian unsigned integer of `width` bytes.
uint64_t read_le(const unsigned char* bytes, size_t width) {
    uint64_t value = 0;
    // Goes from the last byte to the first, as the last is the most significant: the bytes 76 00
    // in hexadecimal give 0x0076, or 118.
    for (size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

// `start` needs to hold only the file's first bytes, while `file_length` is the length of the
// whole file. On a fault the fields after the failing step keep their defaults, so callers must
// test `fault` before using the offsets.
NpyPreamble read_npy_preamble(std::span<const unsigned char> start, uint64_t file_length) {
    NpyPreamble preamble;
    // Must come before the comparison, which reads 6 bytes from `start`.
    if (start.size() < kMagic.size()) {
        preamble.fault = NpyPreambleFault::Truncated;
        return preamble;
    }
    if (!std::equal(kMagic.begin(), kMagic.end(), start.begin())) {
        preamble.fault = NpyPreambleFault::BadMagic;
        return preamble;
    }
    if (start.size() < 8) {
        preamble.fault = NpyPreambleFault::Truncated;
        return preamble;
    }
    preamble.major = start[6];
    preamble.minor = start[7];
    size_t length_bytes = 0;
    // Version 1 stores the header length in 2 bytes, versions 2 and 3 in 4.
    if (preamble.major == 1) {
        length_bytes = 2;
    } else if (preamble.major == 2 || preamble.major == 3) {
        length_bytes = 4;
    } else {
        preamble.fault = NpyPreambleFault::UnsupportedVersion;
        return preamble;
    }
    // The header text begins after magic, version and length field: at byte 10 for version 1, at
    // 12 for versions 2 and 3.
    preamble.header_offset = 8 + length_bytes;
    if (start.size() < preamble.header_offset) {
        preamble.fault = NpyPreambleFault::Truncated;
        return preamble;
    }
    preamble.header_length = read_le(start.data() + 8, length_bytes);
    // Compared with the file's length and not the span's, as the span may end before the header
    // does.
    if (file_length < preamble.data_offset()) preamble.fault = NpyPreambleFault::HeaderPastEnd;
    return preamble;
}

// Returns the text after the first pattern that matches, without its quotes: from \"'descr':
// '<f4', 'fortran_order': False\" the name descr gives \"<f4\". The patterns are tried in order,
// so an earlier pattern wins over an earlier place in the header.
ToolsResult<std::string> npy_header_field(std::string_view header, std::string_view name) {
    const std::string n(name);
    const std::array<std::string, 4> patterns = {
        "'" + n + "': ", "'" + n + "' : ", "\"" + n + "\":", "\"" + n + "\": "};
    for (const auto& pattern : patterns) {
        const size_t at = header.find(pattern);
        if (at == std::string_view::npos) continue;
        auto rest = header.substr(at + pattern.size());
        // The value ends at the first comma, closing brace or newline. When none follows,
        // find_first_of gives npos and the minimum keeps all the remaining text. Values that
        // contain commas, such as a shape tuple, need npy_shape_numbers instead.
        rest = rest.substr(0, std::min(rest.size(), rest.find_first_of(",}\n")));
        // Spaces go first, since the quotes can be stripped only once they are the outermost
        // characters.
        rest = trim_unicode_space(rest);
        rest = trim_char(rest, '\'');
        rest = trim_char(rest, '"');
        return std::string(rest);
    }
    return ToolsError::invalid_npy_header(fmt::format("Could not find '{}' in header", name));
}

ToolsResult<void> check_npy_float32_c_order(std::string_view header) {
    // Done before the lookups because npy_header_field returns a single match and would not notice
    // a second one.
    for (std::string_view name : {"descr", "fortran_order"}) {
        if (auto done = refuse_repeated_key(header, name); !done) return done;
    }
    auto descr = npy_header_field(header, "descr");
    if (!descr) return std::move(descr).error();
    if (descr.value() != "float32" && descr.value() != "<f4" && descr.value() != "|f4") {
        return ToolsError::invalid_npy_header(
            fmt::format("Only float32 dtype supported, got '{}'", descr.value()));
    }
    auto fortran = npy_header_field(header, "fortran_order");
    if (!fortran) return std::move(fortran).error();
    std::string order = fortran.value();
    // Lowercased so that \"False\" and \"false\" both pass. The lambda takes unsigned char because
    // tolower is undefined for negative values, which non-ASCII bytes can be as plain char.
    std::transform(order.begin(), order.end(), order.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (order != "false") {
        return ToolsError::invalid_npy_header("Only C-order (fortran_order: False) supported");
    }
    return {};
}

std::variant<std::vector<uint64_t>, NpyShapeProblem> npy_shape_numbers(std::string_view header,
                                                                       NpyTupleEnd end) {
    size_t key = header.find("'shape':");
    if (key == std::string_view::npos) key = header.find("\"shape\":");
    if (key == std::string_view::npos) return NpyShapeProblem{NpyShapeFault::NoKey, {}};
    // Follows the search so that a header without the key reports NoKey; `key` is then the
    // position of the only occurrence counted.
    if (key_occurrences(header, "shape") > 1) {
        return NpyShapeProblem{NpyShapeFault::RepeatedKey, "Header names 'shape' more than once"};
    }
    const size_t open = header.find('(', key);
    if (open == std::string_view::npos) return NpyShapeProblem{NpyShapeFault::NoOpen, {}};
    // Searching from the key can find a ')' that stands before the '(', which the check below
    // reports. Searching from `open` cannot, so there the end always follows the start.
    const size_t close = header.find(')', end == NpyTupleEnd::FirstAfterKey ? key : open);
    if (close == std::string_view::npos) return NpyShapeProblem{NpyShapeFault::NoClose, {}};
    if (close < open) return NpyShapeProblem{NpyShapeFault::CloseBeforeOpen, {}};
    // Passes on only what lies between the parentheses, so \"()\" becomes an empty view.
    return parse_shape_numbers(header.substr(open + 1, close - open - 1));
}

}  // namespace quarvo_tools::io
