#pragma once
// The index files a query or bench command searches as one (quarvo::IndexSet):
// loaded in parallel, with the command line's messages for files that fail to
// load or cannot be searched together.
#include <filesystem>
#include <string>
#include <vector>

#include "base/command_error.h"
#include "quarvo/index_set.h"

namespace quarvo_tools {

// Loads every file (in parallel). With one file, a failure is the loader's
// own error; with several, it names the file. Files that differ from the
// first in dimension or metric are refused, naming the first such file.
// `walk`: Walk::codes loads each index with walk codes and has the set search on them.
Result<quarvo::IndexSet, CommandError> load_index_set(
    const std::vector<std::filesystem::path>& paths, quarvo::Walk walk = quarvo::Walk::rows);

// From now on searches of `set` return only the IDs of an .npy file of
// integers: "Filter: {} allowed IDs from {}" on success.
Result<std::string, CommandError> restrict_index_set(quarvo::IndexSet& set,
                                                     const std::filesystem::path& ids);

// "Loaded: {} vectors, dimension {}", and " from {} indexes" when there are
// several (no line feed).
std::string loaded_summary(const quarvo::IndexSet& set);

}  // namespace quarvo_tools
