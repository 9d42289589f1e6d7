// Names of numbered kinds by number, for the kinds whose JSON form uses them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::proto::detail {

// The name of `value` from its table of names by number; none for a number
// beyond the table (a kind of a newer peer).
template <class E, std::size_t N>
constexpr std::optional<std::string_view> kind_name(E value, const std::array<std::string_view, N>& names) {
  const auto n = static_cast<std::uint64_t>(value);
  if (n < N) return names[n];
  return std::nullopt;
}

// The value whose name equals `name` exactly (case-sensitive, no trimming).
template <class E, std::size_t N>
constexpr std::optional<E> kind_from_name(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace corvane::proto::detail
