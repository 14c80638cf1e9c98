/*
 * Compares files by identity instead of path text, so links and different spellings of one path
 * still match. The refusal check tries each output against the inputs present and stops at the
 * first match.
 */
#include "io/same_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/quoted_path.h"

namespace quarvo_tools::io {

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat first {};
    struct stat second {};
    // A failed stat of either path, for whatever reason, counts as "not the same file".
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

CommandResult refuse_output_onto_input(
    std::initializer_list<std::filesystem::path> outputs,
    std::initializer_list<const std::optional<std::filesystem::path>> inputs) {
    for (const auto& output : outputs) {
        for (const auto& input : inputs) {
            if (!input || !same_file(output, *input)) continue;
            return CommandError(
                fmt::format("Output {} is the same file as input {}; choose another output path",
                            quoted_path(output), quoted_path(*input)));
        }
    }
    return {};
}

}  // namespace quarvo_tools::io
