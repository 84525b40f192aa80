// Errors as values: every operation that can fail returns an Error or a Result<T>.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ombrix {

// An error, or none. A default-constructed Error means success.
class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error New(std::string text) { return Error(std::move(text), true); }

  // True when no error is held: success reads ok(), as with Result.
  bool ok() const { return !failed_; }
  const std::string& Text() const { return text_; }

 private:
  Error(std::string text, bool failed) : text_(std::move(text)), failed_(failed) {}
  std::string text_;
  bool failed_ = false;
};

// Builds an error from errno with a prefix, in the form "prefix: strerror".
Error ErrnoError(const std::string& prefix, int err);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit on purpose

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  // The error; a default (success) Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace ombrix
