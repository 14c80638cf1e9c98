#pragma once
// The library's results: a value or an error text (Expected), and success or
// an error text (Status).
#include <optional>
#include <string>
#include <utility>

namespace quarvo_index {

// A value or an error text.
template <typename T>
class Expected {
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

// Success (empty), or an error text: read as `if (auto error = f())`.
using Status = std::optional<std::string>;

}  // namespace quarvo_index
