#pragma once
// One of N contiguous row ranges of a vector file: shard I of N holds rows
// [⌊I·rows/N⌋, ⌊(I+1)·rows/N⌋), so the shards of a file cover every row once
// and differ in size by at most one row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvo_tools {

struct RowRange {
    uint64_t begin = 0;
    uint64_t end = 0;  // one past the last row

    uint64_t size() const { return end - begin; }
};

struct RowShard {
    uint64_t index = 0;
    uint64_t count = 1;

    // The rows of this shard in a file of `rows` rows.
    RowRange rows_of(uint64_t rows) const;
    // "I/N", the form the command line takes.
    std::string label() const;
    bool whole_file() const { return count == 1; }

    // "I/N" with decimal I and N, 0 ≤ I < N; anything else is nullopt.
    static std::optional<RowShard> parse(std::string_view text);
};

}  // namespace quarvo_tools
