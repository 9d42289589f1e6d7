// Debug forms of tagged values, error values above all: the variant's name,
// then what it carries in parentheses ("Reset(9)", "ClosedStream",
// "Frame(TooLarge(65537))"). Such a value has `std::string text() const`,
// its message, and `std::string debug() const`, its debug form; deriving its
// fmt::formatter from `TextOrDebugFormatter` makes `{}` format the text and
// `{:?}` the debug form.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane {

// A variant that carries nothing: its name alone.
inline std::string debug_form(std::string_view variant) { return std::string(variant); }

// A variant with what it carries, as `{}` formats that: "Reset(9)".
template <class T>
std::string debug_form(std::string_view variant, const T& carried) {
  return fmt::format("{}({})", variant, carried);
}

template <class T>
concept HasDebugForm = requires(const T& value) {
  { value.text() } -> std::convertible_to<std::string>;
  { value.debug() } -> std::convertible_to<std::string>;
};

// `{}` formats the value's text, `{:?}` its debug form. The string options
// (fill, alignment, width) apply to either; for the debug form they follow
// the "?": `{:?<30}`.
template <HasDebugForm T>
struct TextOrDebugFormatter : fmt::formatter<std::string_view> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug_ = true;
      ctx.advance_to(++it);
    }
    return fmt::formatter<std::string_view>::parse(ctx);
  }
  template <class Ctx>
  auto format(const T& value, Ctx& ctx) const {
    const std::string shown = debug_ ? value.debug() : value.text();
    return fmt::formatter<std::string_view>::format(shown, ctx);
  }

 private:
  bool debug_ = false;
};

}  // namespace corvane
