#pragma once
// Runs the one parsed subcommand through the command functions.
#include "cli/cli_definition.h"
#include "command_error.h"

namespace quarvo_tools::cli {

CommandResult run_command(const Commands& command);

}  // namespace quarvo_tools::cli
