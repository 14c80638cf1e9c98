/*
 * Reads a list of row numbers from an NPY table and fetches those rows, either from floats in
 * memory or from the file. read_row_list returns numbers that are in range, ascending and
 * distinct; the two fetching functions do no range check and rely on that. In both, output row i
 * is input row listed[i].
 */
#include "io/row_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/quoted_path.h"
#include "io/file_descriptor.h"
#include "io/neighbor_table.h"

namespace quarvo_tools::io {

Result<std::vector<uint64_t>, CommandError> read_row_list(const std::filesystem::path& path,
                                                          uint64_t file_rows) {
    auto table = bench::read_neighbor_table_npy(path);
    if (!table) {
        return CommandError(fmt::format("Failed to read row list {}: {}", quoted_path(path),
                                        bench::reason(table.error())));
    }
    std::vector<uint64_t> rows;
    rows.reserve(table->ids.size());
    for (const auto id : table->ids) {
        // Tested before the range check, so that a negative entry gets its own message.
        if (id == bench::kNoNeighbor) {
            return CommandError(
                fmt::format("Row list {} holds a negative row number", quoted_path(path)));
        }
        // A file's values are 64-bit: `low` is the whole row number.
        if (id.low >= file_rows) {
            return CommandError(fmt::format("Row list {} names row {}, but the input has {} rows",
                                            quoted_path(path), id.low, file_rows));
        }
        rows.push_back(id.low);
    }
    // Sorting puts equal numbers side by side, which adjacent_find needs. The file's own order is
    // lost: 7, 2, 5 comes back as 2, 5, 7.
    std::sort(rows.begin(), rows.end());
    if (auto repeat = std::adjacent_find(rows.begin(), rows.end()); repeat != rows.end()) {
        return CommandError(
            fmt::format("Row list {} names row {} more than once", quoted_path(path), *repeat));
    }
    return rows;
}

VectorBuffer gather_listed_rows(std::span<const float> rows, uint64_t dimension,
                                const std::vector<uint64_t>& listed) {
    VectorBuffer out(listed.size(), dimension);
    for (size_t i = 0; i < listed.size(); ++i) {
        std::copy_n(rows.data() + listed[i] * dimension, dimension, out.data() + i * dimension);
    }
    return out;
}

// Expects contiguous float32 rows from data_offset on, since the bytes go into the buffer
// unconverted. An empty list still opens the file, then returns a buffer of no rows.
Result<VectorBuffer, CommandError> read_listed_rows(const std::filesystem::path& path,
                                                    uint64_t data_offset, uint64_t dimension,
                                                    const std::vector<uint64_t>& listed) {
    auto file = FileDescriptor::open_read(path);
    if (!file) return file.error().with_context("Failed to load vectors");
    VectorBuffer out(listed.size(), dimension);
    const uint64_t row_bytes = dimension * sizeof(float);
    for (size_t begin = 0; begin < listed.size();) {
        // Extends the run while row numbers are consecutive, so each run costs one seek and one
        // read: 3, 4, 5, 9 becomes a read of three rows at row 3 and one at row 9. An unsorted
        // list would give the same rows with more seeks.
        size_t end = begin + 1;
        while (end < listed.size() && listed[end] == listed[end - 1] + 1) ++end;
        if (auto done = file->seek(data_offset + listed[begin] * row_bytes); !done) {
            return done.error().with_context("Failed to load vectors");
        }
        if (auto done = file->read_exact(out.data() + begin * dimension, (end - begin) * row_bytes);
            !done) {
            return done.error().with_context("Failed to load vectors");
        }
        begin = end;
    }
    return out;
}

}  // namespace quarvo_tools::io
