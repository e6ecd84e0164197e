// Error values: an Error holds the exact message text that callers show and
// a code that callers tell errors apart by, and Result<T> carries either a
// value or an Error. Nothing in ferrylink throws.
#pragma once

#include <errno.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ferrylink {

class Error {
 public:
  // `code` is the errno value behind the failure (ETIMEDOUT for a deadline
  // that passed), or the reason of a module that says so where it makes
  // the error; 0 for none. Callers switch on it, never on the text.
  explicit Error(std::string text, int code = 0)
      : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  int code() const { return code_; }
  // True when a deadline passed: callers tell this apart from real failures.
  bool timeout() const { return code_ == ETIMEDOUT; }

 private:
  std::string text_;
  int code_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

// printf-style formatting into a std::string.
std::string strprintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// The system's text for errno value `err`, first letter in lower case
// ("connection refused"), as error messages embed it.
std::string errnoText(int err);

}  // namespace ferrylink
