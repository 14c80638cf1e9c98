/*
 * Pins down the logger's behaviour in three stages: the exact text of a formatted line, the choice
 * of filter and colour from environment values, and the lines that reach stdout once a logger is
 * installed. The formatting and filter tests pass in fixed times and strings, so they depend on
 * neither the clock nor the real environment. The last test changes process-wide logger state, and
 * its first installation must be the first one in the process.
 */
#include "report/logging.h"

#include <gtest/gtest.h>

#include <regex>

namespace quarvo_tools {
namespace {

using namespace std::chrono;

// The time has a nonzero microsecond part, so a formatter that cut the fraction to milliseconds
// would fail the comparisons.
const system_clock::time_point kFixedTime =
    sys_days{year{2026} / 12 / 15} + hours{7} + minutes{6} + seconds{5} + microseconds{123456};

TEST(cli_LogLineFormat, EveryLevelWithoutColour) {
    struct Case {
        LogLevel level;
        std::string expected;
    };
    // The prefix ends in one space and the level is right-aligned to five characters, so WARN and
    // INFO follow two spaces while ERROR follows one.
    const std::string prefix = "2026-12-15T07:06:05.123456Z ";
    const std::string suffix = " quarvo_tools::io::raw: Memory map is not aligned\n";
    for (const Case& c : {Case{LogLevel::Error, "ERROR"}, Case{LogLevel::Warn, " WARN"},
                          Case{LogLevel::Info, " INFO"}, Case{LogLevel::Debug, "DEBUG"},
                          Case{LogLevel::Trace, "TRACE"}}) {
        EXPECT_EQ(format_log_line(kFixedTime, c.level, "quarvo_tools::io::raw",
                                  "Memory map is not aligned", false),
                  prefix + c.expected + suffix);
    }
}

// The escape codes enclose the padding space of " WARN" too, but not the separators on either
// side, so columns line up with and without colour.
TEST(cli_LogLineFormat, ColourWrapsThePaddedLevelOnly) {
    EXPECT_EQ(format_log_line(kFixedTime, LogLevel::Warn, "t", "m", true),
              "2026-12-15T07:06:05.123456Z \x1b[33m WARN\x1b[0m t: m\n");
    EXPECT_EQ(format_log_line(kFixedTime, LogLevel::Error, "t", "m", true),
              "2026-12-15T07:06:05.123456Z \x1b[31mERROR\x1b[0m t: m\n");
}

// 42 microseconds must print as .000042; without padding it would read as .42, a different time.
TEST(cli_LogLineFormat, MicrosecondsAreZeroPadded) {
    auto time = sys_days{year{1999} / 1 / 2} + hours{3} + microseconds{42};
    EXPECT_EQ(format_log_line(time, LogLevel::Info, "x", "y", false),
              "1999-01-02T03:00:00.000042Z  INFO x: y\n");
}

// An empty value counts the same as an unset one (null): colour stays on.
TEST(cli_LogColour, NoColorNonEmptyTurnsColourOff) {
    EXPECT_TRUE(colour_from_environment(nullptr));
    EXPECT_TRUE(colour_from_environment(""));
    EXPECT_FALSE(colour_from_environment("1"));
}

// A filter built from the environment value and --verbose, and what it lets through.
struct FilterCase {
    std::string name;
    // Null stands for an unset variable, as distinct from an empty one.
    const char* env;
    bool verbose;
    // Each entry is a level, a target and whether the filter should let that pair through.
    std::vector<std::tuple<LogLevel, std::string, bool>> checks;
};

// The fallback is info, or debug when verbose, and it applies when the value is absent, empty or
// has one bad directive. A valid value overrides verbose: "warn" with verbose set still blocks
// info. With only targeted directives, other targets are off even for errors, and a target covers
// its "::" children but not a longer name such as quarvo_tools::iox.
TEST(cli_LogFilterFromEnvironment, Directives) {
    const std::string raw = "quarvo_tools::io::raw";
    const std::string hnsw = "quarvo_index::hnsw";
    const std::vector<FilterCase> cases{
        {"AbsentQuiet",
         nullptr,
         false,
         {{LogLevel::Info, raw, true}, {LogLevel::Debug, raw, false}}},
        {"AbsentVerbose",
         nullptr,
         true,
         {{LogLevel::Debug, raw, true}, {LogLevel::Trace, raw, false}}},
        {"EmptyVerbose", "", true, {{LogLevel::Debug, hnsw, true}, {LogLevel::Trace, hnsw, false}}},
        {"InvalidVerbose",
         "loud",
         true,
         {{LogLevel::Debug, raw, true}, {LogLevel::Trace, raw, false}}},
        {"InvalidQuiet",
         "loud",
         false,
         {{LogLevel::Info, raw, true}, {LogLevel::Debug, raw, false}}},
        {"OneBadDirectiveSpoilsAll",
         "trace,quarvo_index=",
         false,
         {{LogLevel::Info, raw, true}, {LogLevel::Debug, raw, false}}},
        {"MissingTarget",
         "=trace",
         true,
         {{LogLevel::Debug, raw, true}, {LogLevel::Trace, raw, false}}},
        {"BareLevel",
         "warn",
         true,
         {{LogLevel::Warn, raw, true},
          {LogLevel::Info, raw, false},
          {LogLevel::Error, hnsw, true}}},
        {"BareLevelAnyCase", "TrAcE", false, {{LogLevel::Trace, hnsw, true}}},
        {"Off", "off", true, {{LogLevel::Error, raw, false}}},
        {"TargetOnly",
         "quarvo_tools::io=debug",
         false,
         {{LogLevel::Debug, raw, true},
          {LogLevel::Trace, raw, false},
          {LogLevel::Debug, "quarvo_tools::io", true},
          {LogLevel::Error, "quarvo_tools::iox", false},
          {LogLevel::Error, hnsw, false}}},
        {"DefaultPlusTarget",
         "info,quarvo_index=trace",
         false,
         {{LogLevel::Trace, hnsw, true},
          {LogLevel::Info, raw, true},
          {LogLevel::Debug, raw, false}}},
        {"MostSpecificTargetWins",
         "quarvo_tools=debug,quarvo_tools::io=error",
         false,
         {{LogLevel::Warn, raw, false},
          {LogLevel::Error, raw, true},
          {LogLevel::Debug, "quarvo_tools::ordering", true}}},
        {"BlanksAndEmptyItems",
         " warn , ,quarvo_index = debug ,",
         false,
         {{LogLevel::Warn, raw, true},
          {LogLevel::Info, raw, false},
          {LogLevel::Debug, hnsw, true}}},
    };
    for (const FilterCase& c : cases) {
        LogFilter filter = LogFilter::from_environment(c.env, c.verbose);
        for (const auto& [level, target, expected] : c.checks) {
            // The cases share one test body, so the message carries the case name, level and
            // target to identify a failure.
            EXPECT_EQ(filter.enabled(level, target), expected)
                << c.name << ": " << level_name(level) << " " << target;
        }
    }
}

TEST(cli_LogFilterParse, DirectiveList) {
    auto parsed = LogFilter::parse("debug,quarvo_tools::io=TRACE");
    ASSERT_TRUE(parsed.has_value());
    // A bare level is stored as a directive with an empty target, and level names are read in
    // either case.
    EXPECT_EQ(parsed->directives(),
              (std::vector<LogDirective>{{"", LevelFilter::Debug},
                                         {"quarvo_tools::io", LevelFilter::Trace}}));
    // A list without a single directive gives no filter, although blank items beside real ones are
    // skipped.
    EXPECT_FALSE(LogFilter::parse("").has_value());
    EXPECT_FALSE(LogFilter::parse(" , ").has_value());
    EXPECT_FALSE(LogFilter::parse("a=b=c").has_value());
    // Blanks around a target are trimmed, but one inside it makes the directive invalid.
    EXPECT_FALSE(LogFilter::parse("quarvo tools=info").has_value());
}

TEST(cli_InstalledLogger, WritesFilteredLinesToStdout) {
    ASSERT_TRUE(install_logger(*LogFilter::parse("warn,quarvo_tools::io=debug"), false));
    // Only the first installation takes effect.
    EXPECT_FALSE(install_logger(LogFilter(LevelFilter::Trace), true));

    ::testing::internal::CaptureStdout();
    log_warn("quarvo_tools::io::raw", "first");
    log_debug("quarvo_tools::io::npy", "second");
    log_info("quarvo_index::hnsw", "dropped");
    log_event(LogLevel::Error, "quarvo_index::hnsw", "third");
    std::string out = ::testing::internal::GetCapturedStdout();

    // The lines carry the real time, so only the shape of the stamp can be checked.
    const std::string stamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";
    std::regex expected(stamp + "  WARN quarvo_tools::io::raw: first\n" + stamp +
                        " DEBUG quarvo_tools::io::npy: second\n" + stamp +
                        " ERROR quarvo_index::hnsw: third\n");
    // The whole output must match, so a leaked "dropped" line, or colour codes from the second
    // installation, would fail here.
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
    EXPECT_TRUE(log_enabled(LogLevel::Debug, "quarvo_tools::io::raw"));
    EXPECT_FALSE(log_enabled(LogLevel::Info, "quarvo_index::hnsw"));
}

}  // namespace
}  // namespace quarvo_tools
