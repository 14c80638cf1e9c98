#pragma once
// Decimal numbers as the command line and its values write them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarvo_tools {

// Digits only (no sign, no blanks, no base prefix), value within 64 bits.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace quarvo_tools
