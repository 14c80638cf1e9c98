// `info`: the size and shape of a saved index.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/quoted_path.h"
#include "commands/commands.h"
#include "quarvo/index.h"
#include "report/report_box.h"

namespace quarvo_tools {
namespace {

// The index computes its average in single precision: shown as that float.
float average_connections(const quarvo::IndexStats& stats) {
    // Both the box and the JSON take the average from here, so they start from the same rounded
    // value.
    return static_cast<float>(stats.avg_connections);
}

// The box: a title, six figures and, for an index that is not cosine at f32,
// the metric and the precision.
std::string info_box(const std::filesystem::path& index_path, const quarvo::IndexStats& stats,
                     const quarvo::IndexOptions& options, uintmax_t file_size) {
    // Builds the whole box as one string, so the caller can write it in a single call.
    std::string out = "\n";
    out += box_top();
    out += "║                     INDEX INFORMATION                        ║\n";
    out += box_separator();
    out += fmt::format("║  File:          {}\n", quoted_path(index_path));
    out += fmt::format("║  Vectors:       {:>12}\n", stats.size);
    out += fmt::format("║  Dimension:     {:>12}\n", stats.dimension);
    out += fmt::format("║  Max Layer:     {:>12}\n", stats.max_layer);
    out += fmt::format("║  Avg Connections: {:>10.1f}\n", average_connections(stats));
    // A megabyte here is 1024 × 1024 bytes: a file of 5242880 bytes is shown as 5.0 MB.
    out +=
        fmt::format("║  File Size:     {:>10.1f} MB\n", static_cast<double>(file_size) / 1048576.0);
    // Default-constructed options serve as the reference. If either setting differs, both lines
    // appear, so a cosine index at another precision still shows its metric. Changing the
    // library's defaults would change which indexes get these lines.
    const quarvo::IndexOptions defaults;
    if (options.metric != defaults.metric || options.precision != defaults.precision) {
        out += fmt::format("║  Metric:        {:>12}\n", quarvo::name_of(options.metric));
        out += fmt::format("║  Precision:     {:>12}\n", quarvo::name_of(options.precision));
    }
    out += box_bottom();
    return out;
}

// Unlike the box, the object has the same keys for every index, metric and precision included, so
// a reader need not know the defaults. Keys come out in the order they are assigned.
nlohmann::ordered_json info_json(const std::filesystem::path& index_path,
                                 const quarvo::IndexStats& stats,
                                 const quarvo::IndexOptions& options, uintmax_t file_size) {
    nlohmann::ordered_json doc;
    doc["file"] = index_path.string();
    doc["vectors"] = stats.size;
    doc["dimension"] = stats.dimension;
    doc["max_layer"] = stats.max_layer;
    // The float's shortest decimal form ("31.2", not the double it widens to).
    doc["avg_connections"] = std::stod(fmt::format("{}", average_connections(stats)));
    // The exact byte count, where the box rounds to a tenth of a megabyte.
    doc["file_size_bytes"] = file_size;
    doc["metric"] = quarvo::name_of(options.metric);
    doc["precision"] = quarvo::name_of(options.precision);
    doc["max_connections"] = stats.max_connections;
    doc["max_connections_layer0"] = stats.max_connections_layer0;
    doc["ef_construction"] = options.ef_construction;
    doc["ef_search"] = options.ef_search;
    return doc;
}

}  // namespace

// Loads the index, collects its figures and the file's size, then prints one of the two forms. The
// progress line goes to standard error in both modes, which leaves standard output to the JSON
// object alone.
CommandResult info_index(const std::filesystem::path& index_path, bool json) {
    write_stderr(fmt::format("Loading index from {}...\n", quoted_path(index_path)));
    // Declared outside the try block so that the index outlives it; a failed load returns from the
    // handler, so the dereferences below find a value.
    std::optional<quarvo::Index> loaded;
    try {
        loaded = quarvo::Index::load(index_path, quarvo::IdWidth::bits128);
    } catch (const quarvo::Error& error) {
        return CommandError(error.what());
    }
    const quarvo::IndexStats stats = loaded->stats();

    std::error_code size_error;
    // The size on disk is not among the index's statistics, so the file system is asked. The
    // error_code overload makes a failure an ordinary command error instead of an exception.
    const uintmax_t file_size = std::filesystem::file_size(index_path, size_error);
    if (size_error) return CommandError(OsError::from_errno(size_error.value()).to_string());

    // The options come from the loaded index, so they are the settings it was saved with rather
    // than the defaults.
    const quarvo::IndexOptions options = loaded->options();
    if (!json) {
        write_stderr(info_box(index_path, stats, options, file_size));
        return {};
    }
    // The object is the command's product: failing to write it fails the command.
    const std::string text = info_json(index_path, stats, options, file_size).dump() + "\n";
    // Standard output is buffered, so fwrite can succeed while the data has yet to reach its
    // destination; a full disk may show up at the flush. The short circuit skips the flush after a
    // short write, so errno still belongs to the call that failed.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        return CommandError(OsError::from_errno(errno).to_string());
    }
    return {};
}

}  // namespace quarvo_tools
