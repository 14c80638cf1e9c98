/*
 * Gives one view of vector IDs whether they sit in a mapped raw file or in a vector decoded from
 * NPY. open_id_values picks the source by extension, and count() and indexing then ask whichever
 * alternative the variant holds.
 */
#include "io/id_values.h"

#include <fmt/format.h>

#include "base/quoted_path.h"
#include "io/neighbor_table.h"
#include "io/vector_format.h"

namespace quarvo_tools::io {

uint64_t IdValues::count() const {
    // get_if gives null when the variant holds the vector, so the std::get below cannot throw.
    if (const auto* file = std::get_if<IdFile>(&source_)) return file->count();
    return std::get<std::vector<uint64_t>>(source_).size();
}

uint64_t IdValues::operator[](uint64_t i) const {
    if (const auto* file = std::get_if<IdFile>(&source_)) return (*file)[i];
    return std::get<std::vector<uint64_t>>(source_)[static_cast<size_t>(i)];
}

Result<IdValues, CommandError> open_id_values(const std::filesystem::path& path) {
    if (path_extension(path) != "npy") {
        auto file = open_ids(path);
        if (!file) return file.error().into_command_error();
        return IdValues(std::move(file).value());
    }
    auto table = bench::read_neighbor_table_npy(path);
    if (!table) {
        return CommandError(fmt::format("Failed to read IDs {}: {}", quoted_path(path),
                                        bench::reason(table.error())));
    }
    // A shape of (N,) arrives here as N rows of 1 column, so this accepts both permitted shapes.
    if (table->cols != 1) {
        return CommandError(fmt::format(
            "ID file {} holds {} columns; expected one ID per vector: shape (N,) or (N, 1)",
            quoted_path(path), table->cols));
    }
    std::vector<uint64_t> ids(table->ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        // With one column the element index is also the row number shown.
        if (table->ids[i] == bench::kNoNeighbor) {
            return CommandError(
                fmt::format("ID file {} holds a negative ID at row {}", quoted_path(path), i));
        }
        ids[i] = table->ids[i].low;  // a file's values are 64-bit
    }
    return IdValues(std::move(ids));
}

}  // namespace quarvo_tools::io
