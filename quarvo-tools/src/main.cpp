// quarvo-bulk: parse the command line, install the logger, run one command.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/command_error.h"
#include "cli/parse_command_line.h"
#include "cli/run_command.h"
#include "report/logging.h"

namespace {

void write_text(const std::string& text, std::FILE* stream) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe must surface as a write error, not end the process silently.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> arguments(argv + 1, argv + argc);
    quarvo_tools::cli::ParseOutcome parsed = quarvo_tools::cli::parse_command_line(arguments);
    if (!parsed.cli) {
        write_text(parsed.stdout_text, stdout);
        write_text(parsed.stderr_text, stderr);
        return parsed.exit_status;
    }

    quarvo_tools::install_logger(
        quarvo_tools::LogFilter::from_environment(std::getenv("QUARVO_LOG"), parsed.cli->verbose),
        quarvo_tools::colour_from_environment(std::getenv("NO_COLOR")));

    const quarvo_tools::CommandResult result = quarvo_tools::cli::run_command(parsed.cli->command);
    if (result) {
        return 0;
    }
    write_text("Error: " + quarvo_tools::render_command_error(result.error()) + "\n", stderr);
    return 1;
}
