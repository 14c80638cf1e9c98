#pragma once
// The one error type of the tools library: eight kinds, each with its message,
// a diagnostic form and (for I/O errors) the operating system's error as its
// underlying cause.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/command_error.h"
#include "base/result.h"

namespace quarvo_tools {

enum class ToolsErrorKind : uint8_t {
    Io,
    InvalidFormat,
    DimensionMismatch,
    FileTooSmall,
    InvalidNpyHeader,
    Hnsw,
    Serialization,
    InvalidArgument,
};

// An operating-system error: the error number (0 when the failure did not
// come from the operating system, e.g. an unexpected end of file) and its
// description. The payload of a ToolsError of kind Io; the index library's own
// quarvo::IoError is the exception it throws for such failures.
struct OsError {
    int code = 0;
    std::string description;

    static OsError from_errno(int code);
    static OsError unexpected_eof();

    // "No such file or directory (os error 2)", or the bare description when
    // there is no error number.
    std::string to_string() const;
};

class ToolsError {
  public:
    static ToolsError io(OsError error);
    static ToolsError io_errno(int code) { return io(OsError::from_errno(code)); }
    static ToolsError invalid_format(std::string text);
    static ToolsError dimension_mismatch(uint64_t expected, uint64_t actual);
    static ToolsError file_too_small(uint64_t needed, uint64_t actual);
    static ToolsError invalid_npy_header(std::string text);
    static ToolsError hnsw(std::string text);
    static ToolsError serialization(std::string text);
    static ToolsError invalid_argument(std::string text);

    ToolsErrorKind kind() const { return kind_; }
    // Payload of the text kinds (empty for the others).
    const std::string& text() const { return text_; }
    // The I/O error of an `Io` value.
    const OsError* io_error() const { return kind_ == ToolsErrorKind::Io ? &io_ : nullptr; }
    // `expected`/`needed` and `actual` of the two counted kinds.
    uint64_t first_count() const { return first_; }
    uint64_t second_count() const { return second_; }

    // The display message, e.g. "File too small: need 12 bytes, got 8".
    std::string message() const;
    // The diagnostic form, e.g. `FileTooSmall { needed: 12, actual: 8 }`.
    std::string debug_string() const;
    // The underlying cause: the I/O error's text for `Io`, nothing otherwise.
    std::optional<std::string> source() const;

    // The command error carrying this error as its top message (its cause, if
    // any, follows).
    CommandError into_command_error() const;
    // The command error with `context` as its top message and this error (and
    // its own cause) as the cause chain.
    CommandError with_context(std::string context) const;

  private:
    ToolsError(ToolsErrorKind kind) : kind_(kind) {}

    ToolsErrorKind kind_;
    std::string text_;
    OsError io_;
    uint64_t first_ = 0;
    uint64_t second_ = 0;
};

// A value, or the ToolsError why there is none; ToolsResult<void> is success
// or a ToolsError.
template <typename T>
using ToolsResult = Result<T, ToolsError>;

}  // namespace quarvo_tools
