#pragma once
// Checks the build pipeline runs around the insertion to make slow builds
// visible. They only print; nothing in the insertion depends on them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvo_tools::guardrails {

// Whether a QUARVO_BATCH_SAFE_MODE value turns safe mode on: exactly "1", or
// "true" in any letter case. nullptr (unset) is off.
bool safe_mode_value_enables(const char* value);

// The warning box shown the first time safe mode is found on.
std::string safe_mode_warning_box();

// Reads QUARVO_BATCH_SAFE_MODE. When on, the first call in the process prints
// the warning box on standard error.
bool check_safe_mode();

// Whether QUARVO_DEBUG_PERF or QUARVO_DEBUG_INSERT is present with a valid
// UTF-8 value (any value, empty included).
bool insert_path_report_wanted();

// "[quarvo-perf] Insert path: {label} | batch={batch} | dim={dim}" and a line
// feed.
std::string insert_path_line(std::string_view label, uint64_t batch_size, uint64_t dimension);

// Prints the insert-path line when wanted, at most once per process.
void report_insert_path(std::string_view label, uint64_t batch_size, uint64_t dimension);

// The lowest build rate (vectors per second) expected for a dimension.
double minimum_expected_throughput(uint64_t dimension);

// The performance warning text (without a final line feed) when at least 100
// vectors went in below the expected rate; nothing otherwise, including a rate
// that is infinite or not a number.
std::optional<std::string> check_throughput(uint64_t inserted, double elapsed_seconds,
                                            uint64_t dimension);

}  // namespace quarvo_tools::guardrails
