#pragma once
// The library's one result type: a value, or an error text. Its truth means
// success; Expected<void> is success or an error text.
#include <optional>
#include <string>
#include <utility>

namespace quarvo_index {

// A value or an error text.
template <typename T>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : value_(std::move(value)) {}
    static Expected failure(std::string error) {
        Expected e;
        e.error_ = std::move(error);
        return e;
    }
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }

  private:
    Expected() = default;
    std::optional<T> value_;
    std::string error_;
};

// Success, or an error text: read as `if (auto done = f(); !done) ... done.error()`.
template <>
class [[nodiscard]] Expected<void> {
  public:
    Expected() = default;
    static Expected failure(std::string error) {
        Expected e;
        e.error_ = std::move(error);
        return e;
    }
    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return *error_; }

  private:
    std::optional<std::string> error_;
};

}  // namespace quarvo_index
