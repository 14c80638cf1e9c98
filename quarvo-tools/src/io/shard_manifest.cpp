/*
 * Loads the manifest of a sharded index and checks the shard files against it. Reading goes from
 * JSON text through the version and completeness checks to parse_manifest, whose exceptions
 * read_shard_manifest turns into a command error. Loading does not compare checksums: that takes a
 * separate call to verify_shard_files, which reads the shards in full through file_crc32 and stops
 * at the first problem.
 */
#include "io/shard_manifest.h"

#include <fmt/format.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/quoted_path.h"

namespace quarvo_tools::io {

namespace {

using nlohmann::json;

// The file a manifest entry names, relative to the manifest's directory.
std::filesystem::path in_directory(const std::filesystem::path& directory, const json& name) {
    // Throws when `name` is not a JSON string. An absolute name replaces `directory` altogether,
    // as path's operator/ defines.
    return directory / name.get<std::string>();
}

// Throws when a required field is absent or has the wrong type, so it must run inside the caller's
// try block.
ShardManifest parse_manifest(const std::filesystem::path& directory, const json& root) {
    ShardManifest manifest;
    manifest.directory = directory;
    manifest.dimension = root.at("dimension").get<uint64_t>();
    manifest.metric = root.at("metric").get<std::string>();
    manifest.precision = root.at("precision").get<std::string>();
    manifest.partition = root.at("partition").get<std::string>();
    for (const json& entry : root.at("shards")) {
        ManifestShard shard;
        shard.file = in_directory(directory, entry.at("file"));
        shard.rows = entry.at("rows").get<uint64_t>();
        // The checksum is hexadecimal text: "000000ff" becomes 255. Text that does not start with
        // a number makes stoul throw.
        shard.crc32 =
            static_cast<uint32_t>(std::stoul(entry.at("crc32").get<std::string>(), nullptr, 16));
        manifest.shards.push_back(std::move(shard));
    }
    // An absent key and an explicit null mean the same here: the optional stays empty.
    if (const auto centroids = root.find("centroids");
        centroids != root.end() && !centroids->is_null()) {
        manifest.centroids = in_directory(directory, *centroids);
    }
    if (const auto probe = root.find("default_probe"); probe != root.end() && !probe->is_null()) {
        manifest.default_probe = probe->get<uint64_t>();
    }
    return manifest;
}

}  // namespace

Result<ShardManifest, CommandError> read_shard_manifest(const std::filesystem::path& directory) {
    const std::filesystem::path path = directory / kManifestName;
    std::ifstream in(path);
    if (!in) {
        return CommandError(
            fmt::format("No {} in index directory {}", kManifestName, quoted_path(directory)));
    }
    try {
        const json root = json::parse(in);
        // Checked ahead of the other fields, so a manifest with a different layout is reported by
        // its version and not by some missing field.
        const int version = root.at("format_version").get<int>();
        if (version != kManifestFormatVersion) {
            return CommandError(
                fmt::format("Manifest {} has format version {}; this program reads "
                            "version {}",
                            quoted_path(path), version, kManifestFormatVersion));
        }
        // A manifest without the "complete" key counts as finished.
        if (!root.value("complete", true)) {
            return CommandError(fmt::format(
                "Manifest {} describes a build that has not finished: run it again to complete it",
                quoted_path(path)));
        }
        ShardManifest manifest = parse_manifest(directory, root);
        // An empty array parses without an error, so it is refused here; a manifest that is
        // returned has at least one shard.
        if (manifest.shards.empty()) {
            return CommandError(fmt::format("Manifest {} lists no shards", quoted_path(path)));
        }
        return manifest;
    } catch (const std::exception& error) {
        // Covers JSON syntax, missing keys, wrong types and stoul's failures alike; the
        // exception's text goes along with the path.
        return CommandError(fmt::format("Failed to read manifest {}", quoted_path(path)),
                            {error.what()});
    }
}

std::optional<uint32_t> file_crc32(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> buffer(size_t{1} << 20);
    // With a null buffer zlib's crc32 returns its starting value, which is also the result for an
    // empty file.
    uLong crc = crc32(0L, Z_NULL, 0);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the stream's fail bit, so the byte count,
        // not the stream state, decides what is hashed.
        const auto got = in.gcount();
        if (got > 0) {
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got));
        }
    }
    // Reaching the end sets eofbit and failbit only. badbit means a read error, and the checksum
    // so far would cover just part of the file.
    if (in.bad()) return std::nullopt;
    return static_cast<uint32_t>(crc);
}

CommandResult verify_shard_files(const ShardManifest& manifest) {
    for (size_t i = 0; i < manifest.shards.size(); ++i) {
        const ManifestShard& shard = manifest.shards[i];
        std::error_code status_error;
        if (!std::filesystem::exists(shard.file, status_error)) {
            // exists() returns false both for an absent file and for a failed query; only the
            // second sets the error code.
            if (status_error) {
                return CommandError(fmt::format("Shard {} of {}: cannot read {}: {} (os error {})",
                                                i, manifest.shards.size(), quoted_path(shard.file),
                                                status_error.message(), status_error.value()));
            }
            return CommandError(fmt::format("Shard {} of {}: file {} is missing", i,
                                            manifest.shards.size(), quoted_path(shard.file)));
        }
        const auto crc = file_crc32(shard.file);
        if (!crc) {
            return CommandError(fmt::format("Shard {} of {}: cannot read {}", i,
                                            manifest.shards.size(), quoted_path(shard.file)));
        }
        if (*crc != shard.crc32) {
            return CommandError(fmt::format(
                "Shard {} of {}: file {} does not match its checksum in {} (crc32 {:08x}, "
                "expected {:08x})",
                i, manifest.shards.size(), quoted_path(shard.file), kManifestName, *crc,
                shard.crc32));
        }
    }
    return {};
}

}  // namespace quarvo_tools::io
