// Error values with a chain of context messages, and Result<T>, our small
// expected-like type (C++20 toolchains here have no std::expected).
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pemvo::base {

// An error is a chain of messages, outermost context first. `code` is an
// optional machine-readable tag (snake_case, or an OS error) that callers may
// branch on; it never changes what the report prints.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(std::string message, std::error_code code) : code_(code) {
    chain_.push_back(std::move(message));
  }

  // An error from errno/`std::error_code`: the message is the system's text.
  static Error from_errno(int err);
  static Error from_code(std::error_code code);

  // Wraps this error in a new outermost message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Outermost first; chain()[1..] are the causes, nearest first.
  const std::vector<std::string>& chain() const { return chain_; }
  std::string_view root_cause() const {
    return chain_.empty() ? std::string_view{} : std::string_view{chain_.back()};
  }
  std::error_code code() const { return code_; }
  Error&& with_code(std::error_code code) && {
    code_ = code;
    return std::move(*this);
  }

  // The chain as the entry point prints it after "Error: ":
  // outer message; then, when there are causes, a blank line, "Caused by:",
  // and the causes (numbered right-aligned in five columns when two or more,
  // indented four spaces when exactly one).
  std::string report() const;

  bool operator==(const Error& other) const { return chain_ == other.chain_; }

 private:
  std::vector<std::string> chain_;
  std::error_code code_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result<T>>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Adds an outer message to an error; a success passes through.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }

  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(*error_).context(std::move(outer));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace pemvo::base

#define PEMVO_CONCAT_INNER(a, b) a##b
#define PEMVO_CONCAT(a, b) PEMVO_CONCAT_INNER(a, b)

// PEMVO_TRY(auto x, expr): evaluates a Result; returns its error from the
// enclosing function, or declares `x` with the value.
#define PEMVO_TRY(decl, expr) PEMVO_TRY_IMPL(PEMVO_CONCAT(pemvo_try_, __LINE__), decl, expr, return)
#define PEMVO_CO_TRY(decl, expr) \
  PEMVO_TRY_IMPL(PEMVO_CONCAT(pemvo_try_, __LINE__), decl, expr, co_return)
#define PEMVO_TRY_IMPL(tmp, decl, expr, ret) \
  auto tmp = (expr);                         \
  if (!tmp.ok()) ret std::move(tmp).error(); \
  decl = std::move(tmp).value()

// PEMVO_CHECK(expr): for Result<void> (or any Result whose value is unused).
#define PEMVO_CHECK(expr) PEMVO_CHECK_IMPL(PEMVO_CONCAT(pemvo_chk_, __LINE__), expr, return)
#define PEMVO_CO_CHECK(expr) PEMVO_CHECK_IMPL(PEMVO_CONCAT(pemvo_chk_, __LINE__), expr, co_return)
#define PEMVO_CHECK_IMPL(tmp, expr, ret) \
  do {                                   \
    auto tmp = (expr);                   \
    if (!tmp.ok()) ret std::move(tmp).error(); \
  } while (0)
