// The console's JSON reader: a strict parser into a tree that keeps what a
// generic document model loses. Object members stay in the order they
// appeared, a repeated key stays repeated (the decoders refuse it), and a
// number keeps its text, so that a decoder can tell 1 from 1.0 or 1e0 and
// check an integer's range exactly. Arrays and objects nest at most 127
// levels deep, the outermost counting as the first.
//
// Strings are decoded (escapes resolved, surrogate pairs joined) into UTF-8;
// the text itself must be valid UTF-8. Pure functions, no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::link::console {

inline constexpr std::size_t kMaxJsonDepth = 127;

struct JsonMember;

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Number: its text as it stood in the document (the tree refers to the
  // parsed text, which must outlive it).
  std::string_view number;
  // String: the decoded text.
  std::string text;
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;

  bool is_null() const { return kind == Kind::Null; }
  // A number written without fraction or exponent.
  bool is_integer() const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// One JSON value filling the whole text (white space around it allowed).
// The message of a failure names what was wrong and where ("expected value
// at line 1 column 8").
Result<JsonValue> parse_json(std::string_view text);

// The JSON kind as the decoders' messages name it ("a string", "an array").
std::string_view json_kind_name(const JsonValue& value);

// Reading a large text without building its tree, which takes many times
// the text's size: `scan_json` checks the text exactly as parse_json does
// (the same errors) and hands each member of the outermost object to
// `member`, or each item of the outermost array to `item`, as the text of
// its value, which stays valid JSON to parse or scan again; nothing is
// built but the members' decoded keys. Gives the outermost value's kind.
using JsonMemberVisit = std::function<void(std::string_view key, std::string_view value)>;
using JsonItemVisit = std::function<void(std::string_view item)>;
Result<JsonValue::Kind> scan_json(std::string_view text, const JsonMemberVisit& member = {},
                                  const JsonItemVisit& item = {});
// A value's text (as scan_json hands it) read as a tree when it is a
// scalar; an array or object gives an empty value of its kind, enough to
// name it in an error.
JsonValue shallow_json(std::string_view value);

// A JSON integer within [0, max]: none for a fraction, an exponent, a sign
// or a larger value.
std::optional<std::uint64_t> json_unsigned(const JsonValue& value, std::uint64_t max);
// A JSON integer within [min, max].
std::optional<std::int64_t> json_signed(const JsonValue& value, std::int64_t min, std::int64_t max);
// Any JSON number as the nearest 32-bit float; none when it isn't one or its
// magnitude is beyond what a double holds.
std::optional<float> json_float(const JsonValue& value);

// The values of an object's members by position in `names` (null when
// absent): unknown keys are skipped, a repeated known key is refused with
// "duplicate field `<key>`".
template <std::size_t N>
using JsonSlots = std::array<const JsonValue*, N>;
template <std::size_t N>
Result<JsonSlots<N>> collect_members(std::span<const JsonMember> members, const std::array<std::string_view, N>& names) {
  JsonSlots<N> slots{};
  for (const JsonMember& m : members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] != m.key) continue;
      if (slots[i] != nullptr) return fail("duplicate field `{}`", m.key);
      slots[i] = &m.value;
      break;
    }
  }
  return slots;
}

}  // namespace corvane::link::console
