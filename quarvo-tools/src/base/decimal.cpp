/*
 * Parses unsigned decimal text strictly, rejecting overflow instead of wrapping.
 */
#include "base/decimal.h"

#include <limits>

namespace quarvo_tools {

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying: after 1844674407370955161 a digit 5 still fits, but 6 is
        // refused.
        if (value > (kMax - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace quarvo_tools
