#pragma once
// The library's one result type inside: a value or an error, true on success.
// The error is a message text unless a caller needs to tell failures apart
// (the record decoder's `RecordFault`). Expected<void> is success or an error.
// At the public edge, index.cpp turns an error into a thrown quarvo::Error.
#include <optional>
#include <string>
#include <utility>

namespace quarvo_index {

// A value or an error.
template <typename T, typename E = std::string>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : value_(std::move(value)) {}
    static Expected failure(E error) {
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
    const E& error() const { return error_; }

  private:
    Expected() = default;
    std::optional<T> value_;
    E error_{};
};

// Success, or an error: read as `if (auto done = f(); !done) ... done.error()`.
template <typename E>
class [[nodiscard]] Expected<void, E> {
  public:
    Expected() = default;
    static Expected failure(E error) {
        Expected e;
        e.error_ = std::move(error);
        return e;
    }
    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const { return *error_; }

  private:
    std::optional<E> error_;
};

}  // namespace quarvo_index
