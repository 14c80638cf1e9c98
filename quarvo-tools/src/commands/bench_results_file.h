#pragma once
// The bench command's results file: every query's neighbours (ids and
// distances) for every search breadth, as NPY or JSON.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/command_error.h"
#include "quarvo/index.h"

namespace quarvo_tools::bench {

// One search breadth's figures and results.
struct BenchRun {
    uint64_t ef = 0;
    std::optional<double> recall;  // absent without a reference
    double queries_per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    std::vector<std::vector<quarvo::WideNeighbor>> results;  // one list per query
};

enum class ResultsFormat { Npy, Json };

// By the path's extension (".npy" or ".json", any letter case), or nullopt.
std::optional<ResultsFormat> results_format_for(const std::filesystem::path& path);

// NPY: one structured array of shape (runs, queries, columns) with fields `id`
// (uint64; 2^64 - 1 where a query found fewer than k neighbours, so a result
// of that ID, or of one wider than 64 bits, is an error) and
// `distance` (float32; NaN there). JSON: an object with "k", "queries" and a
// "runs" array, each run holding "ef", "recall" (null without a reference),
// "qps", "p50_ms", "p99_ms", "ids" and "distances" (one array per query).
// `columns` is k, or fewer when the index holds fewer vectors than k. Beside
// an NPY file, <path>.json holds the JSON object without "ids" and
// "distances": the runs' figures, which the NPY array cannot carry.
CommandResult write_results_file(const std::filesystem::path& path, ResultsFormat format,
                                 uint64_t k, uint64_t columns, const std::vector<BenchRun>& runs);

}  // namespace quarvo_tools::bench
