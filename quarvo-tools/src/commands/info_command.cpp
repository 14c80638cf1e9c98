// `info`: the size and shape of a saved index.
#include <fmt/format.h>

#include <system_error>

#include "commands/commands.h"
#include "error.h"
#include "kernels/metric_formula.h"
#include "kernels/vector_quantized.h"
#include "persistence.h"
#include "quoted_path.h"
#include "report_box.h"

namespace quarvo_tools {

CommandResult info_index(const std::filesystem::path& index_path) {
    write_stderr(fmt::format("Loading index from {}...\n", quoted_path(index_path)));
    auto loaded = quarvo_index::load_index(index_path);
    if (!loaded) return CommandError(loaded.error());
    const quarvo_index::IndexStats stats = (*loaded)->stats();

    std::error_code size_error;
    const uintmax_t file_size = std::filesystem::file_size(index_path, size_error);
    if (size_error) return CommandError(IoError::from_errno(size_error.value()).to_string());

    std::string out = "\n";
    out += box_top();
    out += "║                     INDEX INFORMATION                        ║\n";
    out += box_separator();
    out += fmt::format("║  File:          {}\n", quoted_path(index_path));
    out += fmt::format("║  Vectors:       {:>12}\n", stats.num_vectors);
    out += fmt::format("║  Dimension:     {:>12}\n", stats.dimension);
    out += fmt::format("║  Max Layer:     {:>12}\n", stats.max_layer);
    out += fmt::format("║  Avg Connections: {:>10.1f}\n", stats.avg_connections);
    out +=
        fmt::format("║  File Size:     {:>10.1f} MB\n", static_cast<double>(file_size) / 1048576.0);
    // The stored form, after the figures.
    const quarvo_index::HnswConfig& config = (*loaded)->config();
    out += fmt::format("║  Metric:        {:>12}\n", quarvo_index::metric::name_of(config.metric));
    out +=
        fmt::format("║  Precision:     {:>12}\n", quarvo_index::precision_name(config.precision()));
    out += box_bottom();
    write_stderr(out);
    return std::nullopt;
}

}  // namespace quarvo_tools
