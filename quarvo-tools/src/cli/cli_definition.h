#pragma once
// The quarvo-bulk command line: program identity, the option tables of the
// subcommands, and the parsed result (`Cli` holding one of `Commands`).
// The tables drive both the parser set-up and the help and usage texts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/commands.h"

namespace quarvo_tools::cli {

inline constexpr std::string_view kProgramName = "quarvo-bulk";
inline constexpr std::string_view kProgramVersion = "0.3.4";
inline constexpr std::string_view kShortDescription =
    "Quarvo Bulk CLI - High-performance vector index operations";
inline constexpr std::string_view kLongDescription =
    "High-performance bulk operations for Quarvo vector indices";

// What an option's value is parsed as.
enum class ValueKind {
    Flag,              // no value
    Path,              // taken as given
    Paths,             // a path that may be given more than once
    Shard,             // "I/N": shard I of N, 0 ≤ I < N
    Text,              // taken as given; the command interprets it
    Unsigned,          // decimal unsigned 64-bit integer
    PositiveUnsigned,  // as Unsigned, but 0 is rejected
    Level,             // as Unsigned, from 0 to 9
};

struct OptionSpec {
    char short_name;              // '\0' when the option has no short form
    std::string_view long_name;   // without the leading "--"
    std::string_view value_name;  // shown as <VALUE_NAME>; empty for flags
    ValueKind kind;
    std::string_view default_value;  // empty: none / absent
    bool required;
    std::string_view help;
};

struct SubcommandSpec {
    std::string_view name;
    std::string_view description;
    std::vector<OptionSpec> options;
};

// The global -v/--verbose flag.
const OptionSpec& verbose_option();

// build-index, query, info, convert, bench, in that order.
const std::vector<SubcommandSpec>& subcommand_specs();

// The `help` subcommand's description.
inline constexpr std::string_view kHelpCommandDescription =
    "Print this message or the help of the given subcommand(s)";

// "-i, --input <INPUT>", "    --ids <IDS>", "-v, --verbose".
std::string option_display(const OptionSpec& option);
// "--input <INPUT>" (the form used in error messages and usage lines).
std::string option_long_display(const OptionSpec& option);

using BuildIndex = BuildIndexOptions;

struct Query {
    std::vector<std::filesystem::path> index;
    std::filesystem::path query;
    uint64_t k = 10;
    std::optional<uint64_t> ef;
    std::optional<std::filesystem::path> filter;  // allowed IDs
    std::optional<uint64_t> probe;                // shards searched per query
    bool json = false;                            // the neighbors as JSON on stdout too
};

struct Info {
    std::filesystem::path index;
    bool json = false;
};

struct Convert {
    std::filesystem::path input;
    std::filesystem::path output;
    std::optional<std::string> from_format;
    std::string to_format;
    std::optional<uint64_t> dimension;
    std::optional<std::string> dataset;  // of an HDF5 input
};

using Bench = BenchOptions;

using Commands = std::variant<BuildIndex, Query, Info, Convert, Bench>;

struct Cli {
    bool verbose = false;
    Commands command;
};

}  // namespace quarvo_tools::cli
