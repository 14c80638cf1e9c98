// The guardrail checks: the safe-mode switch, the insert-path line and the
// throughput check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/guardrails.h"
#include "report/report_box.h"

namespace quarvo_tools::guardrails {
namespace {

// Concatenation by appending (GCC 12 warns falsely about `"..." + std::string`).
std::string join(std::initializer_list<std::string> parts) {
    // Parts are appended in list order with nothing between them, so each newline in an expected
    // text has to be written out by the caller.
    std::string out;
    for (const std::string& part : parts) out += part;
    return out;
}

// Each pair is a raw variable value and whether it switches safe mode on, with nullptr standing
// for an unset variable. The whole value has to match: "TRUE " and " 1" stay off because blanks
// are not trimmed, and "11" shows that starting with a 1 is not enough.
TEST(SafeModeSwitch, OnlyOneAndTrueInAnyCase) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {nullptr, false}, {"0", false},  {"yes", false}, {"", false},    {"TRUE ", false},
        {" 1", false},    {"1", true},   {"true", true}, {"TRUE", true}, {"True", true},
        {"tRuE", true},   {"11", false}, {"on", false},
    };
    for (const auto& [value, on] : cases) {
        // A null pointer must not be streamed as a C string, so the unset case prints a
        // placeholder.
        EXPECT_EQ(safe_mode_value_enables(value), on) << (value ? value : "(unset)");
    }
}

TEST(SafeModeSwitch, WarningBoxText) {
    const std::string box = safe_mode_warning_box();
    // Only the borders come from the shared helpers. The three text rows are spelled out, so a
    // change of wording or padding fails here.
    EXPECT_EQ(box, join({"\n", box_top(),
                         "║  WARNING: QUARVO_BATCH_SAFE_MODE=1 is active                 ║\n"
                         "║  Batch inserts are running 10-100× SLOWER than normal.       ║\n"
                         "║  Unset this variable for production/benchmarking.            ║\n",
                         box_bottom(), "\n"}));
}

TEST(InsertPath, LineText) {
    EXPECT_EQ(insert_path_line("insert_batch_contiguous", 1000, 128),
              "[quarvo-perf] Insert path: insert_batch_contiguous | batch=1000 | dim=128\n");
}

// Captures what is written to file descriptor 2 while `fn` runs.
template <typename Fn>
std::string capture_stderr(Fn&& fn) {
    // Text already buffered belongs to the real stderr and has to leave before descriptor 2 is
    // swapped, or it would land in the capture.
    std::fflush(stderr);
    std::FILE* sink = std::tmpfile();
    // The copy keeps the original target open so that it can be put back. Swapping the descriptor
    // rather than the stream also catches output that bypasses stdio.
    const int saved = ::dup(2);
    ::dup2(::fileno(sink), 2);
    // Descriptor 2 is restored only by the statements after this call, so fn has to return
    // normally.
    fn();
    // Flushed while descriptor 2 still points at the sink. After the switch back, buffered text
    // would go to the real stderr and be missing from the result.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // The duplicated descriptor shares its file offset with the sink, so after the writes the
    // offset stands at the end and reading has to start over.
    std::rewind(sink);
    std::string text;
    char buf[1024];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) text.append(buf, n);
    std::fclose(sink);
    return text;
}

// The once-only guards are process-wide, so this is the only test that lets
// them fire.
TEST(GuardrailMessages, EachAppearsOncePerProcess) {
    ::setenv("QUARVO_BATCH_SAFE_MODE", "TRUE", 1);
    ::setenv("QUARVO_DEBUG_INSERT", "", 1);
    bool first = false;
    bool second = false;
    // Both functions run twice in one capture, so a repeated message would appear in the text a
    // second time.
    const std::string text = capture_stderr([&] {
        first = check_safe_mode();
        report_insert_path("insert_batch_contiguous", 1000, 128);
        second = check_safe_mode();
        report_insert_path("insert_batch_contiguous", 1000, 128);
    });
    ::unsetenv("QUARVO_BATCH_SAFE_MODE");
    ::unsetenv("QUARVO_DEBUG_INSERT");
    EXPECT_TRUE(first);
    // The second call still returns true although it prints nothing: the result tells whether the
    // mode is on, not whether the box was shown.
    EXPECT_TRUE(second);
    EXPECT_EQ(text, join({safe_mode_warning_box(),
                          insert_path_line("insert_batch_contiguous", 1000, 128)}));
    EXPECT_FALSE(check_safe_mode());  // switched off again: no box, false
}

// The dimensions sit on both sides of each step, and the upper bounds are inclusive: 128 still
// expects 5000 while 129 expects 3000.
TEST(Throughput, MinimumByDimension) {
    const std::vector<std::pair<uint64_t, double>> cases = {
        {1, 5000},   {128, 5000}, {129, 3000}, {384, 3000}, {385, 1500},
        {768, 1500}, {769, 750},  {1536, 750}, {1537, 300}, {100000, 300},
    };
    for (const auto& [dim, minimum] : cases) {
        EXPECT_EQ(minimum_expected_throughput(dim), minimum) << dim;
    }
}

// An empty first_line means that no warning is expected; otherwise it holds the warning's text up
// to its first newline.
struct ThroughputCase {
    uint64_t inserted;
    double seconds;
    uint64_t dimension;
    std::optional<std::string> first_line;
};

// The comparison uses the unrounded rate. 29996 vectors in 10 s are 2999.6 per second, which is
// below 3000 and warns although the message prints 3000, while 30000 in 10 s reach the minimum
// exactly and pass.
TEST(Throughput, WarnsBelowTheMinimumOnly) {
    const std::vector<ThroughputCase> cases = {
        {99, 99.0, 128, std::nullopt},  // too few vectors to judge
        {100, 1.0, 128,
         "PERFORMANCE WARNING: 100 vec/s is below minimum expected 5000 vec/s for 128D vectors."},
        {29996, 10.0, 384,
         "PERFORMANCE WARNING: 3000 vec/s is below minimum expected 3000 vec/s for 384D vectors."},
        {30000, 10.0, 384, std::nullopt},
        {1000, 4.0, 1537,
         "PERFORMANCE WARNING: 250 vec/s is below minimum expected 300 vec/s for 1537D vectors."},
        {1000, 0.0, 128, std::nullopt},  // infinite rate
    };
    for (const ThroughputCase& c : cases) {
        const auto warning = check_throughput(c.inserted, c.seconds, c.dimension);
        // Has to be an ASSERT: first_line is dereferenced below, which is valid only when both
        // sides agree that there is a warning.
        ASSERT_EQ(warning.has_value(), c.first_line.has_value()) << c.inserted << " " << c.seconds;
        if (!warning) continue;
        EXPECT_EQ(warning->substr(0, warning->find('\n')), *c.first_line);
        // The list of causes is the same for each warning and ends without a newline.
        EXPECT_EQ(warning->substr(warning->find('\n')),
                  "\nPossible causes:\n- QUARVO_BATCH_SAFE_MODE=1 is set\n- Vectors are not "
                  "contiguous in memory\n- Using wrong insertion primitive\n- System under memory "
                  "pressure\nSet QUARVO_DEBUG_PERF=1 for more details.");
    }
}

}  // namespace
}  // namespace quarvo_tools::guardrails
