#pragma once
// Parses the quarvo-bulk command line. Printing is left to the caller so the
// parser can be exercised in-process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_definition.h"

namespace quarvo_tools::cli {

struct ParseOutcome {
    // Set when a command is to run; then exit_status and the texts are unused.
    std::optional<Cli> cli;
    // Without a command: 0 after help or version output, 2 after a usage error.
    int exit_status = 0;
    std::string stdout_text;  // help and version texts
    std::string stderr_text;  // usage errors, and the help shown for an empty command line
};

// `arguments` excludes the program name.
ParseOutcome parse_command_line(const std::vector<std::string>& arguments);

}  // namespace quarvo_tools::cli
