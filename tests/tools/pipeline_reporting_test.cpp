// The build's reporting pieces: bar cells and line, redraw limit, finish and
// abandon, telemetry report and warnings, summary box, profile file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "report/profile_report.h"
#include "report/progress.h"
#include "report/report_box.h"
#include "tools_test_support.h"

namespace quarvo_tools::progress {
namespace {

// Concatenation by appending (GCC 12 warns falsely about `"..." + std::string`).
std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) out += part;
    return out;
}

// Takes a string because the bar's glyphs are several bytes long in UTF-8, so the character-count
// constructor of std::string cannot repeat them. A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Newlines are dropped, and one at the very end of the text does not add an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every line that starts with a box character is exactly 64 columns wide.
void expect_box_lines_64_wide(const std::string& text) {
    for (const std::string& line : lines_of(text)) {
        // Searching backwards from position 0 can only match at the start, which makes rfind a
        // prefix test. Title texts and warnings outside the box are skipped this way.
        if (line.rfind("║", 0) == 0 || line.rfind("╔", 0) == 0 || line.rfind("╠", 0) == 0 ||
            line.rfind("╚", 0) == 0) {
            EXPECT_EQ(display_columns(line), 64u) << line;
        }
    }
}

// Flushes first so that buffered writes are in the file, then reads from the start. The position
// ends up at the end of the file again.
std::string read_all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

struct CellCase {
    uint64_t position;
    uint64_t length;
    std::string expected;
};

// The bar has 40 cells, so the filled part is position / length * 40. For 41 of 80 that is 20.5:
// twenty full cells, one boundary cell and nineteen empty ones. The boundary glyph depends on the
// fraction, with a quarter drawn lighter than a half or three quarters.
TEST(ProgressBarCells, FilledBoundaryAndEmptyCells) {
    const std::vector<CellCase> cases = {
        {0, 40, repeat("░", 40)},
        {20, 40, repeat("█", 20) + repeat("░", 20)},
        {40, 40, repeat("█", 40)},
        {1, 80, join({"▓", repeat("░", 39)})},                    // boundary cell half full
        {1, 160, join({"▒", repeat("░", 39)})},                   // a quarter
        {3, 160, join({"▓", repeat("░", 39)})},                   // three quarters
        {41, 80, join({repeat("█", 20), "▓", repeat("░", 19)})},  // 20.5 cells
        {0, 0, repeat("█", 40)},                                  // nothing to do is done
        {50, 40, repeat("█", 40)},                                // beyond the end stays full
    };
    for (const CellCase& c : cases) {
        EXPECT_EQ(bar_cells(c.position, c.length), c.expected) << c.position << "/" << c.length;
        // Counted in columns, not bytes: each of these glyphs takes three bytes in UTF-8, so 40
        // cells are 120 bytes long.
        EXPECT_EQ(display_columns(bar_cells(c.position, c.length)), 40u);
    }
}

TEST(ProgressBarLine, FollowsTheTemplate) {
    // 500 rows in 65 s are 7.69 per second, printed as 8/s. The other 500 need another 65 s at the
    // unrounded rate, hence 1m 05s; dividing by the rounded 8 would give about 62 s.
    BarState state{500, 1000, "Inserting", 65.0};
    const std::string expected =
        join({"Inserting [00:01:05] [\x1b[36m", repeat("█", 20), "\x1b[34m", repeat("░", 20),
              "\x1b[0m] 500/1000 (1m 05s) 8/s"});
    EXPECT_EQ(render_bar_line(state), expected);

    // 10921.9 s elapsed show as 03:02:01, so the fraction is cut and not rounded up. The one row
    // left of four needs a third of that time, about 3640 s, and from an hour on the estimate
    // leaves out the seconds.
    BarState hours{3, 4, "Inserting", 3 * 3600 + 2 * 60 + 1.9};
    EXPECT_NE(render_bar_line(hours).find("[03:02:01]"), std::string::npos);
    EXPECT_NE(render_bar_line(hours).find("(1h 00m)"), std::string::npos);

    // With no time elapsed and no rows done, both the rate and the estimate must come out as 0
    // instead of dividing by zero.
    BarState fresh{0, 10, "Inserting", 0.0};
    EXPECT_NE(render_bar_line(fresh).find("0/10 (0s) 0/s"), std::string::npos);
}

// Owns a temporary file that vanishes when closed. Declare it before the bar that draws into it,
// so that it is destroyed after the bar and the bar never holds a closed stream.
class TempStream {
  public:
    TempStream() : file_(std::tmpfile()) {}
    ~TempStream() { std::fclose(file_); }
    std::FILE* get() { return file_; }
    std::string text() { return read_all(file_); }

  private:
    std::FILE* file_;
};

TEST(ProgressBarDrawing, RedrawsAtMostTwentyTimesASecond) {
    TempStream out;
    const auto start = std::chrono::steady_clock::now();
    {
        // The inner scope destroys the bar before the output is read, so that anything written on
        // destruction is counted too.
        ProgressBar bar(200000, "Inserting", out.get(), true);
        for (uint64_t i = 1; i <= 200000; ++i) bar.set_position(i);
        bar.finish_with_message("Done");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string text = out.text();
    // Each draw starts with a carriage return, so counting those counts the draws. A run of 0.1 s
    // may have 2 + 2 + 1 = 5 of them, the last one being slack for timing; the limit grows with
    // the measured time, so a slow machine does not fail the test.
    const auto draws = static_cast<double>(std::count(text.begin(), text.end(), '\r'));
    // Creation and finish always draw; in between at most one draw per 50 ms.
    EXPECT_LE(draws, 2 + seconds * 20 + 1) << seconds;
    EXPECT_GE(draws, 2);
}

TEST(ProgressBarDrawing, FinishDrawsDoneAtTheEndAndEndsTheLine) {
    TempStream out;
    ProgressBar bar(30, "Inserting", out.get(), true);
    bar.set_position(10);
    // The bar stands at 10 of 30 here. Finishing has to move it to the end itself, as the checks
    // for 30/30 and forty full cells show.
    bar.finish_with_message("Done");
    bar.set_position(5);  // ignored once finished
    const std::string text = out.text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Earlier draws stay in the file, since a carriage return erases nothing there. What follows
    // the last one is what a terminal would finally show.
    const std::string last = text.substr(text.rfind('\r'));
    EXPECT_EQ(last.rfind("\rDone [", 0), 0u) << last;
    EXPECT_NE(last.find(" 30/30 "), std::string::npos);
    EXPECT_NE(last.find(repeat("█", 40)), std::string::npos);
    EXPECT_EQ(bar.position(), 30u);
    // Redraws reuse the same line, so the single newline is the one written by finishing.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(ProgressBarDrawing, AbandonLeavesTheBarWhereItStood) {
    TempStream out;
    ProgressBar bar(3000, "Inserting", out.get(), true);
    bar.set_position(1000);
    // Two updates this close together can both fall inside the 50 ms redraw limit. Abandoning
    // therefore has to draw once more, or the last line could show an older position than 2000.
    bar.set_position(2000);
    bar.abandon();
    const std::string text = out.text();
    EXPECT_EQ(text.back(), '\n');
    const std::string last = text.substr(text.rfind('\r'));
    EXPECT_EQ(last.rfind("\rInserting [", 0), 0u) << last;
    EXPECT_NE(last.find(" 2000/3000 "), std::string::npos);
    EXPECT_TRUE(bar.finished());
    EXPECT_EQ(bar.message(), "Inserting");
}

TEST(ProgressBarDrawing, DisabledBarWritesNothing) {
    TempStream out;
    {
        // The last argument switches drawing off. Abandoning normally ends the line with a
        // newline, and even that must not be written here.
        ProgressBar bar(10, "Inserting", out.get(), false);
        bar.set_position(5);
        bar.abandon();
    }
    EXPECT_EQ(out.text(), "");
}

// The counters are unsigned, so 400 - 500 microseconds of user time would wrap to a huge number if
// it were not held at 0. Major faults, 5 - 7, are the same case. Peak memory is no difference at
// all: the end value 1200 is taken as it is.
TEST(Telemetry, DifferencesNeverGoNegativeAndKeepTheEndPeak) {
    ResourceUsage start{500, 100, 10, 7, 900};
    ResourceUsage end{400, 300, 25, 5, 1200};
    const TelemetryResult r = telemetry_difference("HNSW Build", start, end, -1.0);
    EXPECT_EQ(r.user_cpu_us, 0u);
    EXPECT_EQ(r.system_cpu_us, 200u);
    EXPECT_EQ(r.minor_faults, 15u);
    EXPECT_EQ(r.major_faults, 0u);
    EXPECT_EQ(r.max_rss_kib, 1200u);
    EXPECT_EQ(r.wall_seconds, 0.0);
}

TEST(Telemetry, ReportBoxLayout) {
    // The values are wall seconds, major and minor faults, user and system microseconds, and peak
    // memory in KiB. In the box 2000000 becomes 2.000s and 2048 becomes 2.0 MB.
    TelemetryResult r{"HNSW Build", 1.5, 3, 4567, 2000000, 100000, 2048};
    const std::string text = telemetry_report(r);
    const std::string expected =
        join({"\n", box_top(), "║  Page Fault Telemetry: HNSW Build                            ║\n",
              box_separator(),
              "║  Wall time:           1.500s                                 ║\n"
              "║  Major faults:            3                                  ║\n"
              "║  Minor faults:         4567                                  ║\n"
              "║  Max RSS:               2.0 MB                               ║\n"
              "║  User CPU:            2.000s                                 ║\n"
              "║  Sys CPU:             0.100s                                 ║\n",
              box_bottom()});
    EXPECT_EQ(text, expected);
    expect_box_lines_64_wide(text);
}

// The label is not cut. With 45 characters the title needs 69 columns where the box has 62 inside,
// so the row keeps one space before its border and sticks out.
TEST(Telemetry, LongLabelWidensTheTitleLine) {
    TelemetryResult r{std::string(45, 'x'), 1.0, 0, 0, 0, 0, 0};
    const std::string text = telemetry_report(r);
    EXPECT_NE(text.find("║  Page Fault Telemetry: " + std::string(45, 'x') + " ║\n"),
              std::string::npos);
}

// One report to check: each text in present has to occur in it and none in absent may.
struct WarningCase {
    uint64_t major_faults;
    uint64_t user_us;
    uint64_t sys_us;
    double wall;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST(Telemetry, WarningThresholds) {
    const std::string fault = "HIGH MAJOR FAULT COUNT";
    const std::string ratio = "HIGH SYSTEM TIME RATIO";
    const std::string suggestion = "💡 SUGGESTION";
    // Both limits are tested from either side. 1000 major faults are quiet and 1001 warn, with an
    // overhead of 1001 * 100 μs, about 0.1 s. The printed system share is taken of user and system
    // time together: 1.2 s beside 2.0 s is 1.2 / 3.2 = 37.5%, while 1.0 s beside 2.0 s gives no
    // warning. A wall time of 0 prints a rate of 0/s.
    const std::vector<WarningCase> cases = {
        {1000, 0, 0, 1.0, {}, {fault, ratio, suggestion}},
        {1001,
         0,
         0,
         2.0,
         {"\n⚠️  HIGH MAJOR FAULT COUNT: 1001 faults (500/s)\n"
          "   This indicates memory is not resident before access.\n"
          "   Estimated fault overhead: 0.1s @ 100μs/fault\n"
          "   Consider: prefaulting, mlock, or direct read() instead of mmap\n",
          "\n💡 SUGGESTION: High page fault count detected.\n"
          "   Try: --direct-read or --prefault to eliminate page faults\n"},
         {ratio}},
        {1001, 0, 0, 0.0, {"1001 faults (0/s)"}, {}},
        {0, 2000000, 1000000, 1.0, {}, {ratio}},
        {0,
         2000000,
         1200000,
         1.0,
         {"\n⚠️  HIGH SYSTEM TIME RATIO: 37.5% sys vs user\n"
          "   This may indicate excessive kernel involvement (page faults, syscalls).\n"},
         {fault, suggestion}},
        {0, 0, 5000000, 1.0, {}, {ratio}},  // no user time: no ratio at all
    };
    for (const WarningCase& c : cases) {
        TelemetryResult r{"HNSW Build", c.wall, c.major_faults, 0, c.user_us, c.sys_us, 0};
        const std::string text = telemetry_report(r);
        for (const auto& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << text;
        for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << text;
    }
    // Order: fault warning, ratio warning, suggestion.
    TelemetryResult both{"HNSW Build", 1.0, 5000, 0, 1000000, 1000000, 0};
    // 5000 faults and equal user and system time set off all three messages in one report, so
    // their positions can be compared.
    const std::string text = telemetry_report(both);
    EXPECT_LT(text.find(fault), text.find(ratio));
    EXPECT_LT(text.find(ratio), text.find(suggestion));
}

TEST(BuildSummary, BoxLayout) {
    // The figures are rounded for display: 1.234 s to 1.23 and 2025.9 to 2026. 3.25 is exact in
    // binary and lies halfway, and printing to one digit takes the even neighbour, 3.2.
    const std::string text = build_summary(2500, 128, 1.234, 2025.9, 3.25);
    const std::string expected =
        join({box_top(), "║                    Build Summary                             ║\n",
              box_separator(),
              "║  Vectors:            2500                                    ║\n"
              "║  Dimension:           128                                    ║\n"
              "║  Time:               1.23s                                   ║\n"
              "║  Throughput:         2026 vec/s                              ║\n"
              "║  Output:              3.2 MB                                 ║\n",
              box_bottom()});
    EXPECT_EQ(text, expected);
    expect_box_lines_64_wide(text);
    // Numbers are aligned to the right, so a single 0 ends in the same column as the 2026 above.
    EXPECT_NE(build_summary(0, 16, 0.5, 0.0, 0.0).find("║  Throughput:            0 vec/s"),
              std::string::npos);
}

TEST(ProfileReport, WritesPrettyJsonWithEveryPhase) {
    quarvo_tools::testing::ScratchDir dir;
    // Each phase lists calls, total, minimum and maximum nanoseconds, and items. The average is
    // derived: 8 ns over 2 calls is 4. The second phase was never called and must report 0 instead
    // of dividing by zero.
    const std::vector<quarvo::ProfilePhase> phases = {
        {"hnsw.phase1.quantize_parallel", 2, 8, 3, 5, 100},
        {"hnsw.phase3.search_layer", 0, 0, 0, 0, 0}};
    const std::string text = profile_json(phases);
    // Checked on the raw text because parsing would hide the layout: two spaces of indentation per
    // level.
    EXPECT_NE(text.find("\n  \"phases\": {\n    \"hnsw.phase1"), std::string::npos) << text;
    const auto path = (dir / "profile.json").string();
    ASSERT_TRUE(write_profile_file(path, text));
    const auto json = nlohmann::json::parse(quarvo_tools::testing::read_bytes(path));
    const auto& p1 = json["phases"]["hnsw.phase1.quantize_parallel"];
    EXPECT_EQ(p1["calls"], 2);
    EXPECT_EQ(p1["total_ns"], 8);
    EXPECT_EQ(p1["min_ns"], 3);
    EXPECT_EQ(p1["max_ns"], 5);
    EXPECT_EQ(p1["avg_ns"], 4);
    EXPECT_EQ(p1["items"], 100);
    EXPECT_EQ(json["phases"]["hnsw.phase3.search_layer"]["avg_ns"], 0);

    // An existing file is replaced whole.
    ASSERT_TRUE(write_profile_file(path, "{}\n"));
    // The new text is much shorter than the old one, so a writer that did not truncate would leave
    // the old tail behind it.
    EXPECT_EQ(quarvo_tools::testing::read_bytes(path), "{}\n");
}

TEST(ProfileReport, RefusesToFollowASymbolicLink) {
    quarvo_tools::testing::ScratchDir dir;
    const auto target = dir / "victim";
    quarvo_tools::testing::write_bytes(target, "keep me");
    const auto link = dir / "profile.json";
    std::filesystem::create_symlink(target, link);
    // The link's target exists and is writable, so following the link would succeed and overwrite
    // it. The call has to fail instead.
    const auto written = write_profile_file(link.string(), "{}\n");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().to_string().find("(os error 40)"), std::string::npos)
        << written.error().to_string();  // ELOOP
    // An error alone is not enough: the target could have been emptied on opening before the
    // failure was reported.
    EXPECT_EQ(quarvo_tools::testing::read_bytes(target), "keep me");

    // Missing parent directories are not created; the system's error is passed on.
    const auto missing_dir = write_profile_file((dir / "no/such/dir.json").string(), "{}");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarvo_tools::progress
