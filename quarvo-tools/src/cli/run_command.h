#pragma once
// Runs the one parsed subcommand through the command functions.
#include "base/command_error.h"
#include "cli/cli_definition.h"

namespace quarvo_tools::cli {

inline constexpr const char* kOutOfMemoryMessage =
    "Out of memory: the command needed more memory than the system could give";

// A failed allocation anywhere in the command (worker threads included) is
// returned as the error kOutOfMemoryMessage.
CommandResult run_command(const Commands& command);

}  // namespace quarvo_tools::cli
