#pragma once
// Error values. An Error is either none (success) or a message with an optional cause.
// Errors are returned, never thrown across a module boundary; Result<T> carries a value or an Error.
// Both are [[nodiscard]], so a dropped error is a warning and a deliberate drop shows in the code.

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vmledger::platform {

class [[nodiscard]] Error final {
 public:
  // No error.
  Error() = default;

  // An error with the given text. The text must not be empty.
  static Error New(std::string message);

  // An error whose text is `prefix` followed by the cause's text, keeping the cause
  // (the "%w" of the texts the system fixes: Wrap("failed to begin transaction: ", e)).
  static Error Wrap(std::string_view prefix, const Error& cause);

  // An error with its own text that keeps `cause` for Is() and cause() without adding the cause's
  // text to its own: a kind callers may test for, behind a message written for people.
  static Error WithCause(std::string message, const Error& cause);

  bool ok() const { return message_.empty(); }
  explicit operator bool() const { return !ok(); }  // true when there is an error

  // The full text; empty when ok().
  const std::string& message() const { return message_; }

  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or one of its causes has exactly the text of `target`.
  bool Is(const Error& target) const;

  // Marks a deliberately ignored error.
  void IgnoreError() const {}

 private:
  explicit Error(std::string message, std::shared_ptr<const Error> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value of T or an error (never both, never neither).
template <typename T>
class [[nodiscard]] Result final {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design, like StatusOr
  Result(Error error) : v_(std::move(error)) { assert(!std::get<Error>(v_).ok()); }  // NOLINT

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// The text of the exception being handled, for the boundaries that turn exceptions from
// libraries into errors or log lines: what() of a std::exception, "unknown exception" for
// anything else. Call it only inside a catch block.
std::string CurrentExceptionText();

}  // namespace vmledger::platform
