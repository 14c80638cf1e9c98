// `query`: one k-nearest-neighbour search against a saved index.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/quoted_path.h"
#include "commands/commands.h"
#include "commands/index_directory.h"
#include "commands/index_set.h"
#include "io/npy.h"
#include "io/vector_format.h"
#include "report/progress.h"
#include "report/report_box.h"

namespace quarvo_tools {

namespace {

// The bytes are copied unchanged into floats further down, so on a big-endian machine the values
// would come out wrong; the build stops there instead.
static_assert(std::endian::native == std::endian::little,
              "query files are read in place as little-endian floats");

// The whole file, or the operating system's error.
CommandResult read_whole_file(const std::filesystem::path& path,
                              std::vector<unsigned char>& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CommandError(OsError::from_errno(errno).to_string());
    CommandResult failure;
    unsigned char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            failure = CommandError(OsError::from_errno(errno).to_string());
            break;
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return failure;
}

// The query of a one-row NPY file: shape (D,) or (1, D), float32, D the
// index's dimension.
CommandResult read_npy_query(const std::filesystem::path& path, uint64_t dim,
                             std::vector<float>& query) {
    auto reader = io::NpyReader::open(path, std::nullopt);
    if (!reader) return reader.error().into_command_error();
    // The mapped reader reads (D,) as D rows of one value.
    const bool one_row = reader->rows() == 1 || reader->cols() == 1;
    if (!one_row || reader->rows() * reader->cols() != dim) {
        return CommandError(
            fmt::format("Query file {} holds {} × {} values; expected one vector of the index's {} "
                        "dimensions: shape ({},) or (1, {})",
                        quoted_path(path), reader->rows(), reader->cols(), dim, dim, dim));
    }
    query.assign(reader->data(), reader->data() + dim);
    return {};
}

// The query vector: an NPY file by its extension, else exactly D raw floats.
CommandResult read_query(const std::filesystem::path& path, uint64_t dim,
                         std::vector<float>& query) {
    if (io::path_extension(path) == "npy") return read_npy_query(path, dim, query);
    std::vector<unsigned char> bytes;
    if (auto done = read_whole_file(path, bytes); !done) return done;
    // Compared by division: dim × 4 of a damaged index file can wrap around.
    if (bytes.size() % 4 != 0 || bytes.size() / 4 != dim) {
        return CommandError(fmt::format("Query size mismatch: expected {} bytes ({} dim), got {}",
                                        dim * 4, dim, bytes.size()));
    }
    query.resize(static_cast<size_t>(dim));
    if (!bytes.empty()) std::memcpy(query.data(), bytes.data(), bytes.size());
    return {};
}

// A number JSON can hold, or null (a missing neighbour's distance is NaN).
std::string json_number(float value) {
    return std::isfinite(value) ? fmt::format("{}", value) : "null";
}

// {"k": K, "search_ms": T, "neighbors": [{"id": ID, "distance": D}, ...]} and a
// line feed. IDs are written in full as decimal numbers, even when wider than
// 64 bits.
std::string results_json(uint64_t k, double milliseconds,
                         const std::vector<quarvo::WideNeighbor>& results) {
    std::string out =
        fmt::format("{{\"k\": {}, \"search_ms\": {:.3f}, \"neighbors\": [", k, milliseconds);
    for (size_t i = 0; i < results.size(); ++i) {
        out += fmt::format("{}{{\"id\": {}, \"distance\": {}}}", i == 0 ? "" : ", ",
                           quarvo::to_string(results[i].id), json_number(results[i].distance));
    }
    return out + "]}\n";
}

}  // namespace

CommandResult query_index(const std::vector<std::filesystem::path>& index_paths,
                          const std::filesystem::path& query_path, uint64_t k,
                          std::optional<uint64_t> ef,
                          const std::optional<std::filesystem::path>& filter,
                          std::optional<uint64_t> probe, bool json) {
    for (const auto& path : index_paths) {
        write_stderr(fmt::format("Loading index from {}...\n", quoted_path(path)));
    }
    auto loaded = load_index_set(index_paths, probe);
    if (!loaded) return std::move(loaded).error();
    quarvo::IndexSet& index = loaded.value();
    write_stderr(loaded_summary(index) + "\n");
    if (filter) {
        auto restricted = restrict_index_set(index, *filter);
        if (!restricted) return std::move(restricted).error();
        write_stderr(restricted.value() + "\n");
    }

    std::vector<float> query;
    if (auto done = read_query(query_path, index.dimension(), query); !done) return done;

    write_stderr(fmt::format("Searching for {} neighbors...\n", k));
    // --ef, when given, is the breadth of the layer-0 search (never below k);
    // without it the index's own ef_search applies.
    const auto start = std::chrono::steady_clock::now();
    std::vector<quarvo::WideNeighbor> results;
    try {
        results = index.search_wide(query, k, ef);
    } catch (const quarvo::Error& error) {
        return CommandError(error.what());
    }
    const double seconds = progress::seconds_between(start, std::chrono::steady_clock::now());

    std::string out = "\n";
    out += fmt::format("Results (in {:.2f}ms):\n", seconds * 1000.0);
    uint64_t rank = 1;
    for (const quarvo::WideNeighbor& hit : results) {
        out += fmt::format("  {:>2}. ID: {:>12}  Distance: {:.6f}\n", rank++,
                           quarvo::to_string(hit.id), hit.distance);
    }
    write_stderr(out);
    if (json) {
        // The JSON is the command's product: failing to write it fails the command.
        const std::string text = results_json(k, seconds * 1000.0, results);
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0) {
            return CommandError(OsError::from_errno(errno).to_string());
        }
    }
    return {};
}

}  // namespace quarvo_tools
