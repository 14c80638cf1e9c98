#pragma once
// The subcommands the front end dispatches to. Each returns success or a
// CommandError; every human-readable line goes to standard error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/command_error.h"
#include "io/row_shard.h"
#include "quarvo/defaults.h"

namespace quarvo_tools {

struct BuildIndexOptions {
    std::filesystem::path input;
    std::filesystem::path output;
    std::optional<uint64_t> dimension;
    std::optional<std::string> format;
    std::optional<std::filesystem::path> ids;
    uint64_t max_connections = quarvo::kDefaultM;
    uint64_t ef_construction = quarvo::kDefaultEfConstruction;
    uint64_t batch_size = 1000;
    uint64_t threads = 0;
    bool quiet = false;
    bool direct_read = false;
    bool prefault = false;
    bool telemetry = false;
    std::string ordering = "none";
    std::string metric = "cosine";
    std::string precision = "f32";
    // The largest ef of the bulk build's links (`--build-breadth`).
    uint64_t max_build_ef = quarvo::kDefaultMaxBuildEf;
    // How node levels are drawn (`--levels`): "standard" or "sparse".
    std::string levels = "standard";
    // Graph walks of the build on one-byte codes (`--walk-codes`): "auto", "on" or "off".
    std::string walk_codes = "auto";
    // Deflate level of the saved file (`--compression-level`, 0 to 9).
    int compression_level = 6;
    // Build only this shard's rows of the input (`--shard I/N`).
    std::optional<RowShard> shard;
    // Build only the rows listed in this NPY file of row numbers (`--rows`).
    std::optional<std::filesystem::path> rows;
    // The dataset of an HDF5 input (`--dataset`); absent: "train".
    std::optional<std::string> dataset;
};

// `bench`: a query set against a saved index at one or more values of ef.
struct BenchOptions {
    std::vector<std::filesystem::path> indexes;  // one or more; results are merged
    std::filesystem::path queries;
    uint64_t k = 10;
    std::optional<std::string> ef;  // comma-separated list; absent: the index's ef_search
    std::optional<std::filesystem::path> ground_truth;
    bool exact = false;
    std::optional<std::filesystem::path> filter;  // allowed IDs
    uint64_t threads = 0;
    std::optional<std::filesystem::path> output;
    // Shards searched per query of a partitioned set (`--probe`).
    std::optional<uint64_t> probe;
    // Datasets of HDF5 query and ground-truth files; absent: "test" and
    // "neighbors".
    std::optional<std::string> queries_dataset;
    std::optional<std::string> ground_truth_dataset;
    // Walk layer 0 on walk codes derived at load, candidates ranked on the rows.
    bool codes = false;
};

CommandResult build_index(const BuildIndexOptions& options);
// With several index files, every index is searched and the results merged.
CommandResult query_index(const std::vector<std::filesystem::path>& indexes,
                          const std::filesystem::path& query, uint64_t k,
                          std::optional<uint64_t> ef,
                          const std::optional<std::filesystem::path>& filter = {},
                          std::optional<uint64_t> probe = {}, bool json = false);
// The box of figures on standard error, or with `json` one JSON object of the
// figures and settings on standard output.
CommandResult info_index(const std::filesystem::path& index, bool json = false);
CommandResult convert_vectors(const std::filesystem::path& input,
                              const std::filesystem::path& output,
                              const std::optional<std::string>& from_format,
                              const std::string& to_format, std::optional<uint64_t> dimension,
                              const std::optional<std::string>& dataset = {});
CommandResult bench_index(const BenchOptions& options);

}  // namespace quarvo_tools
