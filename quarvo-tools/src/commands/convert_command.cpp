// `convert`: rewrites a vector file as headerless float32 with a JSON side file
// describing it.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "error.h"
#include "io/file_descriptor.h"
#include "io/open_vectors.h"
#include "io/same_file.h"
#include "io/vector_format.h"
#include "quoted_path.h"

namespace quarvo_tools {

namespace {

// The output path with its extension replaced by (or, without one, extended
// with) "json".
std::filesystem::path sidecar_path(const std::filesystem::path& output) {
    // Takes the path as plain text and swaps what follows the last dot: "out.bin" becomes
    // "out.json", and "out" becomes "out.json" too.
    std::string text = output.native();
    // The search for the dot runs over the whole path, so the extension test must come first.
    // Without it "v1.2/out" would be cut to "v1", and a path with no dot would make erase throw.
    if (io::path_extension(output)) text.erase(text.rfind('.'));
    return text + ".json";
}

// Returns an empty status on success. The result of close is passed on as well, because an error
// in storing the data may not show until then.
ToolsStatus write_file(const std::filesystem::path& path, const void* data, uint64_t length) {
    auto file = io::FileDescriptor::create(path);
    if (!file) return std::move(file).error();
    if (auto e = file->write_all(data, length)) return e;
    return file->close();
}

}  // namespace

CommandResult convert_vectors(const std::filesystem::path& input,
                              const std::filesystem::path& output,
                              const std::optional<std::string>& from_format,
                              const std::string& to_format, std::optional<uint64_t> dimension) {
    const auto sidecar = sidecar_path(output);
    if (sidecar == output) {
        // The side file would overwrite the data just written.
        return ToolsError::invalid_argument(
                   fmt::format("Output path {} has the extension json, which the metadata side "
                               "file needs; choose another extension",
                               quoted_path(output)))
            .into_command_error();
    }

    // Both output paths are compared with the input before either is created. The rows are written
    // straight from the mapped input, so creating an output over it would destroy the data still
    // to be copied.
    if (auto error = io::refuse_output_onto_input({output, sidecar}, {input})) return error;

    // An explicit format name wins. If there is none, or from_str yields nothing for it, the
    // input's extension decides; if that gives nothing either, open_vectors receives an empty
    // format.
    std::optional<io::VectorFormat> format;
    if (from_format) format = io::VectorFormat::from_str(*from_format);
    if (!format) format = io::VectorFormat::from_extension(input);

    fmt::print(stderr, "Reading {}...\n", quoted_path(input));
    auto source = io::open_vectors(input, format, dimension);
    if (!source) return source.error().into_command_error();
    const uint64_t count = source->count();
    const uint64_t dim = source->dimension();
    fmt::print(stderr, "  {} vectors × {} dimensions\n", count, dim);

    // The comparison uses a lower-cased copy, so "RAW_F32" is accepted, while the error message
    // shows the name as it was typed.
    std::string target = to_format;
    std::transform(target.begin(), target.end(), target.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The three names select the same output. This test runs after the input is opened but before
    // an output file is created, so a refused name leaves no file behind.
    if (target != "raw_f32" && target != "raw" && target != "f32") {
        return CommandError(fmt::format("Unsupported output format: {}", to_format));
    }

    // The rows are contiguous in the mapping: write them straight from it.
    if (auto e = write_file(output, source->data(), source->data_size())) {
        return e->into_command_error();
    }

    std::string text;
    try {
        // The ordered variant keeps the keys in the order they are set. For 1000 vectors of 128
        // dimensions the object holds n 1000, dim 128 and a null metric, as no metric is known to
        // this command.
        nlohmann::ordered_json meta;
        meta["n"] = count;
        meta["dim"] = dim;
        meta["metric"] = nullptr;
        text = meta.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return ToolsError::serialization(e.what()).into_command_error();
    }
    // Written after the data, so that a failed data write does not leave a new side file
    // describing it.
    if (auto e = write_file(sidecar, text.data(), text.size())) return e->into_command_error();

    fmt::print(stderr, "Wrote raw f32 to {}\n", quoted_path(output));
    return std::nullopt;
}

}  // namespace quarvo_tools
