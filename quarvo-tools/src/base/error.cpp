/*
 * Builds the tools' error values and turns them into text or into a CommandError. A factory sets
 * the kind together with the fields that kind uses, and message(), debug_string() and source()
 * later switch on the kind to read those same fields. A new kind therefore needs a factory and a
 * case in both text methods. The two conversions to CommandError build on message() and source().
 */
#include "base/error.h"

#include <fmt/format.h>

#include <cstring>

#include "base/quoted_path.h"

namespace quarvo_tools {

OsError OsError::from_errno(int code) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return OsError{code, text};
}

// Code 0 marks an error that has no errno behind it, and to_string() then leaves out the number.
OsError OsError::unexpected_eof() {
    return OsError{0, "unexpected end of file"};
}

std::string OsError::to_string() const {
    if (code == 0) return description;
    // Code 2 on Linux, for example, gives "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", description, code);
}

ToolsError ToolsError::io(OsError error) {
    ToolsError e(ToolsErrorKind::Io);
    e.io_ = std::move(error);
    return e;
}

ToolsError ToolsError::invalid_format(std::string text) {
    ToolsError e(ToolsErrorKind::InvalidFormat);
    e.text_ = std::move(text);
    return e;
}

// The two numbers go into the slots that file_too_small() also uses; the kind alone tells what
// they mean, so the argument order must match the formats below.
ToolsError ToolsError::dimension_mismatch(uint64_t expected, uint64_t actual) {
    ToolsError e(ToolsErrorKind::DimensionMismatch);
    e.first_ = expected;
    e.second_ = actual;
    return e;
}

ToolsError ToolsError::file_too_small(uint64_t needed, uint64_t actual) {
    ToolsError e(ToolsErrorKind::FileTooSmall);
    e.first_ = needed;
    e.second_ = actual;
    return e;
}

ToolsError ToolsError::invalid_npy_header(std::string text) {
    ToolsError e(ToolsErrorKind::InvalidNpyHeader);
    e.text_ = std::move(text);
    return e;
}

ToolsError ToolsError::hnsw(std::string text) {
    ToolsError e(ToolsErrorKind::Hnsw);
    e.text_ = std::move(text);
    return e;
}

ToolsError ToolsError::serialization(std::string text) {
    ToolsError e(ToolsErrorKind::Serialization);
    e.text_ = std::move(text);
    return e;
}

ToolsError ToolsError::invalid_argument(std::string text) {
    ToolsError e(ToolsErrorKind::InvalidArgument);
    e.text_ = std::move(text);
    return e;
}

std::string ToolsError::message() const {
    switch (kind_) {
        case ToolsErrorKind::Io:
            return "I/O error: " + io_.to_string();
        case ToolsErrorKind::InvalidFormat:
            return "Invalid format: " + text_;
        case ToolsErrorKind::DimensionMismatch:
            return fmt::format("Dimension mismatch: expected {}, got {}", first_, second_);
        case ToolsErrorKind::FileTooSmall:
            return fmt::format("File too small: need {} bytes, got {}", first_, second_);
        case ToolsErrorKind::InvalidNpyHeader:
            return "Invalid NPY header: " + text_;
        case ToolsErrorKind::Hnsw:
            return "HNSW error: " + text_;
        case ToolsErrorKind::Serialization:
            return "Serialization error: " + text_;
        case ToolsErrorKind::InvalidArgument:
            return "Invalid argument: " + text_;
    }
    // Reached only if kind_ holds none of the listed values.
    return {};
}

// Names the kind and its fields instead of writing a sentence, with texts passed through
// quoted_text().
std::string ToolsError::debug_string() const {
    switch (kind_) {
        case ToolsErrorKind::Io:
            return "Io(" + quoted_text(io_.to_string()) + ")";
        case ToolsErrorKind::InvalidFormat:
            return "InvalidFormat(" + quoted_text(text_) + ")";
        case ToolsErrorKind::DimensionMismatch:
            // Doubled braces are fmt's escape for literal ones, so 3 and 4 give "DimensionMismatch
            // { expected: 3, actual: 4 }".
            return fmt::format("DimensionMismatch {{ expected: {}, actual: {} }}", first_, second_);
        case ToolsErrorKind::FileTooSmall:
            return fmt::format("FileTooSmall {{ needed: {}, actual: {} }}", first_, second_);
        case ToolsErrorKind::InvalidNpyHeader:
            return "InvalidNpyHeader(" + quoted_text(text_) + ")";
        case ToolsErrorKind::Hnsw:
            return "Hnsw(" + quoted_text(text_) + ")";
        case ToolsErrorKind::Serialization:
            return "Serialization(" + quoted_text(text_) + ")";
        case ToolsErrorKind::InvalidArgument:
            return "InvalidArgument(" + quoted_text(text_) + ")";
    }
    return {};
}

// Only an I/O error has an underlying cause; the other kinds carry their whole story in message().
std::optional<std::string> ToolsError::source() const {
    if (kind_ == ToolsErrorKind::Io) return io_.to_string();
    return std::nullopt;
}

// For an I/O error the system's text appears twice, once inside the message and once as the single
// cause.
CommandError ToolsError::into_command_error() const {
    std::vector<std::string> causes;
    if (auto cause = source()) causes.push_back(std::move(*cause));
    return CommandError(message(), std::move(causes));
}

// The context takes the place of the message, and this error's own message moves down to become
// the first cause. The system error, if there is one, follows it, keeping the chain outermost
// first.
CommandError ToolsError::with_context(std::string context) const {
    std::vector<std::string> causes{message()};
    if (auto cause = source()) causes.push_back(std::move(*cause));
    return CommandError(std::move(context), std::move(causes));
}

}  // namespace quarvo_tools
