// A small CBOR (RFC 8949) reader and writer: item heads, integers, booleans,
// null, single-precision floats, definite text and byte strings, arrays and
// maps. Not a document model: the message codec (proto/rules.h) reads and
// writes each item in place.
//
// The writer appends to a caller's byte vector and always emits shortest-form
// heads and definite lengths; it cannot fail. The reader walks a byte span with
// a position; every failure is a `DecodeError` and nothing is ever read beyond
// the span. A declared length never makes the reader allocate more than the
// bytes that remain, and `skip` walks nested items without recursion, so input
// from a peer can't exhaust the stack or the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace corvane::proto::cbor {

// What an item's head says it is.
enum class Type : std::uint8_t {
  UInt,         // major type 0
  NegInt,       // major type 1
  Bytes,        // major type 2, definite
  BytesIndef,   // major type 2, indefinite
  Text,         // major type 3, definite
  TextIndef,    // major type 3, indefinite
  Array,        // major type 4, definite
  ArrayIndef,   // major type 4, indefinite
  Map,          // major type 5, definite
  MapIndef,     // major type 5, indefinite
  Tag,          // major type 6
  Bool,         // 0xf4, 0xf5
  Null,         // 0xf6
  Undefined,    // 0xf7
  Simple,       // other simple values
  F16,          // 0xf9
  F32,          // 0xfa
  F64,          // 0xfb
  Break,        // 0xff
  Malformed,    // a head with reserved additional information
};
std::string_view type_name(Type type);

// A CBOR integer of either sign: the value is `raw` when not negative, and
// -1 - `raw` when negative (so every value of major types 0 and 1 fits).
struct Int {
  std::uint64_t raw = 0;
  bool negative = false;

  static constexpr Int from(std::int64_t v) {
    return v < 0 ? Int{static_cast<std::uint64_t>(-(v + 1)), true}
                 : Int{static_cast<std::uint64_t>(v), false};
  }
  static constexpr Int from_unsigned(std::uint64_t v) { return Int{v, false}; }
  bool operator==(const Int&) const = default;
  std::string to_string() const;
};

enum class ErrorKind {
  EndOfInput,      // the input ended inside an item
  InvalidChar,     // a code point that is not a character
  InvalidUtf8,     // text that is not valid UTF-8
  OutOfRange,      // an integer too large (or small) for its target type
  TypeMismatch,    // another item than expected; `found()` says which
  TagMismatch,     // another tag than expected
  UnknownVariant,  // a variant number this version doesn't know; `variant()`
  MissingValue,    // a required field that didn't appear; `field_index()`
  Message,         // described by its message text alone
  Other,           // another error, carried as `source()`
};

// A failed decode: a kind, the position in the input where it arose (when
// known) and a message text (empty unless set). Positions are byte offsets from
// the start of the outermost input, also inside sub-readers.
class DecodeError {
 public:
  // Out of line: a decoder moves and destroys errors on every failure path of
  // every field, and inline members would be expanded in each of them.
  DecodeError();
  DecodeError(const DecodeError&);
  DecodeError(DecodeError&&) noexcept;
  DecodeError& operator=(const DecodeError&);
  DecodeError& operator=(DecodeError&&) noexcept;
  ~DecodeError();

  static DecodeError end_of_input(std::optional<std::size_t> position);
  static DecodeError invalid_char(std::uint32_t code_point, std::optional<std::size_t> position);
  static DecodeError invalid_utf8(std::optional<std::size_t> position);
  static DecodeError out_of_range(std::optional<std::size_t> position, std::string message = {});
  static DecodeError type_mismatch(Type found, std::optional<std::size_t> position,
                                   std::string message = {});
  static DecodeError tag_mismatch(std::uint64_t tag, std::optional<std::size_t> position);
  static DecodeError unknown_variant(Int variant, std::optional<std::size_t> position);
  static DecodeError missing_value(std::uint64_t field_index, std::optional<std::size_t> position,
                                   std::string message = {});
  static DecodeError message(std::string text, std::optional<std::size_t> position = std::nullopt);
  static DecodeError other(Error source, std::optional<std::size_t> position = std::nullopt);

  ErrorKind kind() const { return kind_; }
  const std::optional<std::size_t>& position() const { return position_; }
  const std::string& message() const { return message_; }
  // Meaningful only for the kind that names them.
  Type found() const { return found_; }
  Int variant() const { return variant_; }
  std::uint64_t field_index() const { return number_; }
  std::uint64_t tag() const { return number_; }
  const Error* source() const { return source_.get(); }

  // The same error with another message text; kind and position stay.
  DecodeError with_message(std::string text) const&;

  // "unexpected type text at position 3: expected u32", "missing value 1 at
  // position 7: Peer::ip", "expected enum (2-element array)". Message errors
  // render as their text alone (so a text built by `forbid_unknown_variant`
  // ends as specified); every other kind as a short description, then
  // " at position N" when known, then ": " and the message text when set.
  std::string to_string() const;
  // As an `Error` with `to_string()` as its message (and the source as cause).
  Error to_error() const;

  bool operator==(const DecodeError& other) const;

 private:
  ErrorKind kind_ = ErrorKind::Message;
  std::optional<std::size_t> position_;
  std::string message_;
  Type found_ = Type::Null;
  Int variant_;
  std::uint64_t number_ = 0;
  std::shared_ptr<const Error> source_;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// Appends items to a caller's buffer. Bytes already in the buffer stay in
// front. Heads are always in shortest form; lengths are always definite.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(&out) {}

  Writer& u64(std::uint64_t value) { return head(0, value); }
  Writer& i64(std::int64_t value);
  Writer& integer(Int value) { return head(value.negative ? 1 : 0, value.raw); }
  Writer& boolean(bool value);
  Writer& null();
  Writer& f32(float value);
  Writer& text(std::string_view value);
  Writer& bytes(std::span<const std::uint8_t> value);
  Writer& array(std::uint64_t length) { return head(4, length); }
  Writer& map(std::uint64_t length) { return head(5, length); }

  std::vector<std::uint8_t>& buffer() { return *out_; }

 private:
  Writer& head(std::uint8_t major, std::uint64_t value);
  std::vector<std::uint8_t>* out_;
};

// Reads items from a byte span. `base` is the absolute position of the span's
// first byte, so that a reader over one item of a larger input reports
// positions in that input. Every read either consumes one whole item head (and
// its payload for strings) or fails and leaves the position unchanged.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data, std::size_t base = 0)
      : data_(data), base_(base) {}

  // Absolute position of the next byte.
  std::size_t position() const { return base_ + pos_; }
  // Offset of the next byte within this reader's span.
  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::span<const std::uint8_t> data() const { return data_; }
  std::size_t base() const { return base_; }
  // Moves to an offset within the span (for callers that re-read an item).
  void seek(std::size_t offset) { pos_ = offset; }

  // The type of the next item, without consuming anything.
  DecodeResult<Type> peek_type() const;

  // Unsigned integers accept major type 0 of any head width; a negative
  // integer is a type mismatch and a value beyond the width out of range.
  DecodeResult<std::uint64_t> u64();
  DecodeResult<std::uint32_t> u32();
  DecodeResult<std::uint16_t> u16();
  DecodeResult<std::uint8_t> u8();
  // Signed integers accept major types 0 and 1 within their width.
  DecodeResult<std::int64_t> i64();
  DecodeResult<std::int32_t> i32();
  DecodeResult<std::int16_t> i16();
  DecodeResult<std::int8_t> i8();
  // Any integer of major type 0 or 1.
  DecodeResult<Int> integer();

  DecodeResult<bool> boolean();
  // Consumes a null (0xf6).
  DecodeResult<void> null();
  // True (and consumed) when the next item is null, or undefined when
  // `undefined_too`; false and nothing consumed otherwise (also at the end).
  bool take_null(bool undefined_too = false);
  // Single precision only (0xfa): half and double precision are type mismatches.
  DecodeResult<float> f32();
  // A definite text string, checked as UTF-8. The view points into the input.
  DecodeResult<std::string_view> text();
  // A definite byte string. The span points into the input.
  DecodeResult<std::span<const std::uint8_t>> bytes();
  // An array head: its length, or nullopt for an indefinite array (then the
  // elements end at a break, see `at_break`).
  DecodeResult<std::optional<std::uint64_t>> array();
  // A map head: the number of entries, or nullopt for an indefinite map.
  DecodeResult<std::optional<std::uint64_t>> map();
  // True and consumed when the next byte is a break (0xff); false otherwise.
  // At the end of the input: an end-of-input error.
  DecodeResult<bool> take_break();

  // Skips one whole item of any type, nested items included, without
  // recursion. Fails on malformed or truncated input, and when indefinite
  // containers nest deeper than `kMaxIndefiniteDepth`.
  DecodeResult<void> skip();
  static constexpr std::size_t kMaxIndefiniteDepth = 1024;

 private:
  struct Head {
    std::uint8_t major;
    std::uint8_t info;  // additional information (low 5 bits)
    std::uint64_t value;
    bool indefinite;
    std::size_t size;  // bytes of the head
  };
  DecodeResult<Head> read_head(std::size_t at) const;
  DecodeResult<std::uint64_t> unsigned_value(std::string_view expected);
  DecodeResult<std::int64_t> signed_value(std::string_view expected);
  DecodeResult<std::optional<std::uint64_t>> container(std::uint8_t major);
  DecodeError mismatch_here(std::string_view expected) const;

  std::span<const std::uint8_t> data_;
  std::size_t base_ = 0;
  std::size_t pos_ = 0;
};

// The offset just after the array head at the start of `bytes` (definite or
// indefinite array); nullopt when `bytes` is empty or doesn't start with one.
std::optional<std::size_t> cbor_enum_header_end(std::span<const std::uint8_t> bytes);

// The integer that follows that array head (the variant number of an encoded
// tagged union), without consuming anything; nullopt when it can't be read.
std::optional<Int> cbor_peek_variant_index(std::span<const std::uint8_t> bytes);

// Returns `error` unchanged unless it is an unknown variant; then a message
// error at the same position whose text is the error's text followed by
// ": an unknown variant where the protocol doesn't allow skipping (see
// corvane_proto::cbor)".
DecodeError forbid_unknown_variant(DecodeError error);

// `error` with its message text replaced by `text`; kind and position stay.
DecodeError cbor_error_with_context(const DecodeError& error, std::string text);

// Logs at debug level, target "corvane_proto::cbor", "skipping an item from a
// newer version" with the field `variant`.
void log_skipped_item(Int variant);

// Checks that `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). Returns the offset of the first bad byte, or nullopt.
std::optional<std::size_t> find_invalid_utf8(std::span<const std::uint8_t> text);

}  // namespace corvane::proto::cbor

// Propagates a failed DecodeResult out of the enclosing function, else yields
// its value: `auto n = CORVANE_CBOR_TRY(reader.u32());`. (A GCC/Clang
// statement expression.)
#define CORVANE_CBOR_TRY(...)                                             \
  ({                                                                       \
    auto corvane_cbor_try_ = (__VA_ARGS__);                                       \
    if (!corvane_cbor_try_)                                                \
      return std::unexpected(std::move(corvane_cbor_try_).error());        \
    std::move(*corvane_cbor_try_);                                         \
  })
// The same for a DecodeResult<void>.
#define CORVANE_CBOR_CHECK(...)                                           \
  do {                                                                     \
    auto corvane_cbor_check_ = (__VA_ARGS__);                                     \
    if (!corvane_cbor_check_)                                              \
      return std::unexpected(std::move(corvane_cbor_check_).error());      \
  } while (0)

template <>
struct fmt::formatter<corvane::proto::cbor::DecodeError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane::proto::cbor::DecodeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<corvane::proto::cbor::Int> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane::proto::cbor::Int& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
