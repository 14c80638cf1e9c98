#pragma once
// Process-wide logger.
//
// Library and front-end code report events with
//
//     quarvo_tools::log_warn("quarvo_tools::io::raw", "memory map is not 4-byte aligned");
//     quarvo_tools::log_event(LogLevel::Debug, target, message);
//
// where `target` is the module path of the code that logs. Until the front end
// calls `install_logger` (once, before any command runs) every event is dropped,
// so library code and its tests may log freely. After installation each event
// that passes the level filter becomes one line on standard output:
//
//     2026-12-15T07:06:05.123456Z  WARN quarvo_tools::io::raw: message
//
// (UTC time with microseconds, the level right-aligned in five columns and
// optionally coloured, the target, ": ", the message). Lines from several
// threads never interleave.
//
// The level filter comes from the QUARVO_LOG environment variable: a
// comma-separated list of directives, each either a bare level (`debug`) that
// applies to every target, or `target=level`, which applies to that module path
// and everything below it (`quarvo_tools::io=trace`). Levels are error, warn,
// info, debug, trace and off, in any letter case. The most specific matching
// target directive wins; targets no directive covers are off unless a bare level
// is given. When the variable is absent, empty or holds any invalid directive,
// the filter is `debug` with --verbose and `info` without.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvo_tools {

// Severity of one event, most severe first.
enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level a directive lets through; Off lets nothing through.
enum class LevelFilter { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Upper-case name of the level: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(LogLevel level);

// Parses error|warn|info|debug|trace|off in any letter case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

struct LogDirective {
    std::string target;  // empty: applies to every target
    LevelFilter level = LevelFilter::Off;

    bool operator==(const LogDirective&) const = default;
};

class LogFilter {
  public:
    // Lets everything up to `level` through for every target.
    explicit LogFilter(LevelFilter level = LevelFilter::Info);

    // Parses a directive list; empty optional when the text is empty or any
    // directive is invalid.
    static std::optional<LogFilter> parse(std::string_view directives);

    // The filter for the process: the parsed value of `env_value` when it is
    // valid, else debug (verbose) or info.
    static LogFilter from_environment(const char* env_value, bool verbose);

    bool enabled(LogLevel level, std::string_view target) const;

    // The directives in the order given (a bare level is kept as an empty target).
    const std::vector<LogDirective>& directives() const { return directives_; }

  private:
    std::vector<LogDirective> directives_;
};

// The text of one log line including the final line feed. `colour` wraps the
// padded level in an ANSI colour sequence.
std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level,
                            std::string_view target, std::string_view message, bool colour);

// Colour is on unless NO_COLOR holds a non-empty value.
bool colour_from_environment(const char* no_color_value);

// Installs the process-wide logger writing to standard output. Only the first
// call takes effect; returns whether this call installed it.
bool install_logger(LogFilter filter, bool colour);

// Whether an event at `level` for `target` would be written.
bool log_enabled(LogLevel level, std::string_view target);

void log_event(LogLevel level, std::string_view target, std::string_view message);
inline void log_error(std::string_view target, std::string_view message) {
    log_event(LogLevel::Error, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
    log_event(LogLevel::Warn, target, message);
}
inline void log_info(std::string_view target, std::string_view message) {
    log_event(LogLevel::Info, target, message);
}
inline void log_debug(std::string_view target, std::string_view message) {
    log_event(LogLevel::Debug, target, message);
}
inline void log_trace(std::string_view target, std::string_view message) {
    log_event(LogLevel::Trace, target, message);
}

}  // namespace quarvo_tools
