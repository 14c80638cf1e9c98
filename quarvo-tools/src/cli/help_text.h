#pragma once
// Help screens, usage lines and usage-error texts of the quarvo-bulk command line.
#include <string>
#include <string_view>

#include "cli/cli_definition.h"

namespace quarvo_tools::cli {

// `-h` shows the short description, `--help` the long one.
enum class HelpForm { Short, Long };

std::string program_help(HelpForm form);
std::string subcommand_help(const SubcommandSpec& subcommand);
std::string help_command_help();

// "Usage: quarvo-bulk [OPTIONS] <COMMAND>"
std::string program_usage();
// "Usage: quarvo-bulk build-index [OPTIONS] --input <INPUT> --output <OUTPUT>"
std::string subcommand_usage(const SubcommandSpec& subcommand);
std::string help_command_usage();

// "error: <problem>", a blank line, the usage line, a blank line and the hint to
// use --help; ends with a line feed.
std::string usage_error(std::string_view problem, std::string_view usage_line);

}  // namespace quarvo_tools::cli
