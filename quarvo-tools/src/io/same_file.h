#pragma once
// Refusing an output that names one of the command's inputs, so that no command
// overwrites the file it reads.
#include <filesystem>
#include <initializer_list>
#include <optional>

#include "base/command_error.h"

namespace quarvo_tools::io {

// Whether both paths name one existing file (same device and inode after
// following links). A path that does not exist yet is never the same file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The command error naming the first output that is the same file as one of
// the inputs (absent optional inputs are skipped), or none. Commands check
// this before they write anything.
CommandResult refuse_output_onto_input(
    std::initializer_list<std::filesystem::path> outputs,
    std::initializer_list<const std::optional<std::filesystem::path>> inputs);

}  // namespace quarvo_tools::io
