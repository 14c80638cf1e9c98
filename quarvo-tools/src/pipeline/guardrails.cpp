/*
 * Turns environment variables and build figures into warnings about slow inserts. Safe mode and
 * the insert path are reported straight to standard error, each at most once per process, through
 * atomic flags that concurrent callers share. The throughput check keeps no state and prints
 * nothing: it returns its text, and the caller decides what to do with it.
 */
#include "pipeline/guardrails.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "io/vector_format.h"
#include "report/report_box.h"

namespace quarvo_tools::guardrails {

namespace {

// Once-only guards of the two messages.
std::atomic<bool> safe_mode_warning_shown{false};
std::atomic<bool> insert_path_shown{false};

bool present_as_utf8(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && io::is_valid_utf8(value);
}

}  // namespace

bool safe_mode_value_enables(const char* value) {
    if (value == nullptr) return false;
    if (std::strcmp(value, "1") == 0) return true;
    std::string lower(value);
    // The character is taken as unsigned because tolower is undefined for negative values other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "true";
}

std::string safe_mode_warning_box() {
    std::string box = "\n";
    box += box_top();
    // Each line has 62 columns between its borders; × is one column but two bytes in UTF-8, so pad
    // by characters.
    box += "║  WARNING: QUARVO_BATCH_SAFE_MODE=1 is active                 ║\n";
    box += "║  Batch inserts are running 10-100× SLOWER than normal.       ║\n";
    box += "║  Unset this variable for production/benchmarking.            ║\n";
    box += box_bottom();
    box += "\n";
    return box;
}

bool check_safe_mode() {
    const char* value = std::getenv("QUARVO_BATCH_SAFE_MODE");
    if (value == nullptr || !io::is_valid_utf8(value) || !safe_mode_value_enables(value)) {
        return false;
    }
    // The exchange returns the previous flag, so among threads arriving together just one prints.
    // The return value ignores the flag: later calls still report safe mode as on.
    if (!safe_mode_warning_shown.exchange(true)) write_stderr(safe_mode_warning_box());
    return true;
}

bool insert_path_report_wanted() {
    return present_as_utf8("QUARVO_DEBUG_PERF") || present_as_utf8("QUARVO_DEBUG_INSERT");
}

std::string insert_path_line(std::string_view label, uint64_t batch_size, uint64_t dimension) {
    return fmt::format("[quarvo-perf] Insert path: {} | batch={} | dim={}\n", label, batch_size,
                       dimension);
}

void report_insert_path(std::string_view label, uint64_t batch_size, uint64_t dimension) {
    // Tested before the flag is touched, so that an unwanted call does not use up the single
    // report.
    if (!insert_path_report_wanted()) return;
    if (insert_path_shown.exchange(true)) return;
    write_stderr(insert_path_line(label, batch_size, dimension));
}

// Upper bounds are inclusive: 384 dimensions expect 3000 vectors per second, 385 expect 1500.
double minimum_expected_throughput(uint64_t dimension) {
    if (dimension <= 128) return 5000.0;
    if (dimension <= 384) return 3000.0;
    if (dimension <= 768) return 1500.0;
    if (dimension <= 1536) return 750.0;
    return 300.0;
}

std::optional<std::string> check_throughput(uint64_t inserted, double elapsed_seconds,
                                            uint64_t dimension) {
    if (inserted < 100) return std::nullopt;
    // An elapsed time of zero gives infinity here, which the finite check below turns into no
    // warning.
    const double rate = static_cast<double>(inserted) / elapsed_seconds;
    const double minimum = minimum_expected_throughput(dimension);
    // A rate equal to the minimum passes: at 768 dimensions, 3000 vectors in 2 s make exactly 1500
    // and stay silent, while 4 s make 750 and warn.
    if (!std::isfinite(rate) || !(rate < minimum)) return std::nullopt;
    return fmt::format(
        "PERFORMANCE WARNING: {:.0f} vec/s is below minimum expected {:.0f} vec/s for {}D "
        "vectors.\nPossible causes:\n- QUARVO_BATCH_SAFE_MODE=1 is set\n- Vectors are not "
        "contiguous in memory\n- Using wrong insertion primitive\n- System under memory "
        "pressure\nSet QUARVO_DEBUG_PERF=1 for more details.",
        rate, minimum, dimension);
}

}  // namespace quarvo_tools::guardrails
