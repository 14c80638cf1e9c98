#pragma once
// The indexes `query` and `bench` search: the files named with -i, or the
// shards of one output directory of a sharded build, opened from its
// manifest.json (checked shard by shard) and routed by its centroids.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/command_error.h"
#include "commands/index_set.h"

namespace quarvo_tools {

// `probe` (`--probe`) is the number of shards each query goes to in a routed
// set; without it the manifest's default probe applies, or every shard.
Result<quarvo::IndexSet, CommandError> load_index_set(
    const std::vector<std::filesystem::path>& paths, std::optional<uint64_t> probe,
    quarvo::Walk walk = quarvo::Walk::rows);

}  // namespace quarvo_tools
