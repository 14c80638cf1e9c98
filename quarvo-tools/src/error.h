#pragma once
// The one error type of the tools library: eight kinds, each with its message,
// a diagnostic form and (for I/O errors) the operating system's error as its
// underlying cause.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "command_error.h"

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

// An operating-system I/O error: the error number (0 when the failure did not
// come from the operating system, e.g. an unexpected end of file) and its
// description.
struct IoError {
    int code = 0;
    std::string description;

    static IoError from_errno(int code);
    static IoError unexpected_eof();

    // "No such file or directory (os error 2)", or the bare description when
    // there is no error number.
    std::string to_string() const;
};

class ToolsError {
  public:
    static ToolsError io(IoError error);
    static ToolsError io_errno(int code) { return io(IoError::from_errno(code)); }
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
    const IoError* io_error() const { return kind_ == ToolsErrorKind::Io ? &io_ : nullptr; }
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
    IoError io_;
    uint64_t first_ = 0;
    uint64_t second_ = 0;
};

// A value or a ToolsError.
template <typename T>
class [[nodiscard]] ToolsResult {
  public:
    ToolsResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    ToolsResult(ToolsError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const ToolsError& error() const& { return std::get<1>(state_); }
    ToolsError&& error() && { return std::get<1>(std::move(state_)); }

  private:
    std::variant<T, ToolsError> state_;
};

// Success (empty) or a ToolsError.
using ToolsStatus = std::optional<ToolsError>;

}  // namespace quarvo_tools
