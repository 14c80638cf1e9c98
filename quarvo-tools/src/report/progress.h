#pragma once
// What the build reports while and after it runs: the insertion progress bar,
// the page-fault telemetry of --telemetry and the build summary box. All of it
// goes to standard error and none of it changes what is built.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quarvo_tools::progress {

// ---- Progress bar ----

// The state a bar line is drawn from.
struct BarState {
    uint64_t position = 0;
    uint64_t length = 0;
    std::string message;
    double elapsed_seconds = 0.0;
};

// Cells of the 40-wide bar: "█" per filled cell, "▓" for a boundary cell at
// least half filled, "▒" for one less than half filled, "░" per empty cell.
std::string bar_cells(uint64_t position, uint64_t length, int width = 40);

// One bar line from the template
// "{msg} [{elapsed_precise}] [{bar:40.cyan/blue}] {pos}/{len} ({eta}) {per_sec}":
// elapsed as HH:MM:SS, the filled cells in cyan and the rest in blue, the
// remaining time as e.g. "42s", "3m 07s" or "2h 05m", the rate as "1234/s".
std::string render_bar_line(const BarState& state);

// `line` cut after `columns` terminal cells so that it never wraps: every
// UTF-8 character takes one cell and escape sequences none. A line cut inside
// a colour ends with the colour reset. `columns` 0 (width unknown) cuts nothing.
std::string fit_to_width(std::string_view line, size_t columns);
// The cells `line` takes, escape sequences not counted.
size_t visible_width(std::string_view line);

// A terminal progress bar drawn on one stream, redrawn at most 20 times a
// second. A disabled bar keeps its state but draws nothing.
class ProgressBar {
  public:
    // Shown at once at position 0 with `message`.
    ProgressBar(uint64_t length, std::string message, std::FILE* stream, bool enabled);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void set_message(std::string message);
    void set_position(uint64_t position);
    // Position = length, the message, a last draw; the output continues on the
    // next line.
    void finish_with_message(std::string message);
    // Leaves the bar on screen where it stands: one last draw, then a line feed.
    void abandon();

    bool finished() const;
    uint64_t position() const;
    std::string message() const;
    bool enabled() const { return enabled_; }

  private:
    void draw_locked(bool force);
    void end_line_locked();

    mutable std::mutex mutex_;
    BarState state_;
    std::FILE* stream_;
    bool enabled_;
    bool done_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_{};
    bool drawn_ = false;
};

// Whether standard error is a terminal (the bar is drawn only then).
bool stderr_is_terminal();

// The bar of the insertion, on standard error: message "Inserting" while it
// runs, "Done" when finished. Released unfinished, it is abandoned.
class ProgressReporter {
  public:
    explicit ProgressReporter(uint64_t total);
    ~ProgressReporter();
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    void set_position(uint64_t inserted);
    void finish_with_message(std::string message);

  private:
    ProgressBar bar_;
};

// ---- Page-fault telemetry ----

struct ResourceUsage {
    uint64_t user_cpu_us = 0;
    uint64_t system_cpu_us = 0;
    uint64_t minor_faults = 0;
    uint64_t major_faults = 0;
    uint64_t max_rss_kib = 0;

    // The calling process's usage; all zero when the query fails.
    static ResourceUsage current();
};

struct TelemetryResult {
    std::string label;
    double wall_seconds = 0.0;
    uint64_t major_faults = 0;
    uint64_t minor_faults = 0;
    uint64_t user_cpu_us = 0;
    uint64_t system_cpu_us = 0;
    uint64_t max_rss_kib = 0;
};

// End − start for the counters (never below 0), the end's peak RSS.
TelemetryResult telemetry_difference(std::string label, const ResourceUsage& start,
                                     const ResourceUsage& end, double wall_seconds);

// The report box and its warnings, as printed.
std::string telemetry_report(const TelemetryResult& result);

class PageFaultTelemetry {
  public:
    // Takes the start snapshot, then the start time.
    static PageFaultTelemetry start(std::string label);
    // Takes the end snapshot and time and prints the report on standard error.
    void finish() const;

  private:
    PageFaultTelemetry(std::string label, ResourceUsage usage)
        : label_(std::move(label)),
          start_usage_(usage),
          start_time_(std::chrono::steady_clock::now()) {}

    std::string label_;
    ResourceUsage start_usage_;
    std::chrono::steady_clock::time_point start_time_;
};

// ---- Build summary ----

// The summary box (without the empty line before it); a shard build names its
// shard ("I/N") in it.
std::string build_summary(uint64_t vectors, uint64_t dimension, double build_seconds,
                          double throughput, double output_mb, std::string_view shard = {});

// Seconds between two monotonic instants, 0 if the clock went backwards.
double seconds_between(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end);

}  // namespace quarvo_tools::progress
