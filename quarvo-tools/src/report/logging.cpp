/*
 * Filters log events by target and level and writes those that pass as lines on standard output. A
 * filter is a list of directives, parsed from text or built from one level, and install_logger
 * publishes it once in a process-wide pointer. From then on log_event loads that pointer, asks the
 * filter, formats the line and writes it under a mutex. Before installation the pointer is null
 * and events are dropped.
 */
#include "report/logging.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quarvo_tools {
namespace {

// Returns a view into the caller's text, so it lives no longer than that text.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A target is covered by a directive for its own module path and every path
// below it: "quarvo_tools::io" covers "quarvo_tools::io::raw" but not
// "quarvo_tools::iox".
bool target_covers(std::string_view directive_target, std::string_view target) {
    // substr stops at the end of the string, so a target shorter than the directive simply
    // compares unequal.
    if (target.substr(0, directive_target.size()) != directive_target) {
        return false;
    }
    std::string_view rest = target.substr(directive_target.size());
    return rest.empty() || rest.substr(0, 2) == "::";
}

// Catches what splitting leaves behind, such as an empty target in "=info" or a space inside a
// name.
bool valid_target(std::string_view target) {
    if (target.empty()) {
        return false;
    }
    for (char c : target) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '=' || c == ',') {
            return false;
        }
    }
    return true;
}

std::string_view colour_start(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "\x1b[31m";
        case LogLevel::Warn:
            return "\x1b[33m";
        case LogLevel::Info:
            return "\x1b[32m";
        case LogLevel::Debug:
            return "\x1b[34m";
        case LogLevel::Trace:
            return "\x1b[35m";
    }
    return "";
}

constexpr std::string_view kColourEnd = "\x1b[0m";

// The filter and colour stay unchanged once the logger is published, so threads read them without
// a lock; the mutex guards only the output.
struct InstalledLogger {
    LogFilter filter;
    bool colour;
    std::mutex write_mutex;

    InstalledLogger(LogFilter f, bool c) : filter(std::move(f)), colour(c) {}
};

// Set at most once and not cleared afterwards, so a loaded pointer stays valid.
std::atomic<InstalledLogger*> g_logger{nullptr};

}  // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Trace:
            return "TRACE";
    }
    return "?";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
    static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
        {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
    };
    // The whole word must match: "warning" is refused.
    for (const auto& [name, filter] : kNames) {
        if (equals_ignoring_case(text, name)) {
            return filter;
        }
    }
    return std::nullopt;
}

LogFilter::LogFilter(LevelFilter level) : directives_{LogDirective{"", level}} {}

// Splits at commas, then each item at its first '='. One bad item rejects the entire list: in
// "a=b=info" the level text is "b=info", which is no level name.
std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
    LogFilter result;
    result.directives_.clear();
    size_t start = 0;
    // Equality is allowed so that an empty tail is visited too. For "info," the second round
    // starts at 5, finds an empty item, moves start to 6 and ends the loop.
    while (start <= directives.size()) {
        size_t comma = directives.find(',', start);
        if (comma == std::string_view::npos) {
            comma = directives.size();
        }
        std::string_view item = trim(directives.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) {
            continue;  // tolerate "info," and "a=debug,,b=warn"
        }
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level_filter(item);
            if (!level) {
                return std::nullopt;
            }
            result.directives_.push_back(LogDirective{"", *level});
            continue;
        }
        std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level_filter(trim(item.substr(eq + 1)));
        if (!valid_target(target) || !level) {
            return std::nullopt;
        }
        result.directives_.push_back(LogDirective{std::string(target), *level});
    }
    // Text with nothing but commas and spaces counts as invalid; an empty filter would let no
    // event through.
    if (result.directives_.empty()) {
        return std::nullopt;
    }
    return result;
}

// A null or unparsable value falls back silently to the default level, and `verbose` has no effect
// when the value parses.
LogFilter LogFilter::from_environment(const char* env_value, bool verbose) {
    if (env_value != nullptr) {
        if (auto parsed = parse(env_value)) {
            return *parsed;
        }
    }
    return LogFilter(verbose ? LevelFilter::Debug : LevelFilter::Info);
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
    // The longest matching target wins; among equal ones (including bare
    // levels) the one given last.
    const LogDirective* best = nullptr;
    for (const LogDirective& d : directives_) {
        bool matches = d.target.empty() || target_covers(d.target, target);
        // A bare level has length 0, so a matching named target beats it in either order. With
        // "info,debug" both lengths are 0 and >= lets the later debug win.
        if (matches && (best == nullptr || d.target.size() >= best->target.size())) {
            best = &d;
        }
    }
    if (best == nullptr) {
        return false;
    }
    // Both enums share one scale: Warn (2) passes an Info (3) directive, Debug (4) does not, and
    // Off (0) lies below every level.
    return static_cast<int>(level) <= static_cast<int>(best->level);
}

std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level,
                            std::string_view target, std::string_view message, bool colour) {
    using namespace std::chrono;
    const auto micros_since_epoch = duration_cast<microseconds>(time.time_since_epoch()).count();
    auto seconds = micros_since_epoch / 1'000'000;
    auto micros = micros_since_epoch % 1'000'000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond becomes
    // second -1 with 999999 microseconds.
    if (micros < 0) {
        micros += 1'000'000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // gmtime_r fills the local struct, so threads formatting at once share no buffer.
    gmtime_r(&t, &utc);

    // Padded before colouring, since escape bytes would otherwise count toward the five columns.
    std::string padded_level = fmt::format("{:>5}", level_name(level));
    std::string level_text =
        colour ? fmt::format("{}{}{}", colour_start(level), padded_level, kColourEnd)
               : padded_level;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros,
                       level_text, target, message);
}

bool colour_from_environment(const char* no_color_value) {
    return no_color_value == nullptr || no_color_value[0] == '\0';
}

bool install_logger(LogFilter filter, bool colour) {
    auto* candidate = new InstalledLogger(std::move(filter), colour);
    InstalledLogger* expected = nullptr;
    // The exchange succeeds only while the pointer is null, so of several racing calls one wins
    // and the others delete their own candidate. Its release half makes the finished object
    // visible to the acquire loads below.
    if (!g_logger.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
        delete candidate;
        return false;
    }
    return true;  // lives for the rest of the process
}

bool log_enabled(LogLevel level, std::string_view target) {
    const InstalledLogger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->filter.enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message) {
    InstalledLogger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr || !logger->filter.enabled(level, target)) {
        return;
    }
    // Formatted before taking the lock, which keeps the locked part short; lines from different
    // threads can therefore appear slightly out of time order.
    std::string line =
        format_log_line(std::chrono::system_clock::now(), level, target, message, logger->colour);
    // Held over both write and flush, so each line reaches the stream whole.
    std::lock_guard<std::mutex> lock(logger->write_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace quarvo_tools
