/*
 * Loads index files into one set that is searched as a whole, and can then narrow that set to a
 * list of IDs. Files are loaded in parallel, but failures are examined afterwards in path order,
 * so the error reported does not depend on thread timing. The loaded indexes are checked for
 * compatibility before they are moved into the set. A filter is applied to a set that is already
 * loaded, and changes it in place.
 */
#include "commands/index_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/quoted_path.h"
#include "io/neighbor_table.h"
#include "runtime/parallel_for.h"

namespace quarvo_tools {

namespace {

// Why the index at `other` cannot be searched together with the first one.
CommandError mismatch(const std::vector<std::filesystem::path>& paths,
                      const std::vector<quarvo::Index>& indexes, size_t other) {
    // Expects an index that first_incompatible has picked out. Dimension is compared first; if it
    // is equal, the metric is taken to be the difference without another test, so a new
    // compatibility rule would need its own branch here.
    const quarvo::Index& first = indexes.front();
    const quarvo::Index& index = indexes[other];
    if (index.dimension() != first.dimension()) {
        return CommandError(fmt::format(
            "Index {} has dimension {}, but {} has dimension {}: indexes searched together "
            "must share dimension and metric",
            quoted_path(paths[other]), index.dimension(), quoted_path(paths[0]),
            first.dimension()));
    }
    return CommandError(
        fmt::format("Index {} uses the {} metric, but {} uses the {} metric: indexes searched "
                    "together must share dimension and metric",
                    quoted_path(paths[other]), quarvo::name_of(index.options().metric),
                    quoted_path(paths[0]), quarvo::name_of(first.options().metric)));
}

}  // namespace

Result<quarvo::IndexSet, CommandError> load_index_set(
    const std::vector<std::filesystem::path>& paths, quarvo::Walk walk) {
    // Each path has its own slot in both vectors, sized before the threads start, so workers write
    // without a lock. A slot still empty after the loop marks a failed load, with its message at
    // the same position in failures.
    std::vector<std::optional<quarvo::Index>> loaded(paths.size());
    std::vector<std::string> failures(paths.size());
    quarvo::parallel_for_ranges(0, paths.size(), 1, [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            // The error is caught per file, so one bad file does not keep the others in its range
            // from being tried, and it does not leave the worker as an exception.
            try {
                loaded[i] = quarvo::Index::load(paths[i], quarvo::IdWidth::bits128, walk);
            } catch (const quarvo::Error& error) {
                failures[i] = error.what();
            }
        }
    });
    std::vector<quarvo::Index> indexes;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!loaded[i]) {
            if (paths.size() == 1) return CommandError(failures[i]);
            constexpr std::string_view kPrefix = "Failed to load index: ";
            // The loader's message may already begin with the words used here. Removing them turns
            // "Failed to load index: bad header" into the cause "bad header" beneath a line that
            // names the file.
            std::string cause = failures[i];
            if (cause.starts_with(kPrefix)) cause.erase(0, kPrefix.size());
            return CommandError(fmt::format("Failed to load index {}", quoted_path(paths[i])),
                                {cause});
        }
        indexes.push_back(std::move(*loaded[i]));
    }
    // Must come before the indexes are moved into the set, because mismatch still reads their
    // dimensions and metrics.
    if (const auto other = quarvo::IndexSet::first_incompatible(indexes)) {
        return mismatch(paths, indexes, *other);
    }
    quarvo::IndexSet set(std::move(indexes));
    // Loading with a walk and searching with it are separate settings, so the set is told as well.
    set.walk_on(walk);
    return set;
}

Result<std::string, CommandError> restrict_index_set(quarvo::IndexSet& set,
                                                     const std::filesystem::path& ids) {
    auto table = bench::read_neighbor_table_npy(ids);
    if (!table) {
        return CommandError(fmt::format("Failed to read filter {}: {}", quoted_path(ids),
                                        bench::reason(table.error())));
    }
    std::vector<quarvo::WideId> ids_listed = std::move(table->ids);
    // unique removes just adjacent duplicates, hence the sort. Sorting also brings kNoNeighbor to
    // the end, where the step below looks for it.
    std::sort(ids_listed.begin(), ids_listed.end());
    ids_listed.erase(std::unique(ids_listed.begin(), ids_listed.end()), ids_listed.end());
    // Negative entries name no row, but are counted as one allowed ID; the
    // others are the file's 64-bit values.
    const size_t listed = ids_listed.size();
    // After deduplication at most one such entry is left, so one pop is enough. A file holding 7,
    // -1, 3, 7, -1 is reported as 3 allowed IDs, while 3 and 7 are passed to the set.
    if (!ids_listed.empty() && ids_listed.back() == bench::kNoNeighbor) ids_listed.pop_back();
    std::vector<uint64_t> allowed;
    allowed.reserve(ids_listed.size());
    // The remaining IDs came from 64-bit values, so the low half holds the whole number.
    for (const quarvo::WideId id : ids_listed) allowed.push_back(id.low);
    set.restrict_to(allowed);
    return fmt::format("Filter: {} allowed IDs from {}", listed, quoted_path(ids));
}

// The count covers the whole set: three files of 1000 rows each give "Loaded: 3000 vectors,
// dimension 96 from 3 indexes".
std::string loaded_summary(const quarvo::IndexSet& set) {
    std::string text =
        fmt::format("Loaded: {} vectors, dimension {}", set.row_count(), set.dimension());
    if (set.size() > 1) text += fmt::format(" from {} indexes", set.size());
    return text;
}

}  // namespace quarvo_tools
