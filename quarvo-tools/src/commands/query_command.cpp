// `query`: one k-nearest-neighbour search against a saved index.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "commands/commands.h"
#include "commands/index_directory.h"
#include "commands/index_set.h"
#include "error.h"
#include "progress.h"
#include "quoted_path.h"
#include "report_box.h"

namespace quarvo_tools {

namespace {

// The bytes are copied unchanged into floats further down, so on a big-endian machine the values
// would come out wrong; the build stops there instead.
static_assert(std::endian::native == std::endian::little,
              "query files are read in place as little-endian floats");

// The whole file, or the operating system's error.
std::optional<CommandError> read_whole_file(const std::filesystem::path& path,
                                            std::vector<unsigned char>& bytes) {
    // Reads until end of file instead of asking for a size first, so a pipe works as well as a
    // regular file. Bytes are appended to the caller's vector, which must start out empty.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CommandError(IoError::from_errno(errno).to_string());
    // Errors inside the loop are stored here and not returned at once, so that control always
    // reaches the close call.
    std::optional<CommandError> failure;
    unsigned char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            // A signal interrupted the call before data arrived; that is no failure, so the read
            // is repeated.
            if (errno == EINTR) continue;
            failure = CommandError(IoError::from_errno(errno).to_string());
            break;
        }
        if (got == 0) break;
        // A read may deliver fewer bytes than requested, so just the part actually received is
        // appended.
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return failure;
}

}  // namespace

CommandResult query_index(const std::vector<std::filesystem::path>& index_paths,
                          const std::filesystem::path& query_path, uint64_t k,
                          std::optional<uint64_t> ef,
                          const std::optional<std::filesystem::path>& filter,
                          std::optional<uint64_t> probe) {
    // The names are printed before loading starts, as the loader takes the whole list in one call.
    for (const auto& path : index_paths) {
        write_stderr(fmt::format("Loading index from {}...\n", quoted_path(path)));
    }
    auto loaded = load_index_set(index_paths, probe);
    if (auto* error = std::get_if<CommandError>(&loaded)) return std::move(*error);
    // A reference into `loaded`; the filter below narrows this same set, and has to do so before
    // the search.
    quarvo::IndexSet& index = std::get<quarvo::IndexSet>(loaded);
    write_stderr(loaded_summary(index) + "\n");
    if (filter) {
        auto restricted = restrict_index_set(index, *filter);
        if (auto* error = std::get_if<CommandError>(&restricted)) return std::move(*error);
        write_stderr(std::get<std::string>(restricted) + "\n");
    }

    std::vector<unsigned char> bytes;
    if (auto error = read_whole_file(query_path, bytes)) return error;
    // With 128 dimensions the file must have exactly 512 bytes: 514 fails the remainder test and
    // 516 gives 129 floats. A dimension of 2 to the power 62, multiplied by 4, would wrap to 0 and
    // match an empty file; the division refuses it.
    const uint64_t dim = index.dimension();
    // Compared by division: dim × 4 of a damaged index file can wrap around.
    if (bytes.size() % 4 != 0 || bytes.size() / 4 != dim) {
        return CommandError(fmt::format("Query size mismatch: expected {} bytes ({} dim), got {}",
                                        dim * 4, dim, bytes.size()));
    }
    // Allocated after the size check, so its length is bounded by the bytes really read.
    std::vector<float> query(static_cast<size_t>(dim));
    // The copy is skipped for an empty query because the data pointers may then be null, which
    // memcpy does not allow even for zero bytes.
    if (!bytes.empty()) std::memcpy(query.data(), bytes.data(), bytes.size());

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
    // The clock covers the search alone, not loading or filtering; 0.0042 seconds is shown as
    // 4.20ms.
    const double seconds = progress::seconds_between(start, std::chrono::steady_clock::now());

    std::string out = "\n";
    out += fmt::format("Results (in {:.2f}ms):\n", seconds * 1000.0);
    uint64_t rank = 1;
    // Ranks start at 1 and follow the order in which the search returned the hits. The text is
    // gathered first and written in one call.
    for (const quarvo::WideNeighbor& hit : results) {
        out += fmt::format("  {:>2}. ID: {:>12}  Distance: {:.6f}\n", rank++,
                           quarvo::to_string(hit.id), hit.distance);
    }
    write_stderr(out);
    return std::nullopt;
}

}  // namespace quarvo_tools
