// How the program's types become CBOR items, declared once per type.
//
// Every wire type has a `cbor::Wire<T>` with
//   static void encode(cbor::Writer&, const T&);              // cannot fail
//   static cbor::DecodeResult<T> decode(cbor::Reader&);      // reads one item
// Built in: bool; u8..u64 and i8..i64 (shortest heads; a decoded value outside
// the width is out of range, a negative one in an unsigned field a type
// mismatch); float (single precision only); std::string (UTF-8 checked);
// `Bytes` (= std::vector<uint8_t>, a byte string); std::array<uint8_t, N> (a byte
// string of exactly N bytes, else "byte slice length does not match expected
// array length"); `U8List` (a list of small integers); std::vector<T> (a list,
// definite or indefinite on input); std::optional<T> (null is absent); every
// enum (an open numbered kind, below); and the records and unions you declare:
//
// RECORD: a struct with `kName` and a static `fields()` listing the fields in
// wire position order. Encoded as an array; decoded from a definite or
// indefinite array, elements beyond the last field skipped whole.
//
//   struct Peer {
//     std::string name;
//     boost::asio::ip::address ip;  // proto/ip.h
//     static constexpr std::string_view kName = "Peer";
//     static constexpr auto fields() {
//       return std::tuple{cbor::field(&Peer::name, "name"), cbor::field(&Peer::ip, "ip")};
//     }
//     bool operator==(const Peer&) const = default;
//   };
//
// Field kinds (the text is the field's name in context texts such as
// "Peer::name"; a field without a name is "_0", "_1"...):
//   cbor::field(&T::m, "m")       required; or optional when m is std::optional:
//                                 absent when missing or null, written as null
//                                 when a later field is written, else left out;
//                                 a value of a newer variant at any depth inside
//                                 it reads as absent.
//   cbor::defaulted(&T::m, "m")   missing reads as M{} (0, false, empty list);
//                                 null is a type mismatch; always written.
//   cbor::defaulted(&T::m, "m", cbor::kOmitAtDefault)
//                                 the same, but the writer leaves it out while it
//                                 holds M{} and nothing after it is written.
//   cbor::skippable(&T::m, "m")   m is std::optional<U> read with
//                                 `decode_skippable`: null, undefined, missing or
//                                 a variant this version doesn't know is absent
//                                 (with a debug line for the last).
//   cbor::skippable_items(&T::m, "m")   m is std::vector<U>, required; each item
//                                 read with `decode_skippable` and dropped when
//                                 absent. Add cbor::kNullItemsFail where a null
//                                 item must fail (as a type mismatch) instead.
// A required field that doesn't appear fails with a missing-value error whose
// message is the context text ("Peer::name", "ServerMsg::Incoming::peer"); the
// first one missing in position order is reported.
//
// UNION (tagged union, [number, [fields]]): a struct derived from std::variant
// with `kName` (the first part of its fields' context texts; an empty kName
// gives "Variant::field", as socket addresses need); each alternative is a
// struct with `kVariant` (its number),
// `kName` and, when it has fields, `fields()` as for a record. Numbers not
// listed are unrecognised variants (an error of kind UnknownVariant at the
// position of the number). An alternative without fields skips its second
// element whatever it holds. Alternatives need distinct types; put them in a
// namespace of their own when names collide (`server_msg::Registered`).
//
//   namespace server_msg {
//   struct HostOnline {
//     std::uint32_t code = 0;
//     static constexpr std::uint64_t kVariant = 4;
//     static constexpr std::string_view kName = "HostOnline";
//     static constexpr auto fields() { return std::tuple{cbor::field(&HostOnline::code, "code")}; }
//     bool operator==(const HostOnline&) const = default;
//   };
//   struct Ping {  // no fields: [5, []]
//     static constexpr std::uint64_t kVariant = 5;
//     static constexpr std::string_view kName = "Ping";
//     bool operator==(const Ping&) const = default;
//   };
//   }  // namespace server_msg
//   struct ServerMsg : std::variant<server_msg::HostOnline, server_msg::Ping> {
//     using variant::variant;
//     static constexpr std::string_view kName = "ServerMsg";
//   };
// A variant with a single value names the field "_0":
//   `cbor::field(&Settings::settings, "_0")` gives "ControllerMsg::Settings::_0".
//
// OPEN NUMBERED KIND: an `enum class X : std::uint32_t { A = 0, B = 1 };` is a
// bare unsigned integer; a number without a name is kept in the enum
// (static_cast<X>(7) is `Unknown(7)`) and written back unchanged.
// `cbor::open_kind_name(x, names)` gives the name or "Unknown(7)". A kind with
// a wire form of its own gets an explicit `template <> struct cbor::Wire<X>`.
//
// SKIPPABLE SUB-MESSAGE: a union whose newer variants an older peer passes over;
// the field that holds it is `cbor::skippable(...)` (one value) or
// `cbor::skippable_items(...)` (a list). Nothing on the type itself changes.
//
// MAP RECORD: add `static constexpr bool kMap = true;` to a record to encode it
// as a map whose integer keys are the fields' positions in `fields()`; only the
// fields that are written appear (required always, optional when present,
// defaulted unless omitted at default). Unknown keys are skipped; a repeated
// key fails.
//
// Top level: `encode(buffer, msg)`, `encode_to_vec(msg)`, `decode<T>(bytes)`,
// and `decode_top_level<T>(body)` for readers of message streams, which tells a
// message of a newer peer (skip it) from a broken one.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/cbor.h"

namespace corvane::proto::cbor {

template <class T>
struct Wire;  // specialised per type below and by the message types

// A byte string (major type 2).
using Bytes = std::vector<std::uint8_t>;

// A list of unsigned 8-bit integers (an array), told apart from `Bytes`.
struct U8List : std::vector<std::uint8_t> {
  using vector::vector;
};

// ---- traits ----

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using value_type = T;
};

template <class... A>
const std::variant<A...>& variant_base(const std::variant<A...>& v) {
  return v;
}
template <class... A>
std::variant<A...>& variant_base(std::variant<A...>& v) {
  return v;
}

template <class T>
concept Named = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
};
template <class T>
concept VariantDerived = requires(const T& t) { variant_base(t); };
template <class T>
concept Alternative = Named<T> && requires {
  { T::kVariant } -> std::convertible_to<std::uint64_t>;
};
template <class T>
concept HasFields = requires { T::fields(); };
template <class T>
concept RecordType = Named<T> && HasFields<T> && !VariantDerived<T>;
template <class T>
concept UnionType = Named<T> && VariantDerived<T>;
template <class T>
concept MapRecord = RecordType<T> && requires {
  requires T::kMap;
};

// ---- field descriptors ----

enum class Presence {
  Required,
  Optional,
  Defaulted,
  DefaultedOmit,
  Skippable,
  SkippableItems,
  SkippableItemsNullFails,
};

template <class C, class M, Presence P>
struct Field {
  using Class = C;
  using Member = M;
  static constexpr Presence kPresence = P;
  M C::*member;
  std::string_view name;
};

struct OmitAtDefault {};
inline constexpr OmitAtDefault kOmitAtDefault{};
struct NullItemsFail {};
inline constexpr NullItemsFail kNullItemsFail{};

template <class C, class M>
constexpr auto field(M C::*member, std::string_view name) {
  if constexpr (is_optional<M>::value) {
    return Field<C, M, Presence::Optional>{member, name};
  } else {
    return Field<C, M, Presence::Required>{member, name};
  }
}

template <class C, class M>
constexpr auto defaulted(M C::*member, std::string_view name) {
  return Field<C, M, Presence::Defaulted>{member, name};
}

template <class C, class M>
constexpr auto defaulted(M C::*member, std::string_view name, OmitAtDefault) {
  return Field<C, M, Presence::DefaultedOmit>{member, name};
}

template <class C, class M>
  requires is_optional<M>::value
constexpr auto skippable(M C::*member, std::string_view name) {
  return Field<C, M, Presence::Skippable>{member, name};
}

template <class C, class U>
constexpr auto skippable_items(std::vector<U> C::*member, std::string_view name) {
  return Field<C, std::vector<U>, Presence::SkippableItems>{member, name};
}

template <class C, class U>
constexpr auto skippable_items(std::vector<U> C::*member, std::string_view name, NullItemsFail) {
  return Field<C, std::vector<U>, Presence::SkippableItemsNullFails>{member, name};
}

// ---- generic entry points ----

template <class T>
void encode_value(Writer& w, const T& value) {
  Wire<T>::encode(w, value);
}

template <class T>
DecodeResult<T> decode_value(Reader& r) {
  return Wire<T>::decode(r);
}

// ---- decode_skippable ----

namespace detail {

// How many list items to reserve for a declared length: never more than the
// input could hold (every item takes at least one byte) nor than a modest
// first allocation; a longer list grows as it is read.
inline std::size_t reserve_for(std::uint64_t declared, const Reader& r) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>({declared, r.remaining(), std::uint64_t{1024}}));
}

// GCC 12 at -O2 and above reports the decoded value moved into the optional
// below as one that "may be used uninitialized" (a variant of records with
// strings, such as a notice): a false positive of its own, since the value
// is there whenever it is moved.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class T>
DecodeResult<std::optional<T>> decode_skippable_item(Reader& r, bool null_is_absent) {
  if (r.at_end()) return std::unexpected(DecodeError::end_of_input(r.position()));
  if (null_is_absent && r.take_null(/*undefined_too=*/true)) return std::optional<T>{};
  const std::size_t start = r.offset();
  CORVANE_CBOR_CHECK(r.skip());
  const auto item = r.data().subspan(start, r.offset() - start);
  Reader sub(item, r.base() + start);
  auto value = Wire<T>::decode(sub);
  if (value) return std::optional<T>(std::move(*value));
  const DecodeError& e = value.error();
  if (e.kind() == ErrorKind::UnknownVariant && e.position()) {
    const auto header_end = cbor_enum_header_end(item);
    if (header_end && *e.position() == r.base() + start + *header_end) {
      log_skipped_item(cbor_peek_variant_index(item).value_or(Int{}));
      return std::optional<T>{};
    }
  }
  return std::unexpected(forbid_unknown_variant(e));
}
#pragma GCC diagnostic pop

}  // namespace detail

// Decodes one value of a type whose items may come from a newer version.
// Absent when the item is null or undefined, or a variant this version
// doesn't know (logged at debug level); the reader is then past the item.
// Any other failure, an unknown variant nested deeper included, is an error
// (through `forbid_unknown_variant`).
template <class T>
DecodeResult<std::optional<T>> decode_skippable(Reader& r) {
  return detail::decode_skippable_item<T>(r, true);
}

// A list whose items are read with `decode_skippable`; absent items are left
// out. With `null_is_absent` false, a null or undefined item fails as a type
// mismatch.
template <class T>
DecodeResult<std::vector<T>> decode_skippable_list(Reader& r, bool null_is_absent = true) {
  auto len = CORVANE_CBOR_TRY(r.array());
  std::vector<T> out;
  if (len) out.reserve(detail::reserve_for(*len, r));
  for (std::uint64_t i = 0;; ++i) {
    if (len) {
      if (i >= *len) break;
    } else if (CORVANE_CBOR_TRY(r.take_break())) {
      break;
    }
    auto item = CORVANE_CBOR_TRY(detail::decode_skippable_item<T>(r, null_is_absent));
    if (item) out.push_back(std::move(*item));
  }
  return out;
}

// ---- records ----

namespace detail {

template <class Tuple, class F, std::size_t... I>
void for_each_indexed(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class F>
void for_each_indexed(const Tuple& t, F&& f) {
  for_each_indexed(t, std::forward<F>(f),
                   std::make_index_sequence<std::tuple_size_v<std::decay_t<Tuple>>>{});
}

// Calls f(index, field) in order while it returns an empty optional; returns
// the first error.
template <class Tuple, class F, std::size_t... I>
DecodeResult<void> try_each_indexed(const Tuple& t, F&& f, std::index_sequence<I...>) {
  DecodeResult<void> result;
  (void)((result = f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), result.has_value()) &&
         ...);
  return result;
}
template <class Tuple, class F>
DecodeResult<void> try_each_indexed(const Tuple& t, F&& f) {
  return try_each_indexed(t, std::forward<F>(f),
                          std::make_index_sequence<std::tuple_size_v<std::decay_t<Tuple>>>{});
}

template <class T>
constexpr auto fields_of() {
  if constexpr (HasFields<T>) {
    return T::fields();
  } else {
    return std::tuple<>{};
  }
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(fields_of<T>())>;
}

template <class T, class F>
bool is_written(const T& value, const F& f) {
  using M = typename F::Member;
  constexpr Presence P = F::kPresence;
  if constexpr (P == Presence::Optional || P == Presence::Skippable) {
    return (value.*f.member).has_value();
  } else if constexpr (P == Presence::DefaultedOmit) {
    return !(value.*f.member == M{});
  } else {
    return true;
  }
}

template <class T, class F>
void encode_field(Writer& w, const T& value, const F& f) {
  using M = typename F::Member;
  constexpr Presence P = F::kPresence;
  const M& m = value.*f.member;
  if constexpr (P == Presence::Optional || P == Presence::Skippable) {
    if (m) {
      Wire<typename is_optional<M>::value_type>::encode(w, *m);
    } else {
      w.null();
    }
  } else if constexpr (P == Presence::SkippableItems || P == Presence::SkippableItemsNullFails) {
    w.array(m.size());
    for (const auto& item : m) Wire<typename M::value_type>::encode(w, item);
  } else {
    Wire<M>::encode(w, m);
  }
}

// Reads the value of one field that is present in the input.
template <class T, class F>
DecodeResult<void> decode_field(Reader& r, T& value, const F& f) {
  using M = typename F::Member;
  constexpr Presence P = F::kPresence;
  M& m = value.*f.member;
  if constexpr (P == Presence::Optional) {
    using U = typename is_optional<M>::value_type;
    if (r.take_null()) {
      m.reset();
      return {};
    }
    const std::size_t start = r.offset();
    auto v = Wire<U>::decode(r);
    if (v) {
      m = std::move(*v);
      return {};
    }
    if (v.error().kind() != ErrorKind::UnknownVariant) return std::unexpected(v.error());
    // A value from a newer version: the field is absent, and reading goes on
    // after its whole item.
    r.seek(start);
    CORVANE_CBOR_CHECK(r.skip());
    m.reset();
    return {};
  } else if constexpr (P == Presence::Skippable) {
    m = CORVANE_CBOR_TRY(decode_skippable<typename is_optional<M>::value_type>(r));
    return {};
  } else if constexpr (P == Presence::SkippableItems) {
    m = CORVANE_CBOR_TRY(decode_skippable_list<typename M::value_type>(r, true));
    return {};
  } else if constexpr (P == Presence::SkippableItemsNullFails) {
    m = CORVANE_CBOR_TRY(decode_skippable_list<typename M::value_type>(r, false));
    return {};
  } else {
    m = CORVANE_CBOR_TRY(Wire<M>::decode(r));
    return {};
  }
}

template <class F>
constexpr bool is_required() {
  return F::kPresence == Presence::Required || F::kPresence == Presence::SkippableItems ||
         F::kPresence == Presence::SkippableItemsNullFails;
}

// Sets a field that didn't appear to its absent or default value.
template <class T, class F>
void set_missing(T& value, const F& f) {
  using M = typename F::Member;
  value.*f.member = M{};
}

inline std::string context_text(std::string_view outer, std::string_view inner,
                                std::string_view field) {
  std::string out;
  if (!outer.empty()) {
    out += outer;
    out += "::";
  }
  out += inner;
  out += "::";
  out += field;
  return out;
}

template <class T>
void encode_array_fields(Writer& w, const T& value) {
  constexpr auto fields = fields_of<T>();
  std::size_t n = 0;
  for_each_indexed(fields, [&](auto i, const auto& f) {
    if (is_written(value, f)) n = i + 1;
  });
  w.array(n);
  for_each_indexed(fields, [&](auto i, const auto& f) {
    if (i < n) encode_field(w, value, f);
  });
}

template <class T>
void encode_map_fields(Writer& w, const T& value) {
  constexpr auto fields = fields_of<T>();
  std::size_t n = 0;
  for_each_indexed(fields, [&](auto, const auto& f) {
    if (is_written(value, f)) ++n;
  });
  w.map(n);
  for_each_indexed(fields, [&](auto i, const auto& f) {
    if (is_written(value, f)) {
      w.u64(i);
      encode_field(w, value, f);
    }
  });
}

// Reads a record's fields from an array (definite or indefinite). `outer` is
// the union's name for an alternative, empty for a plain record.
template <class T>
DecodeResult<T> decode_array_fields(Reader& r, std::string_view outer) {
  constexpr auto fields = fields_of<T>();
  auto len = CORVANE_CBOR_TRY(r.array());
  T value{};
  std::uint64_t count = 0;
  bool ended = false;
  auto step = [&](auto i, const auto& f) -> DecodeResult<void> {
    using F = std::decay_t<decltype(f)>;
    if (!ended) {
      if (len) {
        ended = count >= *len;
      } else {
        ended = CORVANE_CBOR_TRY(r.take_break());
      }
    }
    if (ended) {
      if constexpr (is_required<F>()) {
        return std::unexpected(DecodeError::missing_value(
            i, r.position(), context_text(outer, T::kName, f.name)));
      } else {
        set_missing(value, f);
        return {};
      }
    }
    ++count;
    return decode_field(r, value, f);
  };
  CORVANE_CBOR_CHECK(try_each_indexed(fields, step));
  // Elements beyond the known fields come from a newer version.
  if (len) {
    for (; count < *len; ++count) CORVANE_CBOR_CHECK(r.skip());
  } else {
    while (!ended) {
      ended = CORVANE_CBOR_TRY(r.take_break());
      if (!ended) CORVANE_CBOR_CHECK(r.skip());
    }
  }
  return value;
}

template <class T>
DecodeResult<T> decode_map_fields(Reader& r, std::string_view outer) {
  constexpr auto fields = fields_of<T>();
  constexpr std::size_t N = field_count<T>();
  auto len = CORVANE_CBOR_TRY(r.map());
  T value{};
  std::array<bool, N + 1> seen{};
  for (std::uint64_t entry = 0;; ++entry) {
    if (len) {
      if (entry >= *len) break;
    } else if (CORVANE_CBOR_TRY(r.take_break())) {
      break;
    }
    const std::size_t key_at = r.position();
    const auto key = CORVANE_CBOR_TRY(r.u64());
    if (key >= N) {
      CORVANE_CBOR_CHECK(r.skip());
      continue;
    }
    if (seen[key]) return std::unexpected(DecodeError::message("duplicate map key", key_at));
    seen[key] = true;
    CORVANE_CBOR_CHECK(try_each_indexed(fields, [&](auto i, const auto& f) -> DecodeResult<void> {
      if (i == key) return decode_field(r, value, f);
      return {};
    }));
  }
  const std::size_t end = r.position();
  CORVANE_CBOR_CHECK(try_each_indexed(fields, [&](auto i, const auto& f) -> DecodeResult<void> {
    using F = std::decay_t<decltype(f)>;
    if (seen[i]) return {};
    if constexpr (is_required<F>()) {
      return std::unexpected(
          DecodeError::missing_value(i, end, context_text(outer, T::kName, f.name)));
    } else {
      set_missing(value, f);
      return {};
    }
  }));
  return value;
}

template <class T>
void encode_fields(Writer& w, const T& value) {
  if constexpr (MapRecord<T>) {
    encode_map_fields(w, value);
  } else {
    encode_array_fields(w, value);
  }
}

template <class T>
DecodeResult<T> decode_fields(Reader& r, std::string_view outer) {
  if constexpr (MapRecord<T>) {
    return decode_map_fields<T>(r, outer);
  } else {
    return decode_array_fields<T>(r, outer);
  }
}

}  // namespace detail

namespace detail {
template <class T>
struct RecordCodec {
  static void encode(Writer& w, const T& value) { encode_fields(w, value); }
  static DecodeResult<T> decode(Reader& r) { return decode_fields<T>(r, {}); }
};
}  // namespace detail

template <RecordType T>
struct Wire<T> : detail::RecordCodec<T> {};

// ---- unions ----

namespace detail {

template <class V>
using variant_base_t = std::decay_t<decltype(variant_base(std::declval<const V&>()))>;

template <class Variant>
struct alternatives;
template <class... A>
struct alternatives<std::variant<A...>> {
  static constexpr bool distinct_numbers() {
    constexpr std::array<std::uint64_t, sizeof...(A)> numbers{A::kVariant...};
    for (std::size_t i = 0; i < numbers.size(); ++i)
      for (std::size_t j = i + 1; j < numbers.size(); ++j)
        if (numbers[i] == numbers[j]) return false;
    return true;
  }
};

}  // namespace detail

inline constexpr std::string_view kExpectedEnum = "expected enum (2-element array)";

namespace detail {

template <class V>
struct UnionCodec {
  using Base = detail::variant_base_t<V>;
  static_assert(detail::alternatives<Base>::distinct_numbers(),
                "two alternatives of a union share a variant number");

  static void encode(Writer& w, const V& value) {
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          w.array(2);
          w.u64(A::kVariant);
          detail::encode_fields(w, alt);
        },
        variant_base(value));
  }

  static DecodeResult<V> decode(Reader& r) {
    const std::size_t head_at = r.position();
    auto len = CORVANE_CBOR_TRY(r.array());
    if (!len || *len != 2) return std::unexpected(DecodeError::message(std::string(kExpectedEnum), head_at));
    const std::size_t number_at = r.position();
    const Int number = CORVANE_CBOR_TRY(r.integer());
    return decode_alternative(r, number, number_at, std::make_index_sequence<std::variant_size_v<Base>>{});
  }

 private:
  template <std::size_t... I>
  static DecodeResult<V> decode_alternative(Reader& r, Int number, std::size_t number_at,
                                            std::index_sequence<I...>) {
    std::optional<DecodeResult<V>> result;
    (void)((!number.negative && number.raw == std::variant_alternative_t<I, Base>::kVariant
                ? (result.emplace(decode_as<std::variant_alternative_t<I, Base>>(r)), true)
                : false) ||
           ...);
    if (result) return std::move(*result);
    return std::unexpected(DecodeError::unknown_variant(number, number_at));
  }

  template <class A>
  static DecodeResult<V> decode_as(Reader& r) {
    if constexpr (detail::field_count<A>() == 0) {
      // A variant without fields: whatever stands in the second element.
      CORVANE_CBOR_CHECK(r.skip());
      return V(A{});
    } else {
      auto alt = CORVANE_CBOR_TRY(detail::decode_fields<A>(r, V::kName));
      return V(std::move(alt));
    }
  }
};

}  // namespace detail

template <UnionType V>
struct Wire<V> : detail::UnionCodec<V> {};

// ---- codecs compiled once ----
//
// A message's codec expands into every file that encodes or decodes it, and
// into every codec of a message that holds it. For the large messages and
// the records many messages hold, the header declares the codec with
// CORVANE_CBOR_WIRE_EXTERN(T) right after T, and T's own .cpp compiles it
// once with CORVANE_CBOR_WIRE_DEFINE(T); both at namespace corvane::proto.
// The wire form is the one the rules above give.

namespace detail {
template <class T>
using codec_t = std::conditional_t<UnionType<T>, UnionCodec<T>, RecordCodec<T>>;
}  // namespace detail

#define CORVANE_CBOR_WIRE_EXTERN(T)                            \
  template <>                                                  \
  struct cbor::Wire<T> {                                       \
    static void encode(cbor::Writer& w, const T& value);       \
    static cbor::DecodeResult<T> decode(cbor::Reader& r);      \
  }

#define CORVANE_CBOR_WIRE_DEFINE(T)                                              \
  void cbor::Wire<T>::encode(cbor::Writer& w, const T& value) {                  \
    cbor::detail::codec_t<T>::encode(w, value);                                  \
  }                                                                              \
  cbor::DecodeResult<T> cbor::Wire<T>::decode(cbor::Reader& r) {                 \
    return cbor::detail::codec_t<T>::decode(r);                                  \
  }

// ---- scalars, strings, lists ----

template <>
struct Wire<bool> {
  static void encode(Writer& w, bool v) { w.boolean(v); }
  static DecodeResult<bool> decode(Reader& r) { return r.boolean(); }
};

#define CORVANE_CBOR_INTEGER(T, write, read)                          \
  template <>                                                         \
  struct Wire<T> {                                                    \
    static void encode(Writer& w, T v) { w.write(v); }                \
    static DecodeResult<T> decode(Reader& r) { return r.read(); }     \
  };
CORVANE_CBOR_INTEGER(std::uint8_t, u64, u8)
CORVANE_CBOR_INTEGER(std::uint16_t, u64, u16)
CORVANE_CBOR_INTEGER(std::uint32_t, u64, u32)
CORVANE_CBOR_INTEGER(std::uint64_t, u64, u64)
CORVANE_CBOR_INTEGER(std::int8_t, i64, i8)
CORVANE_CBOR_INTEGER(std::int16_t, i64, i16)
CORVANE_CBOR_INTEGER(std::int32_t, i64, i32)
CORVANE_CBOR_INTEGER(std::int64_t, i64, i64)
#undef CORVANE_CBOR_INTEGER

template <>
struct Wire<float> {
  static void encode(Writer& w, float v) { w.f32(v); }
  static DecodeResult<float> decode(Reader& r) { return r.f32(); }
};

template <>
struct Wire<std::string> {
  static void encode(Writer& w, const std::string& v) { w.text(v); }
  static DecodeResult<std::string> decode(Reader& r) {
    auto s = CORVANE_CBOR_TRY(r.text());
    return std::string(s);
  }
};

template <>
struct Wire<Bytes> {
  static void encode(Writer& w, const Bytes& v) { w.bytes(v); }
  static DecodeResult<Bytes> decode(Reader& r) {
    auto s = CORVANE_CBOR_TRY(r.bytes());
    return Bytes(s.begin(), s.end());
  }
};

inline constexpr std::string_view kWrongByteLength =
    "byte slice length does not match expected array length";

template <std::size_t N>
struct Wire<std::array<std::uint8_t, N>> {
  static void encode(Writer& w, const std::array<std::uint8_t, N>& v) { w.bytes(v); }
  static DecodeResult<std::array<std::uint8_t, N>> decode(Reader& r) {
    const std::size_t at = r.position();
    auto s = CORVANE_CBOR_TRY(r.bytes());
    if (s.size() != N) return std::unexpected(DecodeError::message(std::string(kWrongByteLength), at));
    std::array<std::uint8_t, N> out;
    std::copy(s.begin(), s.end(), out.begin());
    return out;
  }
};

namespace detail {

template <class L>
DecodeResult<L> decode_list(Reader& r) {
  using T = typename L::value_type;
  auto len = CORVANE_CBOR_TRY(r.array());
  L out;
  if (len) out.reserve(reserve_for(*len, r));
  for (std::uint64_t i = 0;; ++i) {
    if (len) {
      if (i >= *len) break;
    } else if (CORVANE_CBOR_TRY(r.take_break())) {
      break;
    }
    out.push_back(CORVANE_CBOR_TRY(Wire<T>::decode(r)));
  }
  return out;
}

}  // namespace detail

template <class T>
struct Wire<std::vector<T>> {
  static void encode(Writer& w, const std::vector<T>& v) {
    w.array(v.size());
    for (const auto& item : v) Wire<T>::encode(w, item);
  }
  static DecodeResult<std::vector<T>> decode(Reader& r) { return detail::decode_list<std::vector<T>>(r); }
};

template <>
struct Wire<U8List> {
  static void encode(Writer& w, const U8List& v) {
    w.array(v.size());
    for (auto item : v) w.u64(item);
  }
  static DecodeResult<U8List> decode(Reader& r) { return detail::decode_list<U8List>(r); }
};

template <class T>
struct Wire<std::optional<T>> {
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      Wire<T>::encode(w, *v);
    } else {
      w.null();
    }
  }
  static DecodeResult<std::optional<T>> decode(Reader& r) {
    if (r.take_null()) return std::optional<T>{};
    auto v = CORVANE_CBOR_TRY(Wire<T>::decode(r));
    return std::optional<T>(std::move(v));
  }
};

// ---- open numbered kinds ----

template <class E>
  requires std::is_enum_v<E>
struct Wire<E> {
  using U = std::underlying_type_t<E>;
  static_assert(std::is_unsigned_v<U>, "numbered kinds travel as unsigned integers");
  static void encode(Writer& w, E v) { w.u64(static_cast<U>(v)); }
  static DecodeResult<E> decode(Reader& r) {
    auto n = CORVANE_CBOR_TRY(Wire<U>::decode(r));
    return static_cast<E>(n);
  }
};

// The name of a numbered kind's value from its table of names by number, or
// "Unknown(n)" for a number without one.
template <class E, std::size_t N>
std::string open_kind_name(E value, const std::array<std::string_view, N>& names) {
  const auto n = static_cast<std::uint64_t>(value);
  if (n < N && !names[n].empty()) return std::string(names[n]);
  return "Unknown(" + std::to_string(n) + ")";
}

// ---- top level ----

// Appends the CBOR item of `value` to `buffer`.
template <class T>
void encode(std::vector<std::uint8_t>& buffer, const T& value) {
  Writer w(buffer);
  Wire<T>::encode(w, value);
}

// The CBOR item of `value` in a new vector, with no length prefix.
template <class T>
std::vector<std::uint8_t> encode_to_vec(const T& value) {
  std::vector<std::uint8_t> out;
  encode(out, value);
  return out;
}

// Decodes one item from the start of `bytes`; what follows it is not looked at.
// Errors come back as the decoders report them (an unknown variant too).
template <class T>
DecodeResult<T> decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  return Wire<T>::decode(r);
}

// The outcome of decoding a message of a stream (relay control stream, session
// lane): the message, or the variant number of a message from a newer peer,
// which the reader logs and skips.
template <class T>
struct TopLevel {
  std::optional<T> message;
  Int newer_variant;  // set when `message` is empty
  bool is_newer() const { return !message.has_value(); }
};

// Decodes a top-level message. An unknown variant number of the message itself
// (the error's position is just after the outer array head) gives a TopLevel
// without a message; every other failure is returned through
// `forbid_unknown_variant`.
template <class T>
DecodeResult<TopLevel<T>> decode_top_level(std::span<const std::uint8_t> body) {
  auto v = decode<T>(body);
  if (v) return TopLevel<T>{std::move(*v), {}};
  const DecodeError& e = v.error();
  if (e.kind() == ErrorKind::UnknownVariant && e.position() &&
      e.position() == cbor_enum_header_end(body)) {
    return TopLevel<T>{std::nullopt, cbor_peek_variant_index(body).value_or(Int{})};
  }
  return std::unexpected(forbid_unknown_variant(e));
}

}  // namespace corvane::proto::cbor
