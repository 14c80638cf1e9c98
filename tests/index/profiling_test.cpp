// The bulk-build phase profiler and its switch.
#include "runtime/profiling.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace quarvo;

// The collector is shared by the whole process, so each test records under a phase name of its
// own; a shared name would mix their counts.
TEST(PhaseProfiler, AccumulatesCallsTotalMinMaxAndItems) {
    ProfileCollector& collector = ProfileCollector::global();
    collector.record_with_count("test.profiler.accumulate", 5, 10);
    collector.record_with_count("test.profiler.accumulate", 3, 7);
    PhaseStats s = collector.snapshot().at("test.profiler.accumulate");
    EXPECT_EQ(s.calls, 2u);
    EXPECT_EQ(s.total_ns, 8u);
    EXPECT_EQ(s.min_ns, 3u);
    EXPECT_EQ(s.max_ns, 5u);
    EXPECT_EQ(s.items, 17u);
}

// The first call stores a minimum of 0, which the next call replaces with 9 as if none had been
// recorded; 12 then leaves it alone. The call itself still counts.
TEST(PhaseProfiler, ZeroMinimumCountsAsUnset) {
    ProfileCollector& collector = ProfileCollector::global();
    collector.record_with_count("test.profiler.zero", 0, 1);
    collector.record_with_count("test.profiler.zero", 9, 1);
    collector.record_with_count("test.profiler.zero", 12, 1);
    PhaseStats s = collector.snapshot().at("test.profiler.zero");
    EXPECT_EQ(s.calls, 3u);
    EXPECT_EQ(s.total_ns, 21u);
    EXPECT_EQ(s.min_ns, 9u);
    EXPECT_EQ(s.max_ns, 12u);
}

// Accepts "1" and "true" in whatever case, without trimming spaces; a null pointer stands for an
// unset variable.
TEST(PhaseProfiler, SwitchValues) {
    struct Case {
        const char* value;
        bool on;
    };
    for (Case c : {Case{"1", true}, Case{"TRUE", true}, Case{"true", true}, Case{"tRuE", true},
                   Case{"yes", false}, Case{"0", false}, Case{"", false}, Case{" true", false},
                   Case{"1 ", false}, Case{"false", false}, Case{nullptr, false}}) {
        EXPECT_EQ(profiling_value_enables(c.value), c.on) << (c.value ? c.value : "(unset)");
    }
}

// The start comes first, so the first call ends before it begins and must give 0 instead of
// wrapping to a huge unsigned value.
TEST(PhaseProfiler, NegativeClockDifferenceCountsAsZero) {
    auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(elapsed_ns(now, now - std::chrono::microseconds(5)), 0u);
    EXPECT_EQ(elapsed_ns(now, now + std::chrono::microseconds(5)), 5000u);
}
