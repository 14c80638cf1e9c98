/*
 * Turns the benchmark runs into an NPY or JSON file. The whole content is first built in memory,
 * and only then written, so an ID that does not fit is reported before the output file is opened.
 * NPY holds just the neighbours, as a runs by queries by columns array of id and distance records,
 * so a second JSON file beside it carries the figures of each run.
 */
#include "commands/bench_results_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quarvo_tools::bench {

namespace {

constexpr uint64_t kMissingId = std::numeric_limits<uint64_t>::max();

CommandResult write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return CommandError(OsError::from_errno(errno).to_string());
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        return CommandError(OsError::from_errno(errno).to_string());
    }
    // release() gives up ownership so that the deleter does not close the file a second time. The
    // result matters because buffered bytes may reach the disk only here, and a full disk can
    // first show up at this point.
    if (std::fclose(file.release()) != 0) {
        return CommandError(OsError::from_errno(errno).to_string());
    }
    return {};
}

// The file's IDs are 64-bit values with 2^64 - 1 marking a missing neighbour:
// a result of that ID, or of a wider one, has no place in it.
std::optional<uint64_t> narrow_id(quarvo::WideId id) {
    if (id.high != 0 || id.low == kMissingId) return std::nullopt;
    return id.low;
}

CommandError wide_id_error(quarvo::WideId id) {
    return CommandError(fmt::format("Result ID {} does not fit the results file's 64-bit IDs",
                                    quarvo::to_string(id)));
}

std::string npy_bytes(uint64_t columns, const std::vector<BenchRun>& runs, CommandResult& failure) {
    // Taken from the first run for the shape of the whole array, so every run must hold the same
    // number of result lists.
    const size_t queries = runs.empty() ? 0 : runs.front().results.size();
    std::string header = fmt::format(
        "{{'descr': [('id', '<u8'), ('distance', '<f4')], 'fortran_order': False, "
        "'shape': ({}, {}, {}), }}",
        runs.size(), queries, columns);
    // Magic (6), version (2), length (2), header, line feed: a multiple of 64.
    const size_t unpadded = 10 + header.size() + 1;
    // A header of 100 characters gives 111 bytes unpadded, 47 past a multiple of 64, so 17 spaces
    // are added to reach 128. The outer modulo adds none when the size already fits.
    header.append((64 - unpadded % 64) % 64, ' ');
    header.push_back('\n');
    // The length is given explicitly because the literal contains a zero byte, at which the string
    // would otherwise end.
    std::string out("\x93NUMPY\x01\x00", 8);
    out.push_back(static_cast<char>(header.size() & 0xff));
    out.push_back(static_cast<char>(header.size() >> 8));
    out += header;
    out.reserve(out.size() + runs.size() * queries * columns * 12);
    for (const BenchRun& run : runs) {
        for (const auto& list : run.results) {
            // Each list fills exactly `columns` records, since the shape in the header promises
            // that many; a short list is padded with the missing ID and a NaN distance.
            for (size_t j = 0; j < columns; ++j) {
                uint64_t id = kMissingId;
                float distance = std::numeric_limits<float>::quiet_NaN();
                if (j < list.size()) {
                    std::optional<uint64_t> narrow = narrow_id(list[j].id);
                    if (!narrow) {
                        failure = wide_id_error(list[j].id);
                        return {};
                    }
                    id = *narrow;
                    distance = list[j].distance;
                }
                // Packed by hand to 12 bytes, as the header's descr has no padding; a struct of
                // these two fields would usually take 16.
                char record[12];
                std::memcpy(record, &id, 8);
                std::memcpy(record + 8, &distance, 4);
                out.append(record, sizeof record);
            }
        }
    }
    return out;
}

// The JSON results; without `neighbours`, each run's figures only (the side
// file of an NPY results file).
std::string json_text(uint64_t k, const std::vector<BenchRun>& runs, bool neighbours,
                      CommandResult& failure) {
    nlohmann::ordered_json doc;
    doc["k"] = k;
    doc["queries"] = runs.empty() ? 0 : runs.front().results.size();
    doc["runs"] = nlohmann::ordered_json::array();
    for (const BenchRun& run : runs) {
        nlohmann::ordered_json entry;
        entry["ef"] = run.ef;
        // A run without a measured recall gets null, so readers can tell it from a recall of 0.
        entry["recall"] = run.recall ? nlohmann::ordered_json(*run.recall) : nullptr;
        entry["qps"] = run.queries_per_second;
        entry["p50_ms"] = run.p50_ms;
        entry["p99_ms"] = run.p99_ms;
        if (!neighbours) {
            doc["runs"].push_back(std::move(entry));
            continue;
        }
        auto ids = nlohmann::ordered_json::array();
        auto distances = nlohmann::ordered_json::array();
        // Lists keep their own length here, without the padding used in NPY.
        for (const auto& list : run.results) {
            auto row_ids = nlohmann::ordered_json::array();
            auto row_distances = nlohmann::ordered_json::array();
            for (const quarvo::WideNeighbor& hit : list) {
                std::optional<uint64_t> narrow = narrow_id(hit.id);
                if (!narrow) {
                    failure = wide_id_error(hit.id);
                    return {};
                }
                row_ids.push_back(*narrow);
                row_distances.push_back(hit.distance);
            }
            ids.push_back(std::move(row_ids));
            distances.push_back(std::move(row_distances));
        }
        entry["ids"] = std::move(ids);
        entry["distances"] = std::move(distances);
        doc["runs"].push_back(std::move(entry));
    }
    return doc.dump() + "\n";
}

}  // namespace

std::optional<ResultsFormat> results_format_for(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    // Compared in lower case, so "OUT.NPY" is accepted. The unsigned char parameter matters
    // because std::tolower is undefined for negative values.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".npy") return ResultsFormat::Npy;
    if (extension == ".json") return ResultsFormat::Json;
    return std::nullopt;
}

CommandResult write_results_file(const std::filesystem::path& path, ResultsFormat format,
                                 uint64_t k, uint64_t columns, const std::vector<BenchRun>& runs) {
    CommandResult failure;
    const std::string bytes = format == ResultsFormat::Npy ? npy_bytes(columns, runs, failure)
                                                           : json_text(k, runs, true, failure);
    // Checked before writing: on failure the bytes are empty, and writing them would replace an
    // existing file with nothing.
    if (!failure) return failure;
    if (auto written = write_bytes(path, bytes); !written) return written;
    if (format != ResultsFormat::Npy) return {};
    std::filesystem::path figures = path;
    // Appends to the full name rather than replacing the extension: "run.npy" gets "run.npy.json".
    figures += ".json";
    return write_bytes(figures, json_text(k, runs, false, failure));
}

}  // namespace quarvo_tools::bench
