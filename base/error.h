// The error value every fallible operation returns, with its chain of causes.
//
// An Error is a lower-case message ("can't open the file") and optionally the
// error that caused it. `{}` formats the message alone, `{:#}` the whole chain
// joined by ": " ("can't open the file: permission denied").
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/format.h"

namespace corvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}
  // An error from the OS or a library, keeping its code for callers that branch on it.
  static Error from_code(std::error_code code) {
    Error e(code.message());
    e.code_ = code;
    return e;
  }

  // Attaches a typed value that callers further up can find along the chain
  // (a Problem kind, a stream error, a decode error), whatever context was
  // added on top of it.
  template <class T>
  Error with_detail(T value) && {
    detail_ = std::make_shared<const std::any>(std::move(value));
    return std::move(*this);
  }
  template <class T>
  Error with_detail(T value) const& {
    Error copy = *this;
    return std::move(copy).with_detail(std::move(value));
  }
  // The outermost attached value of type T along the chain, or null.
  template <class T>
  const T* find_detail() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->detail_) {
        if (const T* v = std::any_cast<T>(e->detail_.get())) return v;
      }
    }
    return nullptr;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The first error code found along the chain, or an empty code.
  std::error_code code() const;
  // The message and every cause, joined by ": ".
  std::string chain() const;

  // Wraps this error as the cause of a new one: `e.context("can't save")`.
  Error context(std::string message) const& { return Error(std::move(message), *this); }
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::error_code code_;
  std::shared_ptr<const std::any> detail_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// `return fail("can't read {}: {}", path, why);`
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// An error from an errno value, keeping its code: `fail(errno_error(errno))`,
// or with what was being done: `errno_error("can't create a pipe", errno)`.
inline Error errno_error(int err) { return Error::from_code(std::error_code(err, std::generic_category())); }
inline Error errno_error(std::string what, int err) { return errno_error(err).context(std::move(what)); }

// Adds context to the error of a failed result and passes a good one through.
template <class T>
Result<T> with_context(Result<T> result, std::string message) {
  if (result) return result;
  return std::unexpected(std::move(result.error()).context(std::move(message)));
}

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const corvane::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.message());
  }
};
