/*
 * Draws a progress bar on a terminal line, measures page faults and CPU time over a span of work,
 * and lays out a build summary. The bar's setters change shared state under a mutex and redraw
 * through draw_locked, which limits the rate and cuts the line to the terminal's width; finishing
 * or abandoning ends the line, and later updates are ignored. Telemetry takes a usage snapshot at
 * the start and another at the end, and reports their difference. The formatting functions return
 * strings, apart from the code that prints them.
 */
#include "report/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>

#include "report/report_box.h"

namespace quarvo_tools::progress {

namespace {

constexpr auto kMinRedrawInterval = std::chrono::milliseconds(50);  // 20 redraws a second
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kBlue = "\x1b[34m";
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kClearToEnd = "\x1b[K";

// A length of 0 counts as complete, which avoids a division by zero, and a position past the end
// is held at 1 so the bar cannot outgrow its width.
double fraction_done(uint64_t position, uint64_t length) {
    if (length == 0) return 1.0;
    if (position >= length) return 1.0;
    return static_cast<double>(position) / static_cast<double>(length);
}

// Fractions of a second are dropped and hours are not wrapped into days: 3725.9 gives "01:02:05".
std::string elapsed_precise(double seconds) {
    const auto total = static_cast<uint64_t>(seconds);
    return fmt::format("{:02}:{:02}:{:02}", total / 3600, (total / 60) % 60, total % 60);
}

std::string compact_duration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Rounding comes before the unit is chosen, so 59.6 seconds reads "1m 00s" and not "60s".
    const auto total = static_cast<uint64_t>(std::llround(seconds));
    if (total < 60) return fmt::format("{}s", total);
    if (total < 3600) return fmt::format("{}m {:02}s", total / 60, total % 60);
    return fmt::format("{}h {:02}m", total / 3600, (total / 60) % 60);
}

// Clamps at 0, since an unsigned subtraction would wrap to a huge number.
uint64_t saturating_difference(uint64_t end, uint64_t start) {
    return end > start ? end - start : 0;
}

uint64_t timeval_us(const timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

}  // namespace

// ---- Progress bar ----

std::string bar_cells(uint64_t position, uint64_t length, int width) {
    // Position 3 of 8 with width 10 gives 3.75: three full cells, then "▓" for the remaining 0.75,
    // then six empty cells.
    const double filled = fraction_done(position, length) * width;
    const int full = static_cast<int>(std::floor(filled));
    std::string cells;
    for (int i = 0; i < full; ++i) cells += "█";
    // The boundary cell takes one place, so the empty cells start at full + 1. A complete bar has
    // no boundary cell, and the total stays at `width` either way.
    if (full < width) {
        const double partial = filled - full;
        if (partial >= 0.5) {
            cells += "▓";
        } else if (partial > 0.0) {
            cells += "▒";
        } else {
            cells += "░";
        }
        for (int i = full + 1; i < width; ++i) cells += "░";
    }
    return cells;
}

std::string render_bar_line(const BarState& state) {
    const std::string cells = bar_cells(state.position, state.length);
    // The filled part (full cells and the boundary cell when it holds
    // anything) is cyan, the rest blue.
    const size_t empty_start = cells.find("░");
    // When no empty cell is found, the position is npos and substr returns the whole bar as
    // filled.
    const std::string filled = cells.substr(0, empty_start);
    const std::string empty = empty_start == std::string::npos ? "" : cells.substr(empty_start);

    // The rate is the mean since the start, not a recent speed. At 200 of 1000 after 10 seconds it
    // is 20/s, so the 800 left give an estimate of 40 seconds.
    const double rate = state.elapsed_seconds > 0
                            ? static_cast<double>(state.position) / state.elapsed_seconds
                            : 0.0;
    const uint64_t remaining = saturating_difference(state.length, state.position);
    const double eta = rate > 0 ? static_cast<double>(remaining) / rate : 0.0;

    return fmt::format("{} [{}] [{}{}{}{}{}] {}/{} ({}) {:.0f}/s", state.message,
                       elapsed_precise(state.elapsed_seconds), kCyan, filled, kBlue, empty, kReset,
                       state.position, state.length, compact_duration(eta), rate);
}

namespace {

// The length of the escape sequence at `i` (ESC '[' parameters final byte), or 0.
size_t escape_length(std::string_view line, size_t i) {
    // For "\x1b[36m" the scan stops at 'm', index 4, and the length is 5.
    if (line[i] != '\x1b' || i + 1 >= line.size() || line[i + 1] != '[') return 0;
    size_t end = i + 2;
    while (end < line.size() && !(line[end] >= 0x40 && line[end] <= 0x7E)) ++end;
    // An unterminated sequence takes up the rest of the line, so its bytes are not counted as
    // visible.
    return end < line.size() ? end - i + 1 : line.size() - i;
}

bool starts_character(char byte) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so the three bytes of "█" count as one
    // character.
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

// The terminal's width in columns, 0 when `stream` is not a terminal or does
// not say.
size_t terminal_columns(std::FILE* stream) {
    winsize size{};
    // A result of 0 tells fit_to_width to leave the line uncut.
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace

size_t visible_width(std::string_view line) {
    size_t cells = 0;
    for (size_t i = 0; i < line.size();) {
        if (const size_t escape = escape_length(line, i)) {
            i += escape;
            continue;
        }
        if (starts_character(line[i])) ++cells;
        ++i;
    }
    return cells;
}

// Copies the line until `columns` characters are out. Escape sequences pass through without using
// up columns.
std::string fit_to_width(std::string_view line, size_t columns) {
    if (columns == 0 || visible_width(line) <= columns) return std::string(line);
    std::string out;
    size_t cells = 0;
    bool coloured = false;
    for (size_t i = 0; i < line.size();) {
        if (const size_t escape = escape_length(line, i)) {
            const std::string_view sequence = line.substr(i, escape);
            // Any sequence other than the reset is taken to switch a colour on.
            coloured = sequence != kReset;
            out += sequence;
            i += escape;
            continue;
        }
        if (starts_character(line[i])) {
            // Stops only where a new character begins, so the last one kept still gets all its
            // continuation bytes.
            if (cells == columns) break;
            ++cells;
        }
        out += line[i++];
    }
    // The cut may have dropped the line's own reset, and the colour would then spill into later
    // terminal output.
    if (coloured) out += kReset;
    return out;
}

ProgressBar::ProgressBar(uint64_t length, std::string message, std::FILE* stream, bool enabled)
    : stream_(stream), enabled_(enabled), start_(std::chrono::steady_clock::now()) {
    state_.length = length;
    state_.message = std::move(message);
    std::lock_guard<std::mutex> lock(mutex_);
    // Forced, so the bar shows at once, before any progress is reported.
    draw_locked(true);
}

// Does not end the terminal line; the owner must call finish_with_message or abandon first.
ProgressBar::~ProgressBar() = default;

void ProgressBar::set_message(std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    state_.message = std::move(message);
    draw_locked(false);
}

void ProgressBar::set_position(uint64_t position) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    state_.position = position;
    draw_locked(false);
}

void ProgressBar::finish_with_message(std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    // Shows the bar as full whatever position was last reported.
    state_.position = state_.length;
    state_.message = std::move(message);
    draw_locked(true);
    end_line_locked();
}

// Ends the line with the position and message as they stand. The forced draw shows updates that
// the redraw limit had held back.
void ProgressBar::abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    draw_locked(true);
    end_line_locked();
}

bool ProgressBar::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

std::string ProgressBar::message() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.message;
}

uint64_t ProgressBar::position() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.position;
}

// The caller must hold mutex_, as this reads state_ and updates the drawing times.
void ProgressBar::draw_locked(bool force) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // A skipped draw loses nothing: the new values are already in state_ and appear at the next
    // draw.
    if (!force && drawn_ && now - last_draw_ < kMinRedrawInterval) return;
    state_.elapsed_seconds = seconds_between(start_, now);
    // Cut at the terminal's width: a line that wraps leaves a fragment on
    // screen at every redraw. A line as wide as the terminal has nothing after
    // it to clear.
    const size_t columns = terminal_columns(stream_);
    // The carriage return goes back to column 0, so each draw overwrites the one before.
    std::string line = "\r";
    const std::string fitted = fit_to_width(render_bar_line(state_), columns);
    line += fitted;
    // Clears what a longer earlier line left to the right.
    if (columns == 0 || visible_width(fitted) < columns) line += kClearToEnd;
    (void)std::fwrite(line.data(), 1, line.size(), stream_);
    (void)std::fflush(stream_);
    last_draw_ = now;
    drawn_ = true;
}

void ProgressBar::end_line_locked() {
    // Set even for a disabled bar, so finished() gives the right answer without a terminal.
    done_ = true;
    if (!enabled_) return;
    (void)std::fputc('\n', stream_);
    (void)std::fflush(stream_);
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

// With standard error redirected the bar is disabled: it tracks its state but writes nothing.
ProgressReporter::ProgressReporter(uint64_t total)
    : bar_(total, "Inserting", stderr, stderr_is_terminal()) {}

ProgressReporter::~ProgressReporter() {
    // Covers leaving the scope without finishing, such as an early return, so later output starts
    // on a fresh line.
    if (!bar_.finished()) bar_.abandon();
}

void ProgressReporter::set_position(uint64_t inserted) {
    bar_.set_position(inserted);
}

void ProgressReporter::finish_with_message(std::string message) {
    bar_.finish_with_message(std::move(message));
}

// ---- Page-fault telemetry ----

ResourceUsage ResourceUsage::current() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return {};
    ResourceUsage result;
    result.user_cpu_us = timeval_us(usage.ru_utime);
    result.system_cpu_us = timeval_us(usage.ru_stime);
    result.minor_faults = static_cast<uint64_t>(usage.ru_minflt);
    result.major_faults = static_cast<uint64_t>(usage.ru_majflt);
#if defined(__APPLE__)
    result.max_rss_kib = static_cast<uint64_t>(usage.ru_maxrss) / 1024;  // bytes there
#else
    result.max_rss_kib = static_cast<uint64_t>(usage.ru_maxrss);  // KiB on Linux
#endif
    return result;
}

TelemetryResult telemetry_difference(std::string label, const ResourceUsage& start,
                                     const ResourceUsage& end, double wall_seconds) {
    TelemetryResult result;
    result.label = std::move(label);
    result.wall_seconds = wall_seconds > 0 ? wall_seconds : 0.0;
    result.major_faults = saturating_difference(end.major_faults, start.major_faults);
    result.minor_faults = saturating_difference(end.minor_faults, start.minor_faults);
    result.user_cpu_us = saturating_difference(end.user_cpu_us, start.user_cpu_us);
    result.system_cpu_us = saturating_difference(end.system_cpu_us, start.system_cpu_us);
    // This is a peak, not a running count, so the end value is taken as it is.
    result.max_rss_kib = end.max_rss_kib;
    return result;
}

// Builds the box of figures first and then appends advice, each part only when its threshold is
// passed.
std::string telemetry_report(const TelemetryResult& r) {
    std::string out = "\n";
    out += box_top();
    // The label is padded to 37 columns; a longer one pushes the right border out.
    out += fmt::format("║  Page Fault Telemetry: {:<37} ║\n", r.label);
    out += box_separator();
    out += fmt::format("║  Wall time:      {:>10.3f}s                                 ║\n",
                       r.wall_seconds);
    out += fmt::format("║  Major faults:   {:>10}                                  ║\n",
                       r.major_faults);
    out += fmt::format("║  Minor faults:   {:>10}                                  ║\n",
                       r.minor_faults);
    // KiB divided by 1024: 524288 is shown as 512.0.
    out += fmt::format("║  Max RSS:        {:>10.1f} MB                               ║\n",
                       static_cast<double>(r.max_rss_kib) / 1024.0);
    out += fmt::format("║  User CPU:       {:>10.3f}s                                 ║\n",
                       static_cast<double>(r.user_cpu_us) / 1e6);
    out += fmt::format("║  Sys CPU:        {:>10.3f}s                                 ║\n",
                       static_cast<double>(r.system_cpu_us) / 1e6);
    out += box_bottom();

    // Strictly more than 1000 faults. The result also decides the suggestion at the end of the
    // report.
    const bool many_major_faults = r.major_faults > 1000;
    if (many_major_faults) {
        const double per_second =
            r.wall_seconds > 0 ? static_cast<double>(r.major_faults) / r.wall_seconds : 0.0;
        out += fmt::format("\n⚠️  HIGH MAJOR FAULT COUNT: {} faults ({:.0f}/s)\n",
                           r.major_faults, per_second);
        out += "   This indicates memory is not resident before access.\n";
        // 100 microseconds is 0.0001 seconds, so 5000 faults are estimated at 0.5s.
        out += fmt::format("   Estimated fault overhead: {:.1f}s @ 100μs/fault\n",
                           static_cast<double>(r.major_faults) * 0.0001);
        out += "   Consider: prefaulting, mlock, or direct read() instead of mmap\n";
    }
    // Guards the division; with no user time recorded the ratio is left out.
    if (r.user_cpu_us > 0) {
        const double ratio =
            static_cast<double>(r.system_cpu_us) / static_cast<double>(r.user_cpu_us);
        if (ratio > 0.5) {
            // Turns system/user into system time's share of both together: a ratio of 1.0 prints
            // 50.0%, and the 0.5 threshold corresponds to about 33.3%.
            out += fmt::format("\n⚠️  HIGH SYSTEM TIME RATIO: {:.1f}% sys vs user\n",
                               100.0 * ratio / (1.0 + ratio));
            out += "   This may indicate excessive kernel involvement (page faults, syscalls).\n";
        }
    }
    if (many_major_faults) {
        out += "\n💡 SUGGESTION: High page fault count detected.\n";
        out += "   Try: --direct-read or --prefault to eliminate page faults\n";
    }
    return out;
}

PageFaultTelemetry PageFaultTelemetry::start(std::string label) {
    const ResourceUsage usage = ResourceUsage::current();
    return PageFaultTelemetry(std::move(label), usage);
}

void PageFaultTelemetry::finish() const {
    // Both end readings are taken before the report is built, so formatting and printing it are
    // not measured.
    const ResourceUsage end_usage = ResourceUsage::current();
    const auto end_time = std::chrono::steady_clock::now();
    write_stderr(telemetry_report(telemetry_difference(label_, start_usage_, end_usage,
                                                       seconds_between(start_time_, end_time))));
}

// ---- Build summary ----

std::string build_summary(uint64_t vectors, uint64_t dimension, double build_seconds,
                          double throughput, double output_mb, std::string_view shard) {
    std::string out = box_top();
    out += "║                    Build Summary                             ║\n";
    out += box_separator();
    // The shard row appears only when a name is given.
    if (!shard.empty()) out += box_line(fmt::format("  Shard:      {:>12}", shard));
    out += fmt::format("║  Vectors:    {:>12}                                    ║\n", vectors);
    out += fmt::format("║  Dimension:  {:>12}                                    ║\n", dimension);
    out += fmt::format("║  Time:       {:>12.2f}s                                   ║\n",
                       build_seconds);
    out +=
        fmt::format("║  Throughput: {:>12.0f} vec/s                              ║\n", throughput);
    out +=
        fmt::format("║  Output:     {:>12.1f} MB                                 ║\n", output_mb);
    out += box_bottom();
    return out;
}

double seconds_between(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end) {
    if (end <= start) return 0.0;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    // Whole seconds and the remainder are converted apart, which keeps precision for long spans:
    // 2500000000 ns becomes 2 + 0.5.
    return static_cast<double>(nanos / 1000000000) + static_cast<double>(nanos % 1000000000) / 1e9;
}

}  // namespace quarvo_tools::progress
