/*
 * Builds the help screens and usage lines as strings from the option tables; nothing is printed
 * here. Each screen is a description, a usage line and one or two aligned two-column lists, which
 * a shared renderer lays out from pairs of left and right text. The `help` subcommand and the -h
 * and -V options have no table rows, so their entries are written by hand and must be kept in step
 * with the parser set-up.
 */
#include "cli/help_text.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quarvo_tools::cli {
namespace {

using Row = std::pair<std::string, std::string>;

// Measures the widest left text first, then pads the others to it plus two spaces. With
// "build-index" (11) as the widest, "query" (5) is followed by 11 - 5 + 2 = 8 spaces. Widths are
// byte counts, so left texts should stay ASCII.
std::string render_rows(std::string_view heading, const std::vector<Row>& rows) {
    size_t width = 0;
    for (const auto& [left, right] : rows) {
        width = std::max(width, left.size());
    }
    std::string text = std::string(heading) + ":\n";
    for (const auto& [left, right] : rows) {
        text += "  " + left + std::string(width - left.size() + 2, ' ') + right + "\n";
    }
    return text;
}

// An empty default means there is none, so nothing is appended; a default of "0" is still shown,
// as "[default: 0]".
Row option_row(const OptionSpec& option) {
    std::string help(option.help);
    if (!option.default_value.empty()) {
        help += " [default: " + std::string(option.default_value) + "]";
    }
    return {option_display(option), help};
}

std::vector<Row> common_rows(std::string_view help_text) {
    return {option_row(verbose_option()),
            {"-h, --help", std::string(help_text)},
            {"-V, --version", "Print version"}};
}

std::string with_usage(std::string_view description, const std::string& usage) {
    return std::string(description) + "\n\n" + usage + "\n\n";
}

}  // namespace

std::string program_usage() {
    return "Usage: " + std::string(kProgramName) + " [OPTIONS] <COMMAND>";
}

// Optional options are covered by "[OPTIONS]"; the required ones are spelled out in table order.
std::string subcommand_usage(const SubcommandSpec& subcommand) {
    std::string usage =
        "Usage: " + std::string(kProgramName) + " " + std::string(subcommand.name) + " [OPTIONS]";
    for (const OptionSpec& option : subcommand.options) {
        if (option.required) {
            usage += ' ';
            usage += option_long_display(option);
        }
    }
    return usage;
}

std::string help_command_usage() {
    return "Usage: " + std::string(kProgramName) + " help [COMMAND]";
}

std::string program_help(HelpForm form) {
    std::vector<Row> commands;
    for (const SubcommandSpec& subcommand : subcommand_specs()) {
        commands.emplace_back(std::string(subcommand.name), std::string(subcommand.description));
    }
    // Added last by hand, because `help` is not in subcommand_specs().
    commands.emplace_back("help", std::string(kHelpCommandDescription));
    bool is_long = form == HelpForm::Long;
    return with_usage(is_long ? kLongDescription : kShortDescription, program_usage()) +
           render_rows("Commands", commands) + "\n" +
           render_rows("Options", common_rows(is_long ? "Print help (see a summary with '-h')"
                                                      : "Print help (see more with '--help')"));
}

std::string subcommand_help(const SubcommandSpec& subcommand) {
    std::vector<Row> rows;
    for (const OptionSpec& option : subcommand.options) {
        rows.push_back(option_row(option));
    }
    // The common rows join the same list before rendering, so they share one column width with the
    // subcommand's own options.
    for (Row& row : common_rows("Print help")) {
        rows.push_back(std::move(row));
    }
    return with_usage(subcommand.description, subcommand_usage(subcommand)) +
           render_rows("Options", rows);
}

std::string help_command_help() {
    std::vector<Row> commands;
    for (const SubcommandSpec& subcommand : subcommand_specs()) {
        commands.emplace_back(std::string(subcommand.name), std::string(subcommand.description));
    }
    return with_usage(kHelpCommandDescription, help_command_usage()) +
           render_rows("Commands", commands);
}

std::string usage_error(std::string_view problem, std::string_view usage_line) {
    return "error: " + std::string(problem) + "\n\n" + std::string(usage_line) +
           "\n\nFor more information, try '--help'.\n";
}

}  // namespace quarvo_tools::cli
