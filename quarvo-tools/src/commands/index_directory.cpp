/*
 * Turns the paths given on the command line into one searchable index set. A single path naming a
 * directory is opened through its shard manifest: the shard files are verified, loaded, checked
 * against the manifest's dimension and, when there are centroids, given a routing function that
 * picks the shards for each query. Other paths go straight to the plain file loader of
 * index_set.h, which the directory route also uses for its shards. A probe count is accepted just
 * for a directory with centroids and is an error elsewhere.
 */
#include "commands/index_directory.h"

#include <fmt/format.h>

#include "base/quoted_path.h"
#include "io/npy.h"
#include "io/shard_manifest.h"
#include "report/report_box.h"

namespace quarvo_tools {

namespace {

// The routing of a partitioned set from its centroids file.
Result<quarvo::ShardRouting, CommandError> load_routing(const io::ShardManifest& manifest) {
    // The caller must have checked that the manifest names a centroids file, since the optional is
    // dereferenced without a test.
    auto centroids = io::NpyReader::open(*manifest.centroids, manifest.dimension);
    if (!centroids) {
        return centroids.error().with_context(
            fmt::format("Failed to read centroids {}", quoted_path(*manifest.centroids)));
    }
    // Routing needs one centroid per shard: 7 rows for 8 shards would leave a shard without one,
    // so unequal counts are an error.
    if (centroids->rows() != manifest.shards.size()) {
        return CommandError(fmt::format("Centroids {} hold {} rows for {} shards",
                                        quoted_path(*manifest.centroids), centroids->rows(),
                                        manifest.shards.size()));
    }
    // A metric name that parse_metric does not recognise falls back to euclidean instead of
    // failing.
    const auto rows = centroids->vectors();
    // The partition is made by cosine for a cosine set, by L2 distance otherwise.
    const auto metric = quarvo::parse_metric(manifest.metric).value_or(quarvo::Metric::euclidean);
    return quarvo::ShardRouting({rows.begin(), rows.end()}, manifest.shards.size(),
                                manifest.dimension, metric);
}

Result<quarvo::IndexSet, CommandError> load_directory(const std::filesystem::path& directory,
                                                      std::optional<uint64_t> probe,
                                                      quarvo::Walk walk) {
    auto read = io::read_shard_manifest(directory);
    if (!read) return std::move(read).error();
    const io::ShardManifest& manifest = read.value();
    // Verification precedes loading, so a shard that does not match the manifest is reported
    // before the indexes are opened.
    if (auto done = io::verify_shard_files(manifest); !done) return std::move(done).error();
    std::vector<std::filesystem::path> files;
    // Manifest order is kept here and by the loader, so a shard's position in the set equals its
    // position in the manifest.
    for (const auto& shard : manifest.shards) files.push_back(shard.file);
    auto loaded = load_index_set(files, walk);
    if (!loaded) return std::move(loaded).error();
    // A reference into loaded, not a copy: the routing installed below must be in the set that is
    // returned.
    quarvo::IndexSet& set = loaded.value();
    // The loader has compared the shards with each other; this compares them with the manifest,
    // whose dimension is also used to read the centroids. One shard suffices for the test because
    // they all agree.
    if (set.dimension() != manifest.dimension) {
        return CommandError(fmt::format("Shards of {} have dimension {}, but {} says {}",
                                        quoted_path(directory), set.dimension(), io::kManifestName,
                                        manifest.dimension));
    }
    const size_t shards = manifest.shards.size();
    // Without centroids there is nothing to choose shards by, so the set is returned unrouted and
    // an explicit probe is refused rather than ignored.
    if (!manifest.centroids) {
        if (probe) {
            return CommandError(fmt::format(
                "--probe needs a partitioned set: {} holds {} shards of contiguous rows",
                quoted_path(directory), shards));
        }
        return loaded;
    }
    auto routing = load_routing(manifest);
    if (!routing) return std::move(routing).error();
    // The command line wins over the manifest's default, which wins over searching every shard,
    // and the result is capped at the shard count. With 16 shards and a default of 4, no probe
    // gives 4, and a probe of 50 gives 16.
    const uint64_t probed =
        std::min<uint64_t>(probe.value_or(manifest.default_probe.value_or(shards)), shards);
    write_stderr(fmt::format("Routing: each query to {} of {} shards (nearest centroids)\n", probed,
                             shards));
    // The set keeps this function after load_directory has returned, so the routing is moved into
    // it and the count captured by value; references to the locals would dangle.
    set.route([routing = std::move(routing).value(), probed](std::span<const float> query) {
        return routing.nearest_shards(query, static_cast<size_t>(probed));
    });
    return loaded;
}

}  // namespace

Result<quarvo::IndexSet, CommandError> load_index_set(
    const std::vector<std::filesystem::path>& paths, std::optional<uint64_t> probe,
    quarvo::Walk walk) {
    if (paths.size() == 1) {
        // A path that cannot be examined (a symbolic link loop, a name too
        // long) fails here with the system's reason; one that does not exist
        // is left to the loader, which says so.
        std::error_code error;
        // The error_code overload reports failure without throwing. It may set the error for a
        // missing path too, which is why the file type is tested as well.
        const auto status = std::filesystem::status(paths.front(), error);
        if (error && status.type() != std::filesystem::file_type::not_found) {
            return CommandError(
                fmt::format("Failed to load index: Failed to read file status: "
                            "{} (os error {})",
                            error.message(), error.value()));
        }
        if (std::filesystem::is_directory(status)) {
            return load_directory(paths.front(), probe, walk);
        }
    }
    // Reached for a single path that is not a directory and for several paths, which are not
    // examined for directories here.
    if (probe) {
        return CommandError(
            "--probe needs an index directory: give -i once, naming a directory with a "
            "manifest.json");
    }
    return load_index_set(paths, walk);
}

}  // namespace quarvo_tools
