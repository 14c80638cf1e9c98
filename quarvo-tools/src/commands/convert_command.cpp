// `convert`: rewrites a vector file as headerless float32 with a JSON side file
// describing it, or as an NPY, .fvecs or .fbin file.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/quoted_path.h"
#include "commands/commands.h"
#include "io/file_descriptor.h"
#include "io/open_vectors.h"
#include "io/same_file.h"
#include "io/vector_format.h"
#include "io/vector_writers.h"

namespace quarvo_tools {

namespace {

// The output path with its extension replaced by (or, without one, extended
// with) "json".
std::filesystem::path sidecar_path(const std::filesystem::path& output) {
    // The extension test must guard the erase: on a path such as "v1.2/data" a bare rfind would
    // find the directory's dot and cut the name to "v1", and with no dot at all erase would throw
    // on npos. With an extension "out/data.f32" becomes "out/data.json"; without one "out/data"
    // becomes the same.
    std::string text = output.native();
    if (io::path_extension(output)) text.erase(text.rfind('.'));
    return text + ".json";
}

// Creates the file, writes the whole buffer and closes it, stopping at the first step that fails.
// The result of close is returned rather than dropped, so an error that shows up at closing still
// fails the command.
ToolsResult<void> write_file(const std::filesystem::path& path, const void* data, uint64_t length) {
    auto file = io::FileDescriptor::create(path);
    if (!file) return std::move(file).error();
    if (auto done = file->write_all(data, length); !done) return done;
    return file->close();
}

// The output formats by their lower-cased `--to-format` names.
enum class OutputFormat { RawF32, Npy, Fvecs, Fbin };
// Takes the name by value because it is lower-cased in place, so "NPY" and "npy" select the same
// format. An unknown name gives nullopt, which the caller turns into its error.
std::optional<OutputFormat> output_format(std::string name) {
    // The lambda takes unsigned char because tolower is undefined for negative char values, which
    // bytes above 127 can be.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "raw_f32" || name == "raw" || name == "f32") return OutputFormat::RawF32;
    if (name == "npy") return OutputFormat::Npy;
    if (name == "fvecs") return OutputFormat::Fvecs;
    if (name == "fbin") return OutputFormat::Fbin;
    return std::nullopt;
}

// The raw float32 data file and its JSON side file "n", "dim", "metric".
ToolsResult<void> write_raw_with_sidecar(const std::filesystem::path& output,
                                         const std::filesystem::path& sidecar,
                                         const io::VectorSource& source) {
    // The rows are contiguous in the mapping: write them straight from it.
    if (auto done = write_file(output, source.data(), source.data_size()); !done) return done;
    // The data file is complete by now, so a failure from here on leaves it on disk without its
    // side file.
    std::string text;
    try {
        // ordered_json keeps the keys in the order they are assigned; a plain json object would
        // sort them.
        nlohmann::ordered_json meta;
        meta["n"] = source.count();
        meta["dim"] = source.dimension();
        // A conversion is given no metric, so the key is present with a null value rather than a
        // guess.
        meta["metric"] = nullptr;
        text = meta.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return ToolsError::serialization(e.what());
    }
    return write_file(sidecar, text.data(), text.size());
}

}  // namespace

CommandResult convert_vectors(const std::filesystem::path& input,
                              const std::filesystem::path& output,
                              const std::optional<std::string>& from_format,
                              const std::string& to_format, std::optional<uint64_t> dimension,
                              const std::optional<std::string>& dataset) {
    // An unknown name is not refused yet. It leaves target empty, goes through the same path
    // checks as raw output, and is reported once the input has been opened.
    const std::optional<OutputFormat> target = output_format(to_format);
    // Only the raw output has a side file.
    const bool raw_output = !target || *target == OutputFormat::RawF32;
    const auto sidecar = sidecar_path(output);
    if (raw_output && sidecar == output) {
        // The side file would overwrite the data just written.
        return ToolsError::invalid_argument(
                   fmt::format("Output path {} has the extension json, which the metadata side "
                               "file needs; choose another extension",
                               quoted_path(output)))
            .into_command_error();
    }
    // These checks come before any file is created: the rows are written out of the opened input,
    // so creating an output over it would destroy them before they were copied.
    if (auto done = io::refuse_output_onto_input({output}, {input}); !done) return done;
    // The side file is a second output with a name the user did not type. Converting "a.json" to
    // "a.f32" would put it on the input, although the output path itself differs.
    if (raw_output) {
        if (auto done = io::refuse_output_onto_input({sidecar}, {input}); !done) return done;
    }

    // A format named by the caller takes precedence over the input's extension. It may still be
    // empty when handed to open_vectors.
    std::optional<io::VectorFormat> format;
    if (from_format) format = io::VectorFormat::from_str(*from_format);
    if (!format) format = io::VectorFormat::from_extension(input);

    fmt::print(stderr, "Reading {}...\n", quoted_path(input));
    auto source = io::open_vectors(input, format, dimension, {dataset, "train"});
    if (!source) return source.error().into_command_error();
    const uint64_t count = source->count();
    const uint64_t dim = source->dimension();
    fmt::print(stderr, "  {} vectors × {} dimensions\n", count, dim);

    // Past this line target holds a value, which the dereferences below rely on.
    if (!target) return CommandError(fmt::format("Unsupported output format: {}", to_format));
    if (*target == OutputFormat::RawF32) {
        if (auto done = write_raw_with_sidecar(output, sidecar, *source); !done) {
            return done.error().into_command_error();
        }
        fmt::print(stderr, "Wrote raw f32 to {}\n", quoted_path(output));
        return {};
    }

    // Raw output has returned above, so three formats remain and Fbin is the final else. A format
    // added to the enum needs a branch here and in the name chain below, or it would be written
    // and reported as fbin.
    const io::RowFileFormat row_format = *target == OutputFormat::Npy     ? io::RowFileFormat::Npy
                                         : *target == OutputFormat::Fvecs ? io::RowFileFormat::Fvecs
                                                                          : io::RowFileFormat::Fbin;
    if (auto done = io::write_row_file(output, row_format, source->vectors(), count, dim); !done) {
        return done.error().into_command_error();
    }
    const char* written_as = *target == OutputFormat::Npy     ? "npy"
                             : *target == OutputFormat::Fvecs ? "fvecs"
                                                              : "fbin";
    fmt::print(stderr, "Wrote {} to {}\n", written_as, quoted_path(output));
    return {};
}

}  // namespace quarvo_tools
