/*
 * Encodes and decodes CBOR. Writer appends items to a byte vector, each opening with a head that
 * packs the major type and a value or length; Reader goes the other way over a span, checking the
 * type at its position, parsing the head and only then moving on. A read that fails leaves the
 * position where it was, so a caller can try another type or skip() the item whole. Text and bytes
 * come back as views into the input, not copies. Failures travel as DecodeError values with a
 * kind, a position and details.
 */
#include "proto/cbor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "base/log.h"

namespace corvane::proto::cbor {

std::string_view type_name(Type type) {
  switch (type) {
    case Type::UInt: return "unsigned integer";
    case Type::NegInt: return "negative integer";
    case Type::Bytes: return "bytes";
    case Type::BytesIndef: return "indefinite bytes";
    case Type::Text: return "text";
    case Type::TextIndef: return "indefinite text";
    case Type::Array: return "array";
    case Type::ArrayIndef: return "indefinite array";
    case Type::Map: return "map";
    case Type::MapIndef: return "indefinite map";
    case Type::Tag: return "tag";
    case Type::Bool: return "bool";
    case Type::Null: return "null";
    case Type::Undefined: return "undefined";
    case Type::Simple: return "simple value";
    case Type::F16: return "f16";
    case Type::F32: return "f32";
    case Type::F64: return "f64";
    case Type::Break: return "break";
    case Type::Malformed: return "malformed head";
  }
  return "unknown";
}

// A negative value is stored as CBOR does it, as -1 - raw, so raw 4 prints as "-5". The largest
// raw needs its own literal because raw + 1 would wrap to 0.
std::string Int::to_string() const {
  if (!negative) return std::to_string(raw);
  if (raw == std::numeric_limits<std::uint64_t>::max()) return "-18446744073709551616";
  return fmt::format("-{}", raw + 1);
}

// ---- DecodeError ----

DecodeError::DecodeError() = default;
DecodeError::DecodeError(const DecodeError&) = default;
DecodeError::DecodeError(DecodeError&&) noexcept = default;
DecodeError& DecodeError::operator=(const DecodeError&) = default;
DecodeError& DecodeError::operator=(DecodeError&&) noexcept = default;
DecodeError::~DecodeError() = default;

DecodeError DecodeError::end_of_input(std::optional<std::size_t> position) {
  DecodeError e;
  e.kind_ = ErrorKind::EndOfInput;
  e.position_ = position;
  return e;
}

DecodeError DecodeError::invalid_char(std::uint32_t code_point,
                                      std::optional<std::size_t> position) {
  DecodeError e;
  e.kind_ = ErrorKind::InvalidChar;
  e.position_ = position;
  e.number_ = code_point;
  return e;
}

DecodeError DecodeError::invalid_utf8(std::optional<std::size_t> position) {
  DecodeError e;
  e.kind_ = ErrorKind::InvalidUtf8;
  e.position_ = position;
  return e;
}

DecodeError DecodeError::out_of_range(std::optional<std::size_t> position, std::string message) {
  DecodeError e;
  e.kind_ = ErrorKind::OutOfRange;
  e.position_ = position;
  e.message_ = std::move(message);
  return e;
}

DecodeError DecodeError::type_mismatch(Type found, std::optional<std::size_t> position,
                                       std::string message) {
  DecodeError e;
  e.kind_ = ErrorKind::TypeMismatch;
  e.found_ = found;
  e.position_ = position;
  e.message_ = std::move(message);
  return e;
}

DecodeError DecodeError::tag_mismatch(std::uint64_t tag, std::optional<std::size_t> position) {
  DecodeError e;
  e.kind_ = ErrorKind::TagMismatch;
  e.number_ = tag;
  e.position_ = position;
  return e;
}

DecodeError DecodeError::unknown_variant(Int variant, std::optional<std::size_t> position) {
  DecodeError e;
  e.kind_ = ErrorKind::UnknownVariant;
  e.variant_ = variant;
  e.position_ = position;
  return e;
}

DecodeError DecodeError::missing_value(std::uint64_t field_index,
                                       std::optional<std::size_t> position, std::string message) {
  DecodeError e;
  e.kind_ = ErrorKind::MissingValue;
  e.number_ = field_index;
  e.position_ = position;
  e.message_ = std::move(message);
  return e;
}

DecodeError DecodeError::message(std::string text, std::optional<std::size_t> position) {
  DecodeError e;
  e.kind_ = ErrorKind::Message;
  e.message_ = std::move(text);
  e.position_ = position;
  return e;
}

DecodeError DecodeError::other(Error source, std::optional<std::size_t> position) {
  DecodeError e;
  e.kind_ = ErrorKind::Other;
  // Shared, so copies of the error refer to one source instead of duplicating it.
  e.source_ = std::make_shared<const Error>(std::move(source));
  e.position_ = position;
  return e;
}

// For most kinds the text becomes a detail added after the position, but for ErrorKind::Message it
// is the whole wording, so there this replaces what the error said.
DecodeError DecodeError::with_message(std::string text) const& {
  DecodeError e = *this;
  e.message_ = std::move(text);
  return e;
}

// Builds kind, position and detail in that order, for example "unexpected type text at position 7:
// expected u32".
std::string DecodeError::to_string() const {
  std::string out;
  switch (kind_) {
    case ErrorKind::EndOfInput: out = "end of input bytes"; break;
    case ErrorKind::InvalidChar: out = fmt::format("invalid char: {:#x}", number_); break;
    case ErrorKind::InvalidUtf8: out = "invalid utf-8"; break;
    case ErrorKind::OutOfRange: out = "integer out of range"; break;
    case ErrorKind::TypeMismatch: out = fmt::format("unexpected type {}", type_name(found_)); break;
    case ErrorKind::TagMismatch: out = fmt::format("unexpected tag {}", number_); break;
    case ErrorKind::UnknownVariant: out = fmt::format("unknown variant {}", variant_.to_string()); break;
    case ErrorKind::MissingValue: out = fmt::format("missing value {}", number_); break;
    case ErrorKind::Message: out = message_; break;
    case ErrorKind::Other:
      out = source_ ? source_->chain() : std::string("decode error");
      break;
  }
  // A message error prints its text alone; its position is kept in the object but doesn't show up
  // here.
  if (kind_ == ErrorKind::Message) return out;
  if (position_) out += fmt::format(" at position {}", *position_);
  if (!message_.empty()) {
    out += ": ";
    out += message_;
  }
  return out;
}

// Only the rendered text survives: code that has to branch on the kind must do so before
// converting.
Error DecodeError::to_error() const { return Error(to_string()); }

// source_ is left out, so two errors of kind Other with the same position compare equal whatever
// caused them.
bool DecodeError::operator==(const DecodeError& o) const {
  return kind_ == o.kind_ && position_ == o.position_ && message_ == o.message_ &&
         found_ == o.found_ && variant_ == o.variant_ && number_ == o.number_;
}

// ---- Writer ----

Writer& Writer::head(std::uint8_t major, std::uint64_t value) {
  // Uses the shortest form that holds the value: up to 23 inside the first byte, otherwise 1, 2, 4
  // or 8 big-endian bytes announced by 24 to 27. Major type 2 with the value 500 becomes 59 01 f4,
  // since 2 << 5 | 25 is 0x59.
  auto& out = *out_;
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (value < 24) {
    out.push_back(static_cast<std::uint8_t>(m | value));
  } else if (value <= 0xff) {
    out.push_back(m | 24);
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xffff) {
    out.push_back(m | 25);
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(value >> s));
  } else if (value <= 0xffffffffULL) {
    out.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(value >> s));
  } else {
    out.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(value >> s));
  }
  return *this;
}

Writer& Writer::i64(std::int64_t value) { return integer(Int::from(value)); }

Writer& Writer::boolean(bool value) {
  // Major type 7 with the simple values 21 and 20: 0xe0 | 21 is 0xf5.
  out_->push_back(value ? 0xf5 : 0xf4);
  return *this;
}

Writer& Writer::null() {
  out_->push_back(0xf6);
  return *this;
}

Writer& Writer::f32(float value) {
  // The bits are written as they are, without shortening to a half float, because Reader::f32
  // accepts no other width: 1.0 becomes fa 3f 80 00 00.
  const auto bits = std::bit_cast<std::uint32_t>(value);
  out_->push_back(0xfa);
  for (int s = 24; s >= 0; s -= 8) out_->push_back(static_cast<std::uint8_t>(bits >> s));
  return *this;
}

namespace {

// Room kept after a string that makes the buffer grow, for the items that
// follow it: a large payload near a message's end (a file chunk before its
// end flag) is then copied once, not a second time into a buffer doubled for
// a byte, which would also hold twice its size while the frame is queued.
constexpr std::size_t kRoomAfterString = 64;

template <class It>
void append_string_payload(std::vector<std::uint8_t>& out, It first, std::size_t n) {
  // Doubling wins for short strings and keeps the cost of repeated growth low; the exact size plus
  // room wins for long ones. With capacity 100 and size 90, a payload of 1000 reserves 1154 bytes
  // and leaves 64 of them free.
  if (out.capacity() - out.size() < n) out.reserve(std::max(out.capacity() * 2, out.size() + n + kRoomAfterString));
  out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

Writer& Writer::text(std::string_view value) {
  // The length counts bytes, not characters. The content isn't checked here while Reader::text
  // refuses invalid UTF-8, so the caller must pass valid text.
  head(3, value.size());
  append_string_payload(*out_, value.begin(), value.size());
  return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> value) {
  head(2, value.size());
  append_string_payload(*out_, value.begin(), value.size());
  return *this;
}

// ---- Reader ----

namespace {

// Classifies an item from its first byte alone: the top three bits are the major type, the low
// five the additional information. 0x9f is major 4 with 31, an indefinite array. Whether the
// argument bytes that follow are present is left to read_head.
Type type_of(std::uint8_t first) {
  const std::uint8_t major = first >> 5;
  const std::uint8_t info = first & 0x1f;
  // 28 to 30 are reserved in every major type; those of major 7 are caught in the second switch.
  // 31 means indefinite length and exists only for strings, arrays and maps, or as the break in
  // major 7.
  if (major != 7 && info >= 28 && info <= 30) return Type::Malformed;
  switch (major) {
    case 0: return info == 31 ? Type::Malformed : Type::UInt;
    case 1: return info == 31 ? Type::Malformed : Type::NegInt;
    case 2: return info == 31 ? Type::BytesIndef : Type::Bytes;
    case 3: return info == 31 ? Type::TextIndef : Type::Text;
    case 4: return info == 31 ? Type::ArrayIndef : Type::Array;
    case 5: return info == 31 ? Type::MapIndef : Type::Map;
    case 6: return info == 31 ? Type::Malformed : Type::Tag;
    default: break;
  }
  switch (info) {
    case 20:
    case 21: return Type::Bool;
    case 22: return Type::Null;
    case 23: return Type::Undefined;
    case 24: return Type::Simple;
    case 25: return Type::F16;
    case 26: return Type::F32;
    case 27: return Type::F64;
    case 28:
    case 29:
    case 30: return Type::Malformed;
    case 31: return Type::Break;
    default: return Type::Simple;
  }
}

}  // namespace

// Parses a head at any offset without moving the reader, so callers decide when to advance.
// Reported positions have base_ added. On success, `size` is the head's own length, never the
// payload's.
DecodeResult<Reader::Head> Reader::read_head(std::size_t at) const {
  if (at >= data_.size()) return std::unexpected(DecodeError::end_of_input(base_ + at));
  const std::uint8_t first = data_[at];
  Head h{static_cast<std::uint8_t>(first >> 5), static_cast<std::uint8_t>(first & 0x1f), 0, false, 1};
  if (type_of(first) == Type::Malformed)
    return std::unexpected(DecodeError::message("malformed item head", base_ + at));
  if (h.info < 24) {
    h.value = h.info;
  } else if (h.info <= 27) {
    // 24, 25, 26 and 27 stand for 1, 2, 4 and 8 argument bytes.
    const std::size_t n = std::size_t{1} << (h.info - 24);
    // `at` is below the size here, so the subtraction can't wrap; adding n to `at` instead would
    // need its own overflow check.
    if (data_.size() - at - 1 < n) return std::unexpected(DecodeError::end_of_input(base_ + at));
    std::uint64_t v = 0;
    // Big-endian. A longer form than needed is accepted: 18 05 reads as 5, just as 05 does.
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[at + 1 + i];
    h.value = v;
    h.size = 1 + n;
  } else {  // 31: indefinite length, or break for major type 7
    h.indefinite = true;
  }
  return h;
}

DecodeResult<Type> Reader::peek_type() const {
  if (at_end()) return std::unexpected(DecodeError::end_of_input(position()));
  return type_of(data_[pos_]);
}

// Running out of input takes precedence over a wrong type, so a truncated message isn't reported
// as a mismatch.
DecodeError Reader::mismatch_here(std::string_view expected) const {
  if (at_end()) return DecodeError::end_of_input(position());
  return DecodeError::type_mismatch(type_of(data_[pos_]), position(),
                                    fmt::format("expected {}", expected));
}

DecodeResult<std::uint64_t> Reader::unsigned_value(std::string_view expected) {
  if (at_end()) return std::unexpected(DecodeError::end_of_input(position()));
  if (type_of(data_[pos_]) != Type::UInt) return std::unexpected(mismatch_here(expected));
  auto h = CORVANE_CBOR_TRY(read_head(pos_));
  pos_ += h.size;
  return h.value;
}

DecodeResult<std::int64_t> Reader::signed_value(std::string_view expected) {
  const auto start = pos_;
  auto v = CORVANE_CBOR_TRY(integer());
  // One bound serves both signs. The largest raw it lets through, 2^63 - 1, gives -2^63 when
  // negative, which is exactly the smallest int64, so the arithmetic below can't overflow.
  if (v.raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    pos_ = start;
    return std::unexpected(
        DecodeError::out_of_range(position(), fmt::format("expected {}", expected)));
  }
  if (!v.negative) return static_cast<std::int64_t>(v.raw);
  return -1 - static_cast<std::int64_t>(v.raw);
}

namespace {

// Compares in the wide type before casting, so nothing is cut off silently: u8() on 300 fails
// instead of returning 44. The reader goes back to `start` first, which makes the reported
// position that of the item's head and lets the caller read the item again in another way.
template <class T, class V, class R>
DecodeResult<T> narrow(V value, R& reader, std::size_t start, std::string_view expected) {
  if (value < static_cast<V>(std::numeric_limits<T>::min()) ||
      value > static_cast<V>(std::numeric_limits<T>::max())) {
    reader.seek(start);
    return std::unexpected(
        DecodeError::out_of_range(reader.position(), fmt::format("expected {}", expected)));
  }
  return static_cast<T>(value);
}

}  // namespace

DecodeResult<std::uint64_t> Reader::u64() { return unsigned_value("u64"); }

DecodeResult<std::uint32_t> Reader::u32() {
  const auto start = pos_;
  auto v = CORVANE_CBOR_TRY(unsigned_value("u32"));
  return narrow<std::uint32_t>(v, *this, start, "u32");
}

DecodeResult<std::uint16_t> Reader::u16() {
  const auto start = pos_;
  auto v = CORVANE_CBOR_TRY(unsigned_value("u16"));
  return narrow<std::uint16_t>(v, *this, start, "u16");
}

DecodeResult<std::uint8_t> Reader::u8() {
  const auto start = pos_;
  auto v = CORVANE_CBOR_TRY(unsigned_value("u8"));
  return narrow<std::uint8_t>(v, *this, start, "u8");
}

DecodeResult<std::int64_t> Reader::i64() {
  const auto start = pos_;
  auto v = signed_value("i64");
  if (!v) pos_ = start;
  return v;
}

DecodeResult<std::int32_t> Reader::i32() {
  const auto start = pos_;
  auto v = signed_value("i32");
  if (!v) {
    pos_ = start;
    return std::unexpected(v.error());
  }
  return narrow<std::int32_t>(*v, *this, start, "i32");
}

DecodeResult<std::int16_t> Reader::i16() {
  const auto start = pos_;
  auto v = signed_value("i16");
  if (!v) {
    pos_ = start;
    return std::unexpected(v.error());
  }
  return narrow<std::int16_t>(*v, *this, start, "i16");
}

DecodeResult<std::int8_t> Reader::i8() {
  const auto start = pos_;
  auto v = signed_value("i8");
  if (!v) {
    pos_ = start;
    return std::unexpected(v.error());
  }
  return narrow<std::int8_t>(*v, *this, start, "i8");
}

// Covers the whole CBOR integer range, -2^64 to 2^64 - 1, by keeping the sign apart from the raw
// value. The bytes 38 63 give raw 99 and negative, which is -100.
DecodeResult<Int> Reader::integer() {
  if (at_end()) return std::unexpected(DecodeError::end_of_input(position()));
  const Type t = type_of(data_[pos_]);
  if (t != Type::UInt && t != Type::NegInt) return std::unexpected(mismatch_here("integer"));
  auto h = CORVANE_CBOR_TRY(read_head(pos_));
  pos_ += h.size;
  return Int{h.value, t == Type::NegInt};
}

DecodeResult<bool> Reader::boolean() {
  if (at_end()) return std::unexpected(DecodeError::end_of_input(position()));
  const std::uint8_t b = data_[pos_];
  if (b != 0xf4 && b != 0xf5) return std::unexpected(mismatch_here("bool"));
  ++pos_;
  return b == 0xf5;
}

DecodeResult<void> Reader::null() {
  if (at_end()) return std::unexpected(DecodeError::end_of_input(position()));
  if (data_[pos_] != 0xf6) return std::unexpected(mismatch_here("null"));
  ++pos_;
  return {};
}

// The end of input is a plain false, not an error; the caller's next read reports it. 0xf7,
// undefined, counts only when asked for.
bool Reader::take_null(bool undefined_too) {
  if (at_end()) return false;
  const std::uint8_t b = data_[pos_];
  if (b == 0xf6 || (undefined_too && b == 0xf7)) {
    ++pos_;
    return true;
  }
  return false;
}

DecodeResult<float> Reader::f32() {
  if (at_end()) return std::unexpected(DecodeError::end_of_input(position()));
  // Half and double floats are a mismatch, not converted, even where the value would fit.
  if (data_[pos_] != 0xfa) return std::unexpected(mismatch_here("f32"));
  if (remaining() < 5) return std::unexpected(DecodeError::end_of_input(position()));
  std::uint32_t bits = 0;
  for (std::size_t i = 1; i <= 4; ++i) bits = (bits << 8) | data_[pos_ + i];
  pos_ += 5;
  return std::bit_cast<float>(bits);
}

// Takes definite-length text only; an indefinite string is a type mismatch. The returned view is
// valid only while the input buffer lives.
DecodeResult<std::string_view> Reader::text() {
  if (at_end()) return std::unexpected(DecodeError::end_of_input(position()));
  if (type_of(data_[pos_]) != Type::Text) return std::unexpected(mismatch_here("text"));
  auto h = CORVANE_CBOR_TRY(read_head(pos_));
  // The declared length is compared in 64 bits against what is left after the head, before any
  // cast or addition, so a huge length can't wrap round and pass.
  if (h.value > remaining() - h.size) return std::unexpected(DecodeError::end_of_input(position()));
  const auto body = data_.subspan(pos_ + h.size, static_cast<std::size_t>(h.value));
  // Points at the bad sequence itself: for text at position 10 with a one-byte head and a fault at
  // payload offset 2, the error says 13.
  if (auto bad = find_invalid_utf8(body))
    return std::unexpected(DecodeError::invalid_utf8(position() + h.size + *bad));
  pos_ += h.size + body.size();
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

DecodeResult<std::span<const std::uint8_t>> Reader::bytes() {
  if (at_end()) return std::unexpected(DecodeError::end_of_input(position()));
  if (type_of(data_[pos_]) != Type::Bytes) return std::unexpected(mismatch_here("bytes"));
  auto h = CORVANE_CBOR_TRY(read_head(pos_));
  if (h.value > remaining() - h.size) return std::unexpected(DecodeError::end_of_input(position()));
  const auto body = data_.subspan(pos_ + h.size, static_cast<std::size_t>(h.value));
  pos_ += h.size + body.size();
  return body;
}

// Consumes the head only; the caller reads the items. An empty optional means indefinite length,
// to be read until take_break() returns true. For a map the count is in pairs, so a2 gives 2 and
// four items follow. The count is as declared and isn't compared with the bytes left, so don't
// size memory from it.
DecodeResult<std::optional<std::uint64_t>> Reader::container(std::uint8_t major) {
  if (at_end()) return std::unexpected(DecodeError::end_of_input(position()));
  if ((data_[pos_] >> 5) != major || type_of(data_[pos_]) == Type::Malformed)
    return std::unexpected(mismatch_here(major == 4 ? "array" : "map"));
  auto h = CORVANE_CBOR_TRY(read_head(pos_));
  pos_ += h.size;
  if (h.indefinite) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{h.value};
}

DecodeResult<std::optional<std::uint64_t>> Reader::array() { return container(4); }
DecodeResult<std::optional<std::uint64_t>> Reader::map() { return container(5); }

// Meant for the loop over an indefinite container, where either an item or a break must follow.
// That is why the end of input is an error here, unlike in take_null().
DecodeResult<bool> Reader::take_break() {
  if (at_end()) return std::unexpected(DecodeError::end_of_input(position()));
  if (data_[pos_] == 0xff) {
    ++pos_;
    return true;
  }
  return false;
}

// Steps over one complete item with everything nested in it. The scan runs on a local offset and
// pos_ is set only after success. Structure and lengths are checked, but text isn't tested for
// valid UTF-8.
DecodeResult<void> Reader::skip() {
  // Definite containers only add to the count of items still to skip at the
  // current level, so a chain of nested definite arrays needs no stack at all;
  // indefinite containers (and indefinite strings, whose chunks must be
  // definite strings of the same major type) push a level that ends at a break.
  struct Level {
    std::uint64_t pending;  // items left (definite levels)
    bool indefinite;
    std::uint8_t chunk_major;  // 2 or 3 inside an indefinite string, else 0
  };
  const std::size_t start = pos_;
  auto fail = [&](DecodeError e) -> DecodeResult<void> {
    pos_ = start;
    return std::unexpected(std::move(e));
  };
  // Most items nest a few levels: those stay on the stack; deeper
  // indefinite nesting (capped) spills to the heap.
  boost::container::small_vector<Level, 8> stack;
  // The bottom level holds the one item to skip; the loop ends when it is used up and popped.
  stack.push_back({1, false, 0});
  std::size_t at = pos_;
  while (true) {
    Level& top = stack.back();
    if (!top.indefinite && top.pending == 0) {
      stack.pop_back();
      if (stack.empty()) break;
      continue;
    }
    if (at >= data_.size()) return fail(DecodeError::end_of_input(base_ + at));
    // A break is looked for only in an indefinite level. In a definite one 0xff goes on as an
    // ordinary head and is refused in the default case.
    if (top.indefinite && data_[at] == 0xff) {
      ++at;
      stack.pop_back();
      continue;
    }
    auto h = read_head(at);
    if (!h) return fail(h.error());
    const std::size_t item_at = at;
    at += h->size;
    // Counted off before its children are added. For 82 81 01 02 the count goes 1, 0, then 2 for
    // the outer array; 1, then 2 for the inner one; then 1 and 0.
    if (!top.indefinite) --top.pending;
    if (top.chunk_major != 0 && (h->major != top.chunk_major || h->indefinite))
      return fail(DecodeError::message("invalid chunk in an indefinite string", base_ + item_at));
    const std::size_t left = data_.size() - at;
    switch (h->major) {
      case 0:
      case 1:
        break;
      case 2:
      case 3:
        if (h->indefinite) {
          // The bottom level is in size() too, so `>` leaves room for kMaxIndefiniteDepth levels
          // above it. Definite levels opened inside indefinite ones count as well.
          if (stack.size() > kMaxIndefiniteDepth)
            return fail(DecodeError::message("items nest too deeply", base_ + item_at));
          stack.push_back({0, true, h->major});
        } else {
          if (h->value > left) return fail(DecodeError::end_of_input(base_ + item_at));
          at += static_cast<std::size_t>(h->value);
        }
        break;
      case 4:
      case 5: {
        if (h->indefinite) {
          if (stack.size() > kMaxIndefiniteDepth)
            return fail(DecodeError::message("items nest too deeply", base_ + item_at));
          stack.push_back({0, true, 0});
          break;
        }
        // Every item takes at least one byte: a longer declared length can't
        // be satisfied, and checking it here keeps the counts from overflowing.
        if (h->value > left) return fail(DecodeError::end_of_input(base_ + item_at));
        // A map's count is in pairs, so its items are twice that and are compared with the bytes
        // left once more.
        const std::uint64_t items = h->major == 5 ? h->value * 2 : h->value;
        if (items > left) return fail(DecodeError::end_of_input(base_ + item_at));
        Level& cur = stack.back();
        if (!cur.indefinite) {
          // An indefinite level keeps no count, so items inside it need a counted level on top.
          // When that one is used up it is popped and the break is looked for again. An empty
          // container needs no level.
          cur.pending += items;
        } else if (items > 0) {
          stack.push_back({items, false, 0});
        }
        break;
      }
      case 6: {
        Level& cur = stack.back();
        if (!cur.indefinite) {
          cur.pending += 1;
        } else {
          // The counted level makes the tag's content mandatory: a break straight after a tag is
          // refused rather than closing the container around it.
          stack.push_back({1, false, 0});
        }
        break;
      }
      default:  // major type 7: the head holds the whole item
        if (h->indefinite)  // a break where no indefinite item is open
          return fail(DecodeError::type_mismatch(Type::Break, base_ + item_at, "unexpected break"));
        break;
    }
  }
  pos_ = at;
  return {};
}

// ---- helpers ----

std::optional<std::size_t> cbor_enum_header_end(std::span<const std::uint8_t> bytes) {
  // Works for definite and indefinite arrays and doesn't look at the elements: a head of 82 ends
  // at 1, one of 98 02 at 2.
  Reader r(bytes);
  auto a = r.array();
  if (!a) return std::nullopt;
  return r.offset();
}

std::optional<Int> cbor_peek_variant_index(std::span<const std::uint8_t> bytes) {
  // A reader of its own, so looking ahead moves nobody else's position. Any failure, be it no
  // array, no integer or too few bytes, gives an empty result; 82 03 followed by more gives 3.
  Reader r(bytes);
  if (!r.array()) return std::nullopt;
  auto n = r.integer();
  if (!n) return std::nullopt;
  return *n;
}

DecodeError forbid_unknown_variant(DecodeError error) {
  // Changes the kind, so a caller that skips items on UnknownVariant no longer recognises this
  // error and has to fail. The old text already names the position, and a message error doesn't
  // print it again.
  if (error.kind() != ErrorKind::UnknownVariant) return error;
  return DecodeError::message(
      error.to_string() +
          ": an unknown variant where the protocol doesn't allow skipping (see corvane_proto::cbor)",
      error.position());
}

DecodeError cbor_error_with_context(const DecodeError& error, std::string text) {
  return error.with_message(std::move(text));
}

void log_skipped_item(Int variant) {
  static const auto logger = log::get("corvane_proto::cbor");
  logger->debug("skipping an item from a newer version variant={}", variant.to_string());
}

// Returns the offset of the first bad sequence's lead byte, not of the byte inside it that broke
// the rule, or nothing when all is valid. Empty input is valid.
std::optional<std::size_t> find_invalid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      // `min` is the smallest code point that needs this length, kept for the overlong test below.
      // `cp` starts with the lead byte's payload bits: e2 82 ac builds 0x2, 0x82 and then 0x20ac.
      len = 2, min = 0x80, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, min = 0x800, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      // A continuation byte with no lead, or a byte from 0xf8 up.
      return i;
    }
    if (n - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects overlong forms, values beyond Unicode and surrogates. c0 80 decodes to 0, which is
    // below its minimum of 0x80, so it doesn't pass as a second spelling of NUL.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace corvane::proto::cbor
