#pragma once
// The NPY header, the one parser behind every NPY reader: the fixed preamble
// (magic, version, header length), the values of the header dictionary and the
// numbers of its shape tuple. Each reader keeps its own messages and its own
// rules on what it accepts; this file only finds what the bytes say.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quarvo_tools::io {

// The bytes the preamble can take: magic (6), version (2), length (2 or 4).
inline constexpr size_t kNpyPreambleMaxBytes = 12;

// The first check of the preamble that failed, in the order they run.
enum class NpyPreambleFault {
    Truncated,           // the file ends inside the preamble
    BadMagic,            // the first six bytes are not \x93NUMPY
    UnsupportedVersion,  // a major version other than 1, 2 or 3
    HeaderPastEnd,       // the header length reaches past the end of the file
};

struct NpyPreamble {
    std::optional<NpyPreambleFault> fault;
    // Known from the version bytes on (so also with UnsupportedVersion).
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t header_offset = 0;  // 10 for version 1, 12 for versions 2 and 3
    uint64_t header_length = 0;
    uint64_t data_offset() const { return header_offset + header_length; }
};

// Reads the preamble from `start`, the first min(kNpyPreambleMaxBytes,
// file_length) bytes of a file of `file_length` bytes.
NpyPreamble read_npy_preamble(std::span<const unsigned char> start, uint64_t file_length);

// The value of a header key, trimmed of white space and quotes: the first of
// the patterns 'name': , 'name' : , "name":, "name":  that occurs; the value
// runs to the next ',', '}' or line feed. Fails with InvalidNpyHeader "Could
// not find '{name}' in header".
ToolsResult<std::string> npy_header_field(std::string_view header, std::string_view name);

// Refuses any dtype but little-endian float32 and any order but C order, with
// InvalidNpyHeader messages.
ToolsResult<void> check_npy_float32_c_order(std::string_view header);

// Why the shape tuple could not be read.
enum class NpyShapeFault {
    NoKey,            // neither 'shape': nor "shape":
    NoOpen,           // no '(' after the key
    NoClose,          // no ')' where the tuple's end is looked for
    CloseBeforeOpen,  // the first ')' after the key comes before the '('
    RepeatedKey,      // the dictionary names 'shape' twice
    BadEntry,         // an entry that is not a non-negative integer of 64 bits
};
struct NpyShapeProblem {
    NpyShapeFault fault;
    // For RepeatedKey and BadEntry: what is wrong, in words both readers use.
    std::string detail;
};
// Where the tuple's end is looked for: the readers differ here.
enum class NpyTupleEnd { FirstAfterKey, FirstAfterOpen };

// The numbers of the shape tuple: the text between '(' and its end split at
// ',', each piece trimmed and parsed as an unsigned decimal (optional leading
// '+'). Only the piece after a trailing comma, as in (1000,), may be empty;
// a negative, fractional, hexadecimal, overflowing or otherwise unparsable
// entry is a BadEntry, so a shape is never read from part of its tuple.
std::variant<std::vector<uint64_t>, NpyShapeProblem> npy_shape_numbers(std::string_view header,
                                                                       NpyTupleEnd end);

}  // namespace quarvo_tools::io
