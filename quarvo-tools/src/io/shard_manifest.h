#pragma once
// The manifest.json of a sharded build's output directory: the shard files
// with their row counts and CRC-32 checksums, the settings they share, and the
// routing to the shards (partition kind, centroids file, default probe).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/command_error.h"

namespace quarvo_tools::io {

inline constexpr int kManifestFormatVersion = 1;
inline constexpr const char* kManifestName = "manifest.json";

struct ManifestShard {
    std::filesystem::path file;  // absolute
    uint64_t rows = 0;
    uint32_t crc32 = 0;
};

struct ShardManifest {
    std::filesystem::path directory;
    uint64_t dimension = 0;
    std::string metric;
    std::string precision;
    std::string partition;  // "rows" or "kmeans"
    std::vector<ManifestShard> shards;
    std::optional<std::filesystem::path> centroids;  // absolute; one row per shard
    std::optional<uint64_t> default_probe;
};

// Reads `directory`/manifest.json; a missing file, a format version this
// program does not know, or a field missing or of the wrong type is an error
// naming the manifest.
Result<ShardManifest, CommandError> read_shard_manifest(const std::filesystem::path& directory);

// The first shard file that is missing or whose checksum differs from the
// manifest's, as an error naming it.
CommandResult verify_shard_files(const ShardManifest& manifest);

// The CRC-32 (zlib's) of a whole file.
std::optional<uint32_t> file_crc32(const std::filesystem::path& path);

}  // namespace quarvo_tools::io
