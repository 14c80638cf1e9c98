// The parsed fields the front end hands to the commands.
#include "cli/parse_command_line.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/decimal.h"

namespace quarvo_tools::cli {
namespace {

// Runs parse_command_line on argument lists that start after the program name and checks the
// outcome it returns: a Cli with the verbose flag and one command out of a variant, or an exit
// status with error text. Accepted lines go through parse_ok, which also requires both output
// texts to be empty, and often on through parse_as, which copies out the expected command.
// Rejected lines call the parser directly and look at the status and the option named in the
// error. The closing tests exercise RowShard::rows_of and parse_decimal_u64 on their own.
Cli parse_ok(const std::vector<std::string>& args) {
    ParseOutcome outcome = parse_command_line(args);
    EXPECT_TRUE(outcome.cli.has_value()) << outcome.stderr_text << outcome.stdout_text;
    // EXPECT_TRUE only records the failure and goes on, so this return keeps the dereference at
    // the end from touching an empty optional.
    if (!outcome.cli) {
        return Cli{};
    }
    EXPECT_EQ(outcome.stdout_text, "");
    EXPECT_EQ(outcome.stderr_text, "");
    return *outcome.cli;
}

// The parsed command of the expected kind, by value.
template <class Command>
Command parse_as(const std::vector<std::string>& args) {
    // Held in a local because get_if returns a pointer into it; the command is copied out before
    // the local goes away.
    Cli cli = parse_ok(args);
    const Command* command = std::get_if<Command>(&cli.command);
    EXPECT_NE(command, nullptr);
    // A different command has already failed the check above; the default value lets the caller's
    // comparisons run on instead of dereferencing null.
    return command != nullptr ? *command : Command{};
}

TEST(cli_ParseCommandLine, BuildIndexDefaults) {
    Cli cli = parse_ok({"build-index", "-i", "in.npy", "-o", "out.idx"});
    EXPECT_FALSE(cli.verbose);
    const auto* build = std::get_if<BuildIndex>(&cli.command);
    // ASSERT rather than EXPECT, since each line below dereferences the pointer.
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(build->input, "in.npy");
    EXPECT_EQ(build->output, "out.idx");
    EXPECT_EQ(build->dimension, std::nullopt);
    EXPECT_EQ(build->format, std::nullopt);
    EXPECT_EQ(build->ids, std::nullopt);
    EXPECT_EQ(build->max_connections, 16u);
    EXPECT_EQ(build->ef_construction, 100u);
    EXPECT_EQ(build->batch_size, 1000u);
    EXPECT_EQ(build->threads, 0u);
    EXPECT_FALSE(build->quiet);
    EXPECT_FALSE(build->direct_read);
    EXPECT_FALSE(build->prefault);
    EXPECT_FALSE(build->telemetry);
    EXPECT_EQ(build->ordering, "none");
}

// Mixes the spellings on purpose: a long option with "=", long and short ones with a separate
// value, and bare flags. The output comes before the input and --verbose follows the subcommand,
// so order must not matter.
TEST(cli_ParseCommandLine, BuildIndexEveryOption) {
    Cli cli = parse_ok({"build-index",  "--output=out.idx",
                        "-d",           "128",
                        "--format",     "raw_f32",
                        "--ids",        "ids.u64",
                        "-m",           "32",
                        "-e",           "200",
                        "--batch-size", "5000",
                        "-t",           "8",
                        "--quiet",      "--direct-read",
                        "--prefault",   "--telemetry",
                        "--ordering",   "kmeans",
                        "--input",      "in.f32",
                        "--verbose"});
    EXPECT_TRUE(cli.verbose);
    // std::get throws std::bad_variant_access for any other command, which fails the test without
    // a null check.
    const auto& build = std::get<BuildIndex>(cli.command);
    EXPECT_EQ(build.input, "in.f32");
    EXPECT_EQ(build.output, "out.idx");
    // An empty optional compares unequal to every value, so this also proves that the option was
    // stored.
    EXPECT_EQ(build.dimension, 128u);
    EXPECT_EQ(build.format, "raw_f32");
    EXPECT_EQ(build.ids, std::filesystem::path("ids.u64"));
    EXPECT_EQ(build.max_connections, 32u);
    EXPECT_EQ(build.ef_construction, 200u);
    EXPECT_EQ(build.batch_size, 5000u);
    EXPECT_EQ(build.threads, 8u);
    EXPECT_TRUE(build.quiet);
    EXPECT_TRUE(build.direct_read);
    EXPECT_TRUE(build.prefault);
    EXPECT_TRUE(build.telemetry);
    EXPECT_EQ(build.ordering, "kmeans");
}

// The same letter fills ef_construction under build-index and ef here, so short options have to be
// resolved per subcommand.
TEST(cli_ParseCommandLine, ShortEMeansEfUnderQuery) {
    Cli cli = parse_ok({"query", "-i", "a.idx", "-q", "q.f32", "-e", "64", "-k", "5"});
    const auto& query = std::get<Query>(cli.command);
    EXPECT_EQ(query.index, std::vector<std::filesystem::path>{"a.idx"});
    EXPECT_EQ(query.query, "q.f32");
    EXPECT_EQ(query.k, 5u);
    EXPECT_EQ(query.ef, 64u);

    Query defaults = parse_as<Query>({"query", "-i", "a", "-q", "b"});
    EXPECT_EQ(defaults.k, 10u);
    // Without -e the field stays empty, unlike k, which gets a number; a command can therefore
    // tell an omitted ef from a given one.
    EXPECT_EQ(defaults.ef, std::nullopt);
}

TEST(cli_ParseCommandLine, InfoAndConvert) {
    EXPECT_EQ(parse_as<Info>({"info", "--index", "x.idx"}).index, "x.idx");

    Convert convert =
        parse_as<Convert>({"convert", "-i", "a.npy", "-o", "b.f32", "--to-format", "raw_f32"});
    EXPECT_EQ(convert.input, "a.npy");
    EXPECT_EQ(convert.output, "b.f32");
    // The source format may be left out and stays empty, while leaving out --to-format is an error
    // (see MissingRequiredOptionsAreAllNamed).
    EXPECT_EQ(convert.from_format, std::nullopt);
    EXPECT_EQ(convert.to_format, "raw_f32");
    EXPECT_EQ(convert.dimension, std::nullopt);

    Convert full = parse_as<Convert>({"convert", "-i", "a", "-o", "b", "--from-format", "npy",
                                      "--to-format", "raw_f32", "-d", "3"});
    EXPECT_EQ(full.from_format, "npy");
    EXPECT_EQ(full.dimension, 3u);
}

TEST(cli_ParseCommandLine, VerboseBeforeOrAfterSubcommand) {
    EXPECT_TRUE(parse_ok({"-v", "info", "-i", "x"}).verbose);
    EXPECT_TRUE(parse_ok({"info", "-i", "x", "-v"}).verbose);
    EXPECT_FALSE(parse_ok({"info", "-i", "x"}).verbose);
}

// Leading zeros must not switch to octal: "010" is 10, not 8. The largest 64-bit value is still
// accepted; the next number up is among the RejectedValues.
TEST(cli_ParseCommandLine, UnsignedValuesAreDecimal) {
    struct Case {
        std::string text;
        uint64_t expected;
    };
    for (const Case& c : {Case{"010", 10}, Case{"0", 0}, Case{"007", 7},
                          Case{"18446744073709551615", std::numeric_limits<uint64_t>::max()}}) {
        BuildIndex build =
            parse_as<BuildIndex>({"build-index", "-i", "a", "-o", "b", "-t", c.text});
        EXPECT_EQ(build.threads, c.expected) << c.text;
    }
}

// The "=" after a short option is a separator and not part of the value: "-i=in.npy" yields
// "in.npy", not "=in.npy".
TEST(cli_ParseCommandLine, ShortOptionValueAfterEquals) {
    BuildIndex build =
        parse_as<BuildIndex>({"build-index", "-i=in.npy", "-o", "b", "-t=4", "-e=50"});
    EXPECT_EQ(build.input, "in.npy");
    EXPECT_EQ(build.threads, 4u);
    EXPECT_EQ(build.ef_construction, 50u);
}

TEST(cli_ParseCommandLine, PathBytesArePassedThrough) {
    const std::string name = "vec\xff\xfe.npy";  // not valid UTF-8
    BuildIndex build = parse_as<BuildIndex>({"build-index", "-i", name, "-o", "b"});
    // native() compares the stored bytes themselves, so any re-encoding or replacement of the two
    // invalid bytes would show.
    EXPECT_EQ(build.input.native(), name);
}

// Covers empty text, letters, signs, blanks on either side, a base prefix, an exponent, a fraction
// and 2^64, which is one past the largest value. The error has to name the option in its long form
// although the short -m was used.
TEST(cli_ParseCommandLine, RejectedValues) {
    for (const char* value :
         {"", "abc", "-1", "+1", " 1", "1 ", "0x10", "1e3", "18446744073709551616", "4.5"}) {
        ParseOutcome outcome =
            parse_command_line({"build-index", "-i", "a", "-o", "b", "-m", value});
        EXPECT_FALSE(outcome.cli.has_value()) << "'" << value << "'";
        EXPECT_EQ(outcome.exit_status, 2) << "'" << value << "'";
        EXPECT_EQ(outcome.stdout_text, "");
        EXPECT_NE(outcome.stderr_text.find("--max-connections <MAX_CONNECTIONS>"),
                  std::string::npos)
            << outcome.stderr_text;
    }
}

// Zero is a valid number for -t but not here, so the lower bound belongs to this option and not to
// the number parser; 1 is the smallest value let through.
TEST(cli_ParseCommandLine, BatchSizeMustBePositive) {
    ParseOutcome zero =
        parse_command_line({"build-index", "-i", "a", "-o", "b", "--batch-size", "0"});
    EXPECT_EQ(zero.exit_status, 2);
    EXPECT_FALSE(zero.cli.has_value());
    EXPECT_EQ(
        parse_as<BuildIndex>({"build-index", "-i", "a", "-o", "b", "--batch-size", "1"}).batch_size,
        1u);
}

TEST(cli_ParseCommandLine, MissingRequiredOptionsAreAllNamed) {
    ParseOutcome outcome = parse_command_line({"convert", "-o", "b"});
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_NE(outcome.stderr_text.find("--input <INPUT>"), std::string::npos);
    EXPECT_NE(outcome.stderr_text.find("--to-format <TO_FORMAT>"), std::string::npos);
    // The line break and two blanks limit the search to an entry on its own indented line, so
    // --output, which was given, may still be mentioned elsewhere in the text.
    EXPECT_EQ(outcome.stderr_text.find("\n  --output <OUTPUT>"), std::string::npos)
        << outcome.stderr_text;
}

TEST(cli_ParseCommandLine, ShardIsIOfN) {
    EXPECT_EQ(parse_as<BuildIndex>({"build-index", "-i", "a", "-o", "b"}).shard, std::nullopt);
    const auto shard =
        parse_as<BuildIndex>({"build-index", "-i", "a", "-o", "b", "--shard", "3/16"}).shard;
    ASSERT_TRUE(shard.has_value());
    EXPECT_EQ(shard->index, 3u);
    EXPECT_EQ(shard->count, 16u);

    // The index counts from zero and must be below the count: 3/16 passes, 16/16 does not, and 0/0
    // has no valid index at all. Both halves follow the strict decimal rules, so a blank, a sign,
    // a hex prefix or 2^64 in either one fails the whole value.
    for (const char* value : {"", "3", "3/", "/16", "16/16", "17/16", "0/0", "-1/4", "a/b", "1/4/8",
                              "1 /4", "0x1/4", "1/18446744073709551616"}) {
        ParseOutcome outcome =
            parse_command_line({"build-index", "-i", "a", "-o", "b", "--shard", value});
        EXPECT_FALSE(outcome.cli.has_value()) << "'" << value << "'";
        EXPECT_EQ(outcome.exit_status, 2) << "'" << value << "'";
        EXPECT_NE(outcome.stderr_text.find("--shard <SHARD>"), std::string::npos)
            << outcome.stderr_text;
    }
}

TEST(cli_ParseCommandLine, IndexRepeatsUnderQueryAndBench) {
    // The values must arrive in command-line order, whichever spelling each used and whatever
    // options stand between them.
    const std::vector<std::filesystem::path> three{"a.qvi", "b.qvi", "c.qvi"};
    EXPECT_EQ(
        parse_as<Query>({"query", "-i", "a.qvi", "--index", "b.qvi", "-q", "q", "-i=c.qvi"}).index,
        three);
    EXPECT_EQ(
        parse_as<Bench>({"bench", "-i", "a.qvi", "-q", "q.npy", "-i", "b.qvi", "--index=c.qvi"})
            .indexes,
        three);
    // Each occurrence takes one value: a second word is not another index.
    EXPECT_EQ(parse_command_line({"query", "-i", "a.qvi", "b.qvi", "-q", "q"}).exit_status, 2);
    // Other options still refuse repetition, and info takes one index.
    EXPECT_EQ(parse_command_line({"info", "-i", "a.qvi", "-i", "b.qvi"}).exit_status, 2);
    EXPECT_EQ(parse_command_line({"query", "-i", "a", "-q", "q", "-q", "r"}).exit_status, 2);
}

// Each range must begin where the previous one ended and the last must end at the row count, which
// rules out both gaps and overlaps. Zero rows, and fewer rows than shards, must give empty ranges.
TEST(cli_RowShard, RangesCoverEveryRowOnce) {
    for (uint64_t rows : {0ull, 1ull, 7ull, 1000ull, 1001ull}) {
        for (uint64_t count : {1ull, 3ull, 16ull}) {
            uint64_t next = 0;
            for (uint64_t i = 0; i < count; ++i) {
                const RowRange range = RowShard{i, count}.rows_of(rows);
                EXPECT_EQ(range.begin, next) << rows << " " << i << "/" << count;
                // Keeps the shards balanced: 7 rows in 3 shards allow at most 7 / 3 + 1 = 3 rows
                // in each.
                EXPECT_LE(range.size(), rows / count + 1);
                next = range.end;
            }
            EXPECT_EQ(next, rows);
        }
    }
    // I·rows does not overflow for huge files.
    const uint64_t huge = std::numeric_limits<uint64_t>::max() / 2;
    // With huge = 2^63 - 1, a plain 64-bit product 4 * huge would wrap to 2^64 - 4 and divide to
    // 2^62 - 1 instead of huge.
    EXPECT_EQ((RowShard{3, 4}.rows_of(huge).end), huge);
    EXPECT_EQ((RowShard{1, 2}.rows_of(huge).begin), huge / 2);
}

TEST(cli_ParseDecimalU64, Bounds) {
    EXPECT_EQ(parse_decimal_u64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(parse_decimal_u64("18446744073709551616"), std::nullopt);
    // Has 20 digits, as many as the largest accepted value, so counting digits is not enough to
    // detect overflow.
    EXPECT_EQ(parse_decimal_u64("99999999999999999999"), std::nullopt);
    EXPECT_EQ(parse_decimal_u64(""), std::nullopt);
    // Trailing text refuses the whole string; the leading 12 is not returned.
    EXPECT_EQ(parse_decimal_u64("12a"), std::nullopt);
}

}  // namespace
}  // namespace quarvo_tools::cli
