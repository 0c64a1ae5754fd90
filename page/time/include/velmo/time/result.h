#pragma once

#include <optional>
#include <string>
#include <utility>

namespace velmo::time {

// A value or a French error message. Failures of this library are values: nothing here throws
// or aborts, so the WebAssembly module survives any input.
template <class T>
class Result {
 public:
  static Result success(T value) {
    Result r;
    r.value_ = std::move(value);
    return r;
  }
  static Result failure(std::string message) {
    Result r;
    r.error_ = std::move(message);
    return r;
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only meaningful when ok().
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  // Empty when ok().
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

}  // namespace velmo::time
