// The quarvo-bulk executable: exit statuses and what goes to which stream.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "process_runner.h"

namespace quarvo_cli_test {
namespace {

// The parent directory does not exist, so neither reading an input nor creating an output under
// this path can succeed. Cases append an extension where they need one.
const std::string kMissing = "/nonexistent-quarvo-cli-test/missing";
const std::string kUsageHint = "For more information, try '--help'.";

// One run of the executable with its expected status and output. The texts are searched for
// separately, so their order in the lists does not matter.
struct StreamCase {
    std::string name;
    std::vector<std::string> args;
    // 0 for success, including help and version, 1 for a command that ran and failed, 2 for a
    // usage error.
    int status;
    // Texts that must appear on each stream; an empty list means the stream
    // must stay empty.
    std::vector<std::string> out_contains;
    std::vector<std::string> err_contains;
};

// GoogleTest prints the parameter of a failed test through this operator. Without it the struct
// would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const StreamCase& c) {
    return os << c.name;
}

class CommandLineStreams : public ::testing::TestWithParam<StreamCase> {};

// Runs each case once and checks both streams. An empty list turns the check round: its loop does
// nothing, and the stream itself must be empty instead.
TEST_P(CommandLineStreams, StatusAndStreams) {
    const StreamCase& c = GetParam();
    ProcessResult result = run_quarvo_bulk(c.args);
    EXPECT_EQ(result.status, c.status) << "stdout:\n" << result.out << "\nstderr:\n" << result.err;
    if (c.out_contains.empty()) {
        EXPECT_EQ(result.out, "");
    }
    for (const std::string& text : c.out_contains) {
        EXPECT_NE(result.out.find(text), std::string::npos)
            << "missing on stdout: " << text << "\nstdout:\n"
            << result.out;
    }
    if (c.err_contains.empty()) {
        EXPECT_EQ(result.err, "");
    }
    for (const std::string& text : c.err_contains) {
        EXPECT_NE(result.err.find(text), std::string::npos)
            << "missing on stderr: " << text << "\nstderr:\n"
            << result.err;
    }
}

// Builds the stderr texts shared by the usage errors. For {"0x10"} with kBuildUsage it returns
// "error: ", "0x10", the usage line and the hint. The lower-case "error: " tells these apart from
// command failures, which print "Error: ".
std::vector<std::string> usage_error(std::vector<std::string> problem_texts, std::string usage) {
    problem_texts.insert(problem_texts.begin(), "error: ");
    problem_texts.push_back(usage);
    problem_texts.push_back(kUsageHint);
    return problem_texts;
}

// The usage line names the required options in full and covers the others with [OPTIONS], so
// making an option required or optional changes this text.
const std::string kBuildUsage =
    "Usage: quarvo-bulk build-index [OPTIONS] --input <INPUT> --output <OUTPUT>";
const std::string kProgramUsage = "Usage: quarvo-bulk [OPTIONS] <COMMAND>";
// Includes the line feed, so the number must end the line. It has to change together with the
// version the program reports.
const std::vector<std::string> kVersion{"quarvo-bulk 0.3.4\n"};
// Capitalised, unlike the "error: " of a usage error. The search is case-sensitive, so a usage
// error cannot pass for a command failure.
const std::vector<std::string> kCommandError{"Error: "};

// Arguments that parse and reach a command, which then fails on the missing file.
std::vector<std::string> build_args(std::vector<std::string> extra) {
    // Both required options are already present, so a parse failure can come only from the extra
    // arguments. Those must not repeat -i or -o, because a repeated option is an error of its own.
    std::vector<std::string> args{"build-index", "-i", kMissing + ".npy", "-o", kMissing + ".idx"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Parse failures expect status 2 with the usage text. Values that parse are followed as far as the
// command, where the nonexistent files give status 1, which proves that the parser accepted them.
// The pair around the 64-bit limit shows the difference: 18446744073709551616 is 2^64 and is
// refused, while 18446744073709551615 is the largest value that fits and gets through. The lambda
// at the end makes each case name part of the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cli, CommandLineStreams,
    ::testing::Values(
        // No arguments: the help, on stderr, as a usage error.
        StreamCase{"NoArguments",
                   {},
                   2,
                   {},
                   {"Quarvo Bulk CLI - High-performance vector index operations", kProgramUsage,
                    "build-index", "Build an HNSW index from vector data"}},
        // Version, before and after a subcommand, even with required options missing.
        StreamCase{"ShortVersion", {"-V"}, 0, kVersion, {}},
        StreamCase{"LongVersion", {"--version"}, 0, kVersion, {}},
        StreamCase{"VersionAfterBuildIndex", {"build-index", "-V"}, 0, kVersion, {}},
        StreamCase{"VersionAfterQuery", {"query", "--version"}, 0, kVersion, {}},
        StreamCase{"VersionAfterConvertOptions", {"convert", "-i", "x", "-V"}, 0, kVersion, {}},
        // Help on stdout with status 0; -h shows the short, --help the long description.
        StreamCase{"ShortHelp",
                   {"-h"},
                   0,
                   {"Quarvo Bulk CLI - High-performance vector index operations", kProgramUsage,
                    "Get information about an index", "-v, --verbose", "Enable verbose logging"},
                   {}},
        StreamCase{"LongHelp",
                   {"--help"},
                   0,
                   {"High-performance bulk operations for Quarvo vector indices", kProgramUsage,
                    "Convert vector format"},
                   {}},
        StreamCase{"HelpSubcommand", {"help"}, 0, {kProgramUsage, "Query an existing index"}, {}},
        StreamCase{"HelpSubcommandForBuildIndex",
                   {"help", "build-index"},
                   0,
                   {kBuildUsage, "Number of threads (0 = auto)"},
                   {}},
        StreamCase{"HelpSubcommandForUnknown",
                   {"help", "frobnicate"},
                   2,
                   {},
                   usage_error({"frobnicate"}, "Usage: quarvo-bulk help")},
        // Usage errors.
        StreamCase{"BuildIndexWithoutInput",
                   {"build-index", "--output", "out.idx"},
                   2,
                   {},
                   usage_error({"--input <INPUT>"}, kBuildUsage)},
        StreamCase{
            "QueryWithoutQueryFile",
            {"query", "-i", "index.idx"},
            2,
            {},
            usage_error({"--query <QUERY>"},
                        "Usage: quarvo-bulk query [OPTIONS] --index <INDEX> --query <QUERY>")},
        StreamCase{"ConvertWithoutToFormat",
                   {"convert", "-i", "a", "-o", "b"},
                   2,
                   {},
                   usage_error({"--to-format <TO_FORMAT>"},
                               "Usage: quarvo-bulk convert [OPTIONS] --input <INPUT> --output "
                               "<OUTPUT> --to-format <TO_FORMAT>")},
        StreamCase{"NonNumericThreads",
                   build_args({"--threads", "abc"}),
                   2,
                   {},
                   usage_error({"invalid value 'abc'", "--threads <THREADS>"}, kBuildUsage)},
        StreamCase{
            "NegativeThreads", build_args({"-t", "-5"}), 2, {}, usage_error({"-5"}, kBuildUsage)},
        StreamCase{"OverflowingDimension",
                   build_args({"--dimension", "18446744073709551616"}),
                   2,
                   {},
                   usage_error({"18446744073709551616", "--dimension <DIMENSION>"}, kBuildUsage)},
        StreamCase{"HexadecimalMaxConnections",
                   build_args({"-m", "0x10"}),
                   2,
                   {},
                   usage_error({"0x10"}, kBuildUsage)},
        StreamCase{"ZeroBatchSize",
                   build_args({"--batch-size", "0"}),
                   2,
                   {},
                   usage_error({"'0'", "--batch-size <BATCH_SIZE>"}, kBuildUsage)},
        StreamCase{"MissingValue",
                   build_args({"--threads"}),
                   2,
                   {},
                   usage_error({"--threads <THREADS>"}, kBuildUsage)},
        StreamCase{"RepeatedOption",
                   build_args({"-t", "2", "-t", "3"}),
                   2,
                   {},
                   usage_error({"--threads <THREADS>"}, kBuildUsage)},
        StreamCase{"FlagWithValue",
                   build_args({"--quiet=true"}),
                   2,
                   {},
                   usage_error({"--quiet"}, kBuildUsage)},
        StreamCase{"UnknownOption",
                   {"build-index", "--bogus", "-i", "a", "-o", "b"},
                   2,
                   {},
                   usage_error({"--bogus"}, kBuildUsage)},
        StreamCase{"UnknownOptionWithRequiredMissing",
                   {"build-index", "--bogus"},
                   2,
                   {},
                   usage_error({"--bogus"}, kBuildUsage)},
        StreamCase{
            "UnknownSubcommand", {"frobnicate"}, 2, {}, usage_error({"frobnicate"}, kProgramUsage)},
        StreamCase{
            "MissingSubcommand", {"--verbose"}, 2, {}, usage_error({"subcommand"}, kProgramUsage)},
        StreamCase{
            "SecondSubcommand", build_args({"info"}), 2, {}, usage_error({"'info'"}, kBuildUsage)},
        // Values that parse reach the command; the missing files make it fail
        // with status 1 and nothing on stdout.
        StreamCase{"QueryShortEf",
                   {"query", "-i", kMissing + ".idx", "-q", kMissing + ".f32", "-e", "64"},
                   1,
                   {},
                   kCommandError},
        StreamCase{"BuildIndexShortEfConstruction", build_args({"-e", "64"}), 1, {}, kCommandError},
        StreamCase{"ValuesAfterEquals",
                   {"build-index", "--input=" + kMissing + ".npy", "--output=" + kMissing,
                    "--threads=8", "-m=12", "--batch-size=1"},
                   1,
                   {},
                   kCommandError},
        StreamCase{"LargestUnsignedValue",
                   build_args({"--dimension", "18446744073709551615", "--quiet", "--prefault",
                               "--direct-read", "--telemetry", "--ordering", "kmeans", "--ids",
                               kMissing + ".ids", "-f", "npy"}),
                   1,
                   {},
                   kCommandError},
        StreamCase{"FailingInfo", {"info", "--index", kMissing + ".idx"}, 1, {}, kCommandError},
        StreamCase{"FailingConvert",
                   {"convert", "-i", kMissing + ".npy", "-o", kMissing + ".f32", "--to-format",
                    "raw_f32", "--from-format", "npy", "-d", "4"},
                   1,
                   {},
                   kCommandError}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST(cli_CommandLineErrors, CommandErrorEndsStderrWithoutUsage) {
    // The command may report progress first; the error comes last, at the start
    // of a line, and a command failure is no usage error.
    ProcessResult result = run_quarvo_bulk({"info", "-i", kMissing + ".idx"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    size_t at = result.err.find("Error: ");
    // Fatal, because the next checks index the text with this position. It also ensures that the
    // text is not empty when back() is called.
    ASSERT_NE(at, std::string::npos) << result.err;
    // The test for 0 comes first, since at - 1 would otherwise wrap round to a huge index.
    EXPECT_TRUE(at == 0 || result.err[at - 1] == '\n') << result.err;
    // Searching on from at + 1 skips the match already found, so this shows that the error is
    // printed only once.
    EXPECT_EQ(result.err.find("Error: ", at + 1), std::string::npos) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(result.err.find("Usage:"), std::string::npos) << result.err;
}

// By default SIGPIPE ends a process that writes to a pipe without a reader. The process has to
// ignore or handle the signal for the write to return an error instead.
TEST(cli_CommandLineSignals, ClosedStdoutDoesNotKillTheProcess) {
    // Help and version are written to a pipe with no reader; the process must
    // see a write error rather than die from SIGPIPE.
    EXPECT_EQ(run_quarvo_bulk_into_closed_pipe({"--help"}), 0);
    EXPECT_EQ(run_quarvo_bulk_into_closed_pipe({"-V"}), 0);
}

// The flag is given before and after the subcommand, in its short and long forms. All four must
// produce exactly the same output, so the error text cannot contain anything that changes from run
// to run, such as a time.
TEST(cli_CommandLineVerbose, BeforeAndAfterTheSubcommandAreEquivalent) {
    const std::vector<std::vector<std::string>> forms{
        {"-v", "info", "-i", kMissing + ".idx"},
        {"info", "-i", kMissing + ".idx", "-v"},
        {"info", "--verbose", "-i", kMissing + ".idx"},
        {"--verbose", "info", "-i", kMissing + ".idx"},
    };
    // The first form serves as the reference and is run again in the loop, so the test also shows
    // that the same command repeats its output.
    ProcessResult first = run_quarvo_bulk(forms.front());
    EXPECT_EQ(first.status, 1);
    for (const auto& args : forms) {
        ProcessResult result = run_quarvo_bulk(args);
        EXPECT_EQ(result.status, first.status) << args.back();
        EXPECT_EQ(result.out, first.out);
        EXPECT_EQ(result.err, first.err);
    }
}

// One row of a subcommand's help: the option as shown, its help text and the
// default shown after it ("" when there is none).
struct OptionRow {
    // Long-only options start with four spaces, the width of "-x, ". These spaces matter to the
    // search in the test below and must not be trimmed.
    std::string display;
    std::string help;
    // Only the value, without the "[default: ...]" around it, which the test adds. When it is
    // empty, the line must show no default at all.
    std::string default_value;
};

// The name is passed to the program as the subcommand and is also used for the test name, where
// its hyphens are replaced.
struct SubcommandHelpCase {
    std::string name;
    std::string description;
    // Leaves out --verbose, --help and --version, which the test adds for each subcommand.
    std::vector<OptionRow> rows;
};

std::ostream& operator<<(std::ostream& os, const SubcommandHelpCase& c) {
    return os << c.name;
}

// Line feeds are dropped and blank lines are kept as empty strings. A line feed at the end of the
// text does not add an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class SubcommandHelp : public ::testing::TestWithParam<SubcommandHelpCase> {};

// Looks up each expected option in the --help output and compares the help text and default on the
// same line. The other two ways of asking for help must then print exactly the same screen.
TEST_P(SubcommandHelp, ShowsEveryOptionWithHelpAndDefault) {
    const SubcommandHelpCase& c = GetParam();
    ProcessResult result = run_quarvo_bulk({c.name, "--help"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The description must be the complete first line: the search is fixed to position 0 and
    // includes the line feed.
    EXPECT_EQ(result.out.rfind(c.description + "\n", 0), 0u) << result.out;

    // A copy, because the parameter is const and the three common options are added to it.
    std::vector<OptionRow> rows = c.rows;
    rows.push_back({"-v, --verbose", "Enable verbose logging", ""});
    rows.push_back({"-h, --help", "Print help", ""});
    rows.push_back({"-V, --version", "Print version", ""});
    std::vector<std::string> lines = lines_of(result.out);
    for (const OptionRow& row : rows) {
        // Takes the first line that contains the option followed by a space. The leading spaces of
        // long-only options matter here: the usage line of convert also contains "--to-format
        // <TO_FORMAT>", but after a single space, so searching for four spaces passes over it and
        // finds the option's own line.
        auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(row.display + " ") != std::string::npos;
        });
        // Fatal, because the checks below dereference the iterator.
        ASSERT_NE(line, lines.end()) << row.display << " not in\n" << result.out;
        EXPECT_NE(line->find(row.help), std::string::npos) << *line;
        if (row.default_value.empty()) {
            EXPECT_EQ(line->find("[default:"), std::string::npos) << *line;
        } else {
            // The default must follow the help text directly. For --max-connections the line has
            // to contain "HNSW M parameter (max connections per node) [default: 16]".
            EXPECT_NE(line->find(row.help + " [default: " + row.default_value + "]"),
                      std::string::npos)
                << *line;
        }
    }

    // -h and the help subcommand show the same screen for a subcommand.
    EXPECT_EQ(run_quarvo_bulk({c.name, "-h"}).out, result.out);
    EXPECT_EQ(run_quarvo_bulk({"help", c.name}).out, result.out);
}

// Help texts and defaults are compared literally, so rewording an option or changing its default
// means editing its row. The test goes from these rows to the help and not the other way, so a new
// option is checked only once it has a row here. The order of the rows does not matter.
INSTANTIATE_TEST_SUITE_P(
    cli, SubcommandHelp,
    ::testing::Values(
        SubcommandHelpCase{
            "build-index",
            "Build an HNSW index from vector data",
            {
                {"-i, --input <INPUT>", "Input vector file (raw f32 or .npy)", ""},
                {"-o, --output <OUTPUT>", "Output index file", ""},
                {"-d, --dimension <DIMENSION>", "Vector dimension (auto-detected for .npy)", ""},
                {"-f, --format <FORMAT>",
                 "Input format: raw_f32, npy (auto-detected from extension)", ""},
                {"    --ids <IDS>", "Optional ID file (raw u64)", ""},
                {"-m, --max-connections <MAX_CONNECTIONS>",
                 "HNSW M parameter (max connections per node)", "16"},
                {"-e, --ef-construction <EF_CONSTRUCTION>", "HNSW ef_construction parameter",
                 "100"},
                {"    --batch-size <BATCH_SIZE>", "Batch size for insertion", "1000"},
                {"-t, --threads <THREADS>", "Number of threads (0 = auto)", "0"},
                {"    --quiet", "Skip progress bar", ""},
                {"    --direct-read",
                 "Use direct read instead of mmap (Task 4: avoids page faults)", ""},
                {"    --prefault", "Enable prefaulting for mmap (Task 1: ensures memory residency)",
                 ""},
                {"    --telemetry", "Enable page fault telemetry (Task 2: validates hypothesis)",
                 ""},
                {"    --ordering <ORDERING>",
                 "Reorder vectors for cache locality (Task 5: random_projection, kmeans, none)",
                 "none"},
            }},
        SubcommandHelpCase{
            "query",
            "Query an existing index",
            {
                {"-i, --index <INDEX>", "Index file", ""},
                {"-q, --query <QUERY>", "Query vector file (single vector, raw f32)", ""},
                {"-k, --k <K>", "Number of neighbors to return", "10"},
                {"-e, --ef <EF>", "Search ef parameter", ""},
                {"    --filter <FILTER>",
                 "Allowed IDs (.npy of integers): return only these vectors", ""},
            }},
        SubcommandHelpCase{"info",
                           "Get information about an index",
                           {
                               {"-i, --index <INDEX>", "Index file", ""},
                               {"    --json",
                                "Print the figures and settings as one JSON object on standard "
                                "output instead of the box",
                                ""},
                           }},
        SubcommandHelpCase{
            "convert",
            "Convert vector format",
            {
                {"-i, --input <INPUT>", "Input file", ""},
                {"-o, --output <OUTPUT>", "Output file", ""},
                {"    --from-format <FROM_FORMAT>", "Input format", ""},
                {"    --to-format <TO_FORMAT>", "Output format", ""},
                {"-d, --dimension <DIMENSION>", "Dimension (required for some formats)", ""},
            }}),
    [](const ::testing::TestParamInfo<SubcommandHelpCase>& info) {
        // GoogleTest allows only letters, digits and underscores in parameter names, so
        // "build-index" becomes "build_index". The change is made on a copy, and the subcommand
        // passed to the program keeps its hyphen.
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
}  // namespace quarvo_cli_test
