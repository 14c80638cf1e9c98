#pragma once
// A table of signed integers read from a file: neighbour ids of a query set,
// one row per query.
#include <cstdint>
#include <vector>

namespace quarvo_tools::io {

struct IntegerTable {
    uint64_t rows = 0;
    uint64_t cols = 0;
    std::vector<int64_t> values;  // rows × cols, row-major
};

}  // namespace quarvo_tools::io
