/*
 * Parses JSON text by recursive descent, either into a tree or only checking it and handing out
 * the outermost pieces as slices of the text. parse_json and scan_json each start a fresh Parser,
 * whose methods move one shared position forward, return false on failure and leave the message in
 * error_ for the entry method to return. Both modes run the same grammar code, so they accept the
 * same texts and report the same errors. Numbers stay as text in the tree; json_unsigned,
 * json_signed and json_float convert them later, checking the range the caller needs.
 */
#include "link/console/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/encoding.h"

namespace corvane::link::console {

// The parser has already checked the number's form, so looking for these characters is enough: -12
// is an integer, 1.0 and 1e0 are not.
bool JsonValue::is_integer() const {
  return kind == Kind::Number && number.find_first_of(".eE") == std::string_view::npos;
}

namespace {

// Good for one text only, as nothing puts pos_ back to the start. It copies neither the text nor
// the numbers, which remain views into it.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The document checked without building it; members or items of the
  // outermost value go to the visitors.
  Result<JsonValue::Kind> scan(const JsonMemberVisit& member, const JsonItemVisit& item) {
    build_ = false;
    // Only the addresses are kept, which is enough because the visitors are used during this call
    // alone.
    member_ = &member;
    item_ = &item;
    JsonValue value;
    skip_space();
    // Depth counts the containers around a value, so the outermost value starts at 0 and an
    // outermost array or object parses its contents at depth 1.
    if (!parse_value(value, 0)) return fail(error_);
    skip_space();
    // Without this check a text such as "1 2" would pass as the value 1.
    if (pos_ != text_.size()) return fail_at("trailing characters");
    return value.kind;
  }

  Result<JsonValue> document() {
    JsonValue value;
    skip_space();
    if (!parse_value(value, 0)) return fail(error_);
    skip_space();
    if (pos_ != text_.size()) return fail_at("trailing characters");
    return value;
  }

 private:
  std::unexpected<Error> fail_at(std::string_view what) {
    set_error(what);
    return fail(error_);
  }
  void set_error(std::string_view what) {
    std::size_t line = 1;
    std::size_t column = 0;
    // The column counts bytes from 1 and includes the one at pos_: in `{"a":1 x` the x at index 7
    // gives column 8. At the end of the text it names the last byte, so `[1,` gives column 3. The
    // text is walked only when an error occurs, which spares the parser from tracking lines.
    const std::size_t end = pos_ < text_.size() ? pos_ + 1 : text_.size();
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error_ = Error(fmt::format("{} at line {} column {}", what, line, column));
  }
  bool error(std::string_view what) {
    set_error(what);
    return false;
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word such as "tru" simply compares
    // unequal. pos_ stays at the word's start for the message.
    if (text_.substr(pos_, word.size()) != word) return error("expected value");
    pos_ += word.size();
    return true;
  }

  // Expects white space to be skipped already and, on success, leaves pos_ right after the value.
  // The callers' slices depend on both.
  bool parse_value(JsonValue& out, std::size_t depth) {
    if (at_end()) return error("EOF while parsing a value");
    switch (text_[pos_]) {
      case 'n':
        out.kind = JsonValue::Kind::Null;
        return literal("null");
      case 't':
        out.kind = JsonValue::Kind::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = JsonValue::Kind::Bool;
        out.boolean = false;
        return literal("false");
      case '"':
        out.kind = JsonValue::Kind::String;
        return parse_string(out.text);
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      // Any other character lands here too; parse_number refuses one that can't start a number
      // with "expected value".
      default:
        out.kind = JsonValue::Kind::Number;
        return parse_number(out.number);
    }
  }

  bool parse_array(JsonValue& out, std::size_t depth) {
    // Checked on entry, before going deeper, which bounds the recursion and so the stack: level
    // 127 is accepted, level 128 refused.
    if (depth > kMaxJsonDepth) return error("recursion limit exceeded");
    out.kind = JsonValue::Kind::Array;
    ++pos_;
    skip_space();
    // The empty array is handled apart from the loop, so a `]` after a comma isn't taken as the
    // end: `[1,]` fails with "expected value".
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      if (build_) {
        out.items.emplace_back();
        // The reference into items stays good during the call, because parsing the child appends
        // only to the child's own vectors.
        if (!parse_value(out.items.back(), depth)) return false;
      } else {
        const std::size_t start = pos_;
        JsonValue scratch;
        if (!parse_value(scratch, depth)) return false;
        // Only items of the outermost array are reported; deeper ones are just checked. An item is
        // handed out as soon as it has been checked, so visitors may already have run when a later
        // part of the text turns out to be invalid.
        if (depth == 1 && *item_) (*item_)(text_.substr(start, pos_ - start));
      }
      skip_space();
      if (at_end()) return error("EOF while parsing a list");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return error("expected `,` or `]`");
    }
  }

  bool parse_object(JsonValue& out, std::size_t depth) {
    if (depth > kMaxJsonDepth) return error("recursion limit exceeded");
    out.kind = JsonValue::Kind::Object;
    ++pos_;
    skip_space();
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (text_[pos_] != '"') return error("key must be a string");
      JsonMember scratch;
      if (build_) out.members.emplace_back();
      // When building, the member is filled in place, and a repeated key simply adds another
      // member. When scanning, scratch is new in each round, so memory doesn't grow with the
      // number of members.
      JsonMember& member = build_ ? out.members.back() : scratch;
      if (!parse_string(member.key)) return false;
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (text_[pos_] != ':') return error("expected `:`");
      ++pos_;
      skip_space();
      const std::size_t start = pos_;
      if (!parse_value(member.value, depth)) return false;
      // The key is a view of scratch, which ends with this round, so a visitor that keeps it must
      // copy it. The value is a slice of the input and lasts as long as that text.
      if (!build_ && depth == 1 && *member_) (*member_)(member.key, text_.substr(start, pos_ - start));
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return error("expected `,` or `}`");
    }
  }

  // Sets no message, since the callers word the failure differently.
  bool digits() {
    const std::size_t start = pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool parse_number(std::string_view& out) {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (at_end()) return error("EOF while parsing a value");
    // A leading zero must stand alone before the fraction or exponent: 0 and 0.5 pass, 01 doesn't.
    if (text_[pos_] == '0') {
      ++pos_;
      if (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') return error("invalid number");
    } else if (!digits()) {
      // If nothing was consumed, this was no number at all, as with `x`; after a minus sign, as in
      // `-x`, it is a malformed one.
      return error(start == pos_ ? "expected value" : "invalid number");
    }
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return error("invalid number");
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return error("invalid number");
    }
    out = text_.substr(start, pos_ - start);
    return true;
  }

  bool hex4(char32_t& out) {
    // pos_ never passes the end of the text, so the subtraction can't wrap around.
    if (text_.size() - pos_ < 4) return error("EOF while parsing a string");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      // The most significant digit comes first: 00e9 goes through 0, 0 and 14 to 14 * 16 + 9 =
      // 233.
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<char32_t>(c - 'A' + 10);
      else return error("invalid escape");
    }
    return true;
  }

  // One UTF-8 sequence starting at pos_ (its first byte >= 0x80), copied.
  bool utf8_sequence(std::string& out) {
    const auto b0 = static_cast<unsigned char>(text_[pos_]);
    std::size_t n = 0;
    char32_t cp = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, and bytes
    // above F4 because they would exceed U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      cp = b0 & 0x07;
    } else {
      return error("invalid UTF-8");
    }
    if (text_.size() - pos_ < n) return error("invalid UTF-8");
    for (std::size_t i = 1; i < n; ++i) {
      const auto b = static_cast<unsigned char>(text_[pos_ + i]);
      if ((b & 0xC0) != 0x80) return error("invalid UTF-8");
      // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 130 and then 8364,
      // which is U+20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone can't rule out these cases: overlong forms such as E0 80 80, surrogates
    // encoded as three bytes, and four-byte values outside U+10000 to U+10FFFF.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return error("invalid UTF-8");
    }
    out.append(text_.substr(pos_, n));
    pos_ += n;
    return true;
  }

  // Starts on the opening quote and ends after the closing one. Text is appended to out, so
  // callers pass an empty string.
  bool parse_string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      // Copy the plain run in one piece.
      const std::size_t run = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) return error("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters, line breaks and tabs among them, must be written as escapes inside
      // a string.
      if (c < 0x20) return error("control character found while parsing a string");
      if (c >= 0x80) {
        if (!utf8_sequence(out)) return false;
        continue;
      }
      ++pos_;  // the backslash
      if (at_end()) return error("EOF while parsing a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is legal only as the second half of a pair, which the branch below
          // consumes, so one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in a string");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return error("unexpected end of a surrogate pair");
            pos_ += 2;
            char32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return error("invalid surrogate pair");
            // Each half carries ten bits: for D83D DE00, 0x3D shifted by ten is 0xF400, and with
            // 0x200 and 0x10000 added this gives U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so that the message's column names the character after the backslash.
          --pos_;
          return error("invalid escape");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Error error_;
  bool build_ = true;
  const JsonMemberVisit* member_ = nullptr;
  const JsonItemVisit* item_ = nullptr;
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text) { return Parser(text).document(); }

Result<JsonValue::Kind> scan_json(std::string_view text, const JsonMemberVisit& member, const JsonItemVisit& item) {
  return Parser(text).scan(member, item);
}

JsonValue shallow_json(std::string_view value) {
  const std::size_t at = value.find_first_not_of(" \t\r\n");
  // The first character settles the kind, so a large container costs nothing here; its contents
  // are neither parsed nor checked.
  if (at != std::string_view::npos && (value[at] == '[' || value[at] == '{')) {
    JsonValue v;
    v.kind = value[at] == '[' ? JsonValue::Kind::Array : JsonValue::Kind::Object;
    return v;
  }
  auto parsed = parse_json(value);
  // Text that fails to parse comes back as Null, just like a real null, so the caller should pass
  // text that scan_json has already checked.
  return parsed ? std::move(*parsed) : JsonValue{};
}

std::string_view json_kind_name(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "a boolean";
    case JsonValue::Kind::Number: return value.is_integer() ? "an integer" : "a number with a fraction";
    case JsonValue::Kind::String: return "a string";
    case JsonValue::Kind::Array: return "an array";
    case JsonValue::Kind::Object: return "an object";
  }
  return "a value";
}

std::optional<std::uint64_t> json_unsigned(const JsonValue& value, std::uint64_t max) {
  // Any minus sign is refused, even in -0.
  if (!value.is_integer() || value.number.empty() || value.number.front() == '-') return std::nullopt;
  std::uint64_t n = 0;
  const char* end = value.number.data() + value.number.size();
  const auto [ptr, ec] = std::from_chars(value.number.data(), end, n);
  // Two limits apply: 18446744073709551616 overflows 64 bits and is caught by ec, while 256 with a
  // max of 255 parses and is caught by the comparison.
  if (ec != std::errc() || ptr != end || n > max) return std::nullopt;
  return n;
}

std::optional<std::int64_t> json_signed(const JsonValue& value, std::int64_t min, std::int64_t max) {
  if (!value.is_integer()) return std::nullopt;
  std::int64_t n = 0;
  const char* end = value.number.data() + value.number.size();
  // from_chars reads the minus sign itself, and reports an error for an empty text or a value
  // outside 64 bits.
  const auto [ptr, ec] = std::from_chars(value.number.data(), end, n);
  if (ec != std::errc() || ptr != end || n < min || n > max) return std::nullopt;
  return n;
}

std::optional<float> json_float(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Number) return std::nullopt;
  double d = 0;
  const char* end = value.number.data() + value.number.size();
  const auto [ptr, ec] = std::from_chars(value.number.data(), end, d);
  if (ptr != end) return std::nullopt;
  // from_chars reports overflow and underflow alike and leaves d unchanged, so the text has to
  // tell them apart: 1e-400 gives 0, -1e-400 gives -0, and 1e400 gives none.
  if (ec == std::errc::result_out_of_range) {
    // Too small to tell from zero reads as zero; too large is refused.
    const bool tiny = value.number.find("e-") != std::string_view::npos ||
                      value.number.find("E-") != std::string_view::npos ||
                      value.number.starts_with("0.") || value.number.starts_with("-0.");
    if (!tiny) return std::nullopt;
    return value.number.front() == '-' ? -0.0F : 0.0F;
  }
  if (ec != std::errc()) return std::nullopt;
  // A value can fit a double and still be too large for a float: 1e39 is refused here, before the
  // cast.
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
  return static_cast<float>(d);
}

}  // namespace corvane::link::console
