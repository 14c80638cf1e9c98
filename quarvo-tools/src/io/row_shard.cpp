/*
 * Converts a shard's position to a row range and to and from its "I/N" text. Both ends of a range
 * come from the same floor division, so each shard's end equals the next one's begin.
 */
#include "io/row_shard.h"

#include <fmt/format.h>

#include "base/decimal.h"

namespace quarvo_tools {

namespace {

// ⌊part·rows/count⌋ without overflowing 64 bits.
uint64_t boundary(uint64_t part, uint64_t count, uint64_t rows) {
    // With 10 rows in 3 shards the boundaries are 0, 3, 6 and 10.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(part) * rows / count);
}

}  // namespace

RowRange RowShard::rows_of(uint64_t rows) const {
    return {boundary(index, count, rows), boundary(index + 1, count, rows)};
}

std::string RowShard::label() const {
    return fmt::format("{}/{}", index, count);
}

std::optional<RowShard> RowShard::parse(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto index = parse_decimal_u64(text.substr(0, slash));
    const auto count = parse_decimal_u64(text.substr(slash + 1));
    if (!index || !count || *count == 0 || *index >= *count) return std::nullopt;
    return RowShard{*index, *count};
}

}  // namespace quarvo_tools
