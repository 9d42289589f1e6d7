/*
 * Edits TOML as text, so that comments, spacing and the notation of untouched values survive.
 * parse() first has the whole text checked, by check_nesting and then by toml++, and then split()
 * cuts it into entries and sections that keep their source text. The editing methods change, add
 * or drop these pieces, and render() joins them again in a fixed order: top-level entries,
 * sections, then whatever follows the last one. A value is held as TOML source, not as a parsed
 * object, so new values are rendered by TomlValue before they go in. render_checked() parses the
 * result once more, because the edits themselves don't prove that the pieces still fit together.
 */
#include "src/config/toml_edit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "base/encoding.h"

namespace corvane::config {
namespace {

// Compares ASCII ranges directly, so the result doesn't depend on the locale. The scanner,
// toml_key and check_nesting share it and so agree on where a bare key ends.
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Length of a valid UTF-8 sequence at `s[i]`, 0 when it isn't one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b < 0x80) return 1;
  if ((b & 0xe0) == 0xc0) {
    len = 2;
    cp = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    len = 3;
    cp = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before its missing bytes would be
  // read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // Refuses forms that decode but aren't valid: overlong ones (C0 80 gives 0 from two bytes, below
  // 0x80), values above 0x10ffff, and surrogates (ED A0 80 gives 0xD800).
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return len;
}

// Splits validated TOML text into its pieces. The text has already passed
// toml++, so a surprise here is a fault of this scanner and ends with an error.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool at_end() const { return i_ >= s_.size(); }
  std::size_t pos() const { return i_; }
  // Returns a null character past the end, so callers can look ahead one or two characters without
  // checking the length first.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  void skip_blanks() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // A carriage return counts only together with the line feed behind it; on its own it isn't a
  // line end.
  bool at_line_end() const {
    return at_end() || s_[i_] == '\n' || (s_[i_] == '\r' && peek(1) == '\n');
  }
  // Moves past the end of the current line (its line feed included).
  void advance(std::size_t n) { i_ = std::min(i_ + n, s_.size()); }
  // On a last line without a line feed this stops at the end of the text.
  void to_next_line() {
    while (!at_end() && s_[i_] != '\n') ++i_;
    if (!at_end()) ++i_;
  }

  // Reads a dotted key into its decoded parts. Blanks behind the last part are skipped as well, so
  // the position ends at the '=' or the ']', and the key text that split() cuts out includes those
  // blanks.
  Result<std::vector<std::string>> key_path() {
    std::vector<std::string> parts;
    for (;;) {
      skip_blanks();
      auto part = simple_key();
      if (!part) return fail(part.error());
      parts.push_back(std::move(*part));
      skip_blanks();
      if (peek() != '.') return parts;
      ++i_;
    }
  }

  // Moves past one value (a string, an array, an inline table or a scalar).
  Result<void> value() {
    const char c = peek();
    if (c == '"' || c == '\'') return string();
    if (c == '[' || c == '{') return bracketed();
    // A scalar: up to a comment or the line end (a date-time may hold a space).
    std::size_t end = i_;
    while (end < s_.size() && s_[end] != '#' && s_[end] != '\n' && s_[end] != '\r') ++end;
    while (end > i_ && (s_[end - 1] == ' ' || s_[end - 1] == '\t')) --end;
    // Nothing before the comment or line end, as in `key =`, means there is no value.
    if (end == i_) return unexpected();
    i_ = end;
    return {};
  }

  // Counts the line feeds before the position, so the first line is 1.
  Result<void> unexpected() const {
    std::size_t line = 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + i_, '\n'));
    return fail("can't edit the document: unexpected text at line {}", line);
  }

 private:
  Result<std::string> simple_key() {
    std::string out;
    const char c = peek();
    if (c == '"') {
      ++i_;
      while (!at_end() && s_[i_] != '"') {
        if (s_[i_] == '\\') {
          auto e = escape(out);
          if (!e) return fail(e.error());
        } else {
          out += s_[i_++];
        }
      }
      if (at_end()) return fail(unexpected().error());
      ++i_;
      return out;
    }
    if (c == '\'') {
      ++i_;
      while (!at_end() && s_[i_] != '\'') out += s_[i_++];
      if (at_end()) return fail(unexpected().error());
      ++i_;
      return out;
    }
    while (!at_end() && is_bare_key_char(s_[i_])) out += s_[i_++];
    if (out.empty()) return fail(unexpected().error());
    return out;
  }

  // At a backslash inside a basic string: appends the escaped character.
  Result<void> escape(std::string& out) {
    ++i_;
    const char e = peek();
    ++i_;
    switch (e) {
      case 'b': out += '\b'; return {};
      case 't': out += '\t'; return {};
      case 'n': out += '\n'; return {};
      case 'f': out += '\f'; return {};
      case 'r': out += '\r'; return {};
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case 'u':
      case 'U': {
        const std::size_t n = e == 'u' ? 4 : 8;
        if (i_ + n > s_.size()) return unexpected();
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < n; ++k) {
          const char h = s_[i_ + k];
          const int v = (h >= '0' && h <= '9')   ? h - '0'
                        : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                        : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                 : -1;
          if (v < 0) return unexpected();
          cp = cp * 16 + static_cast<std::uint32_t>(v);
        }
        i_ += n;
        append_utf8(out, cp);
        return {};
      }
      default: return unexpected();
    }
  }

  // Moves from the opening quote to just behind the closing one. An empty string `""` isn't
  // mistaken for a multi-line one, because that takes a third quote.
  Result<void> string() {
    const char q = peek();
    const bool multi = peek(1) == q && peek(2) == q;
    if (multi) {
      i_ += 3;
      for (;;) {
        if (at_end()) return unexpected();
        // Only double-quoted strings have escapes. Skipping the backslash together with the next
        // character keeps an escaped quote from ending the string; in single quotes a backslash is
        // ordinary text.
        if (q == '"' && s_[i_] == '\\') {
          i_ += 2;
          continue;
        }
        if (s_[i_] == q && peek(1) == q && peek(2) == q) {
          i_ += 3;
          // Up to two more quotes belong to the content before the delimiter.
          for (int k = 0; k < 2 && peek() == q; ++k) ++i_;
          return {};
        }
        ++i_;
      }
    }
    ++i_;
    for (;;) {
      // A single-line string can't cross a line feed, so an unclosed one stops here and doesn't
      // swallow the following lines.
      if (at_end() || s_[i_] == '\n') return unexpected();
      if (q == '"' && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_] == q) {
        ++i_;
        return {};
      }
      ++i_;
    }
  }

  // Counts both kinds of brackets in one depth and returns just behind the one that brings it back
  // to zero. It doesn't check that the kinds match, as toml++ has done that by then.
  Result<void> bracketed() {
    int depth = 0;
    for (;;) {
      if (at_end()) return unexpected();
      const char c = s_[i_];
      // Strings are passed as a whole, so the bracket inside `[1, "]"]` doesn't count.
      if (c == '"' || c == '\'') {
        if (auto r = string(); !r) return r;
        continue;
      }
      // An array may span lines and hold comments, and a bracket in a comment mustn't change the
      // depth.
      if (c == '#') {
        while (!at_end() && s_[i_] != '\n') ++i_;
        continue;
      }
      ++i_;
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') {
        if (--depth == 0) return {};
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Removes the line feeds (and carriage returns) at the start of `s`.
std::string strip_leading_newlines(std::string_view s) {
  std::size_t k = 0;
  while (k < s.size() && (s[k] == '\n' || s[k] == '\r')) ++k;
  return std::string(s.substr(k));
}

// The text up to and including the line end before the first blank line, and
// the rest; none when there is no blank line. Line ends are "\n" or "\r\n".
std::optional<std::pair<std::string, std::string>> split_at_blank_line(std::string_view s) {
  for (std::size_t at = s.find('\n'); at != std::string_view::npos; at = s.find('\n', at + 1)) {
    const std::string_view next = s.substr(at + 1);
    if (next.starts_with("\n") || next.starts_with("\r\n")) {
      return std::pair{std::string(s.substr(0, at + 1)), std::string(next)};
    }
  }
  return std::nullopt;
}

// Tells a real opening paragraph from mere spacing; true for empty text too.
bool only_whitespace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::string render_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // A whole number may print without a point, and TOML would then read 5 as an integer. The added
  // ".0" keeps it a float; a text with an exponent is one already.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// For the toml++ date and time types, whose stream output is TOML notation.
template <class T>
std::string stream_text(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

// ---------------------------------------------------------------------------
// Values

std::string toml_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{:04X}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(s, i);
    if (len == 0) {
      // Goes on by a single byte, so a valid character right behind a broken one isn't lost. The
      // cut-off sequence E2 82 gives two replacement characters.
      out += "\\uFFFD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

// An empty key needs quotes, and so does one like `a.b`, which would otherwise be read as two
// parts.
std::string toml_key(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
  return toml_quote(key);
}

TomlValue TomlValue::string(std::string_view utf8) { return TomlValue(toml_quote(utf8)); }
TomlValue TomlValue::integer(std::int64_t v) { return TomlValue(std::to_string(v)); }
TomlValue TomlValue::boolean(bool v) { return TomlValue(v ? "true" : "false"); }

// Gives whole seconds in UTC. Rounding down, not towards zero, keeps times before 1970 right: -1
// becomes 1969-12-31T23:59:59Z.
std::optional<TomlValue> TomlValue::utc_datetime_ms(std::int64_t unix_ms) {
  using namespace std::chrono;
  const sys_seconds t{floor<seconds>(milliseconds(unix_ms))};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  // TOML writes a year with exactly four digits, hence the range test on the computed year.
  if (y < 1 || y > 9999) return std::nullopt;
  const hh_mm_ss hms{t - day};
  return TomlValue(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, static_cast<unsigned>(ymd.month()),
                               static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                               hms.seconds().count()));
}

TomlValue TomlValue::array(const std::vector<TomlValue>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "" : ", ";
    out += items[i].text();
  }
  out += "]";
  return TomlValue(std::move(out));
}

// Writes the entries in the given order on one line, with keys quoted where needed. Duplicate keys
// aren't filtered out; they would make the document invalid.
TomlValue TomlValue::inline_table(const std::vector<std::pair<std::string, TomlValue>>& entries) {
  if (entries.empty()) return TomlValue("{}");
  std::string out = "{ ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += i == 0 ? "" : ", ";
    out += toml_key(entries[i].first) + " = " + entries[i].second.text();
  }
  out += " }";
  return TomlValue(std::move(out));
}

// Writes a parsed node anew, so its original notation and inner comments are gone: 0xFF comes out
// as 255, and tables come out in the key order of toml++, not of the file. It calls itself for
// nested values, one of the walks that the depth limit in check_nesting keeps short.
TomlValue TomlValue::from_node(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return string(*node.value<std::string_view>());
    case toml::node_type::integer: return integer(*node.value<std::int64_t>());
    case toml::node_type::floating_point: return TomlValue(render_float(*node.value<double>()));
    case toml::node_type::boolean: return boolean(*node.value<bool>());
    case toml::node_type::date: return TomlValue(stream_text(*node.value<toml::date>()));
    case toml::node_type::time: return TomlValue(stream_text(*node.value<toml::time>()));
    case toml::node_type::date_time: return TomlValue(stream_text(*node.value<toml::date_time>()));
    case toml::node_type::array: {
      std::vector<TomlValue> items;
      for (const auto& item : *node.as_array()) items.push_back(from_node(item));
      return array(items);
    }
    case toml::node_type::table: {
      std::vector<std::pair<std::string, TomlValue>> entries;
      for (const auto& [k, v] : *node.as_table()) entries.emplace_back(std::string(k.str()), from_node(v));
      return inline_table(entries);
    }
    default: return TomlValue("\"\"");
  }
}

// Accepts a date-time or a plain date, which means midnight; a time alone or another type gives
// none. Without an offset the time is taken as UTC, and fractions of a second are dropped.
std::optional<std::int64_t> toml_datetime_to_unix_ms(const toml::node& node) {
  using namespace std::chrono;
  toml::date d;
  toml::time t{};
  std::int64_t offset_minutes = 0;
  if (auto v = node.value<toml::date_time>()) {
    d = v->date;
    t = v->time;
    if (v->offset) offset_minutes = v->offset->minutes;
  } else if (auto dv = node.value<toml::date>()) {
    d = *dv;
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to get UTC: 1970-01-01T08:00:00+08:00 is 8 * 3600 - 480 * 60 = 0.
  const sys_days civil{year{d.year} / month{d.month} / std::chrono::day{d.day}};
  const std::int64_t secs = duration_cast<seconds>(civil.time_since_epoch()).count() + t.hour * 3600 +
                            t.minute * 60 + t.second - offset_minutes * 60;
  return secs * 1000;
}

namespace {

// Refuses text nested deeper than kMaxTomlDepth before toml++ sees it: toml++
// recurses once per level of tables (a dotted key of 50,000 parts, 100 KB,
// overflows the stack), and so do the editor's own walks over values. The
// depth of a key is the parts of its table's header plus its own parts, and
// every inline table or array adds the depth of the key that holds it. The
// scan builds nothing and is loose about text that isn't TOML: toml++
// reports that; only the depth has to be counted right on the way.
Result<void> check_nesting(std::string_view s) {
  struct Open {
    char kind;          // '{' an inline table, '[' an array
    std::size_t depth;  // the depth of that value
  };
  std::vector<Open> open;
  std::size_t header_depth = 0;  // the table of the last header
  std::size_t value_depth = 0;   // the key before the last '='
  // True until the first character of a line that isn't a blank, because only there can a '[' open
  // a table header.
  bool line_start = true;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto too_deep = [&] {
    const auto line = 1 + static_cast<std::size_t>(std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(i), '\n'));
    return fail("keys or values nested more than {} levels deep at line {}", kMaxTomlDepth, line);
  };
  auto skip_blanks = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  // Moves past one simple key, a string or a run of bare-key characters
  // (numbers and dates included); false when none starts here.
  auto token = [&]() -> bool {
    if (i >= n) return false;
    const char q = s[i];
    if (q == '"' || q == '\'') {
      const bool multi = i + 2 < n && s[i + 1] == q && s[i + 2] == q;
      i += multi ? 3 : 1;
      while (i < n) {
        if (q == '"' && s[i] == '\\') {
          i += 2;
          continue;
        }
        // An unclosed string ends the token at the line feed. That is enough for counting; the
        // error itself is left to toml++.
        if (!multi && s[i] == '\n') return true;
        if (s[i] == q && (!multi || (i + 2 < n && s[i + 1] == q && s[i + 2] == q))) {
          i += multi ? 3 : 1;
          return true;
        }
        ++i;
      }
      return true;
    }
    if (!is_bare_key_char(q)) return false;
    while (i < n && is_bare_key_char(s[i])) ++i;
    return true;
  };
  // The parts of a dotted key starting here.
  auto key_parts = [&] {
    std::size_t parts = 0;
    if (!token()) return parts;
    ++parts;
    for (;;) {
      const std::size_t mark = i;
      skip_blanks();
      if (i < n && s[i] == '.') {
        ++i;
        skip_blanks();
        if (token()) {
          ++parts;
          continue;
        }
      }
      // No further part follows, so the position goes back to just behind the last one and the
      // main loop sees the blanks or the dot itself.
      i = mark;
      return parts;
    }
  };
  while (i < n) {
    const char c = s[i];
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    // Inside an open bracket a '[' at the start of a line is an element of an array that spans
    // lines, not a header.
    const bool header = line_start && open.empty() && c == '[';
    line_start = false;
    if (header) {
      ++i;
      const bool array = i < n && s[i] == '[';
      if (array) ++i;
      skip_blanks();
      // A table of an array sits one level below the array.
      header_depth = key_parts() + (array ? 1 : 0);
      if (header_depth > kMaxTomlDepth) return too_deep();
      continue;  // the closing brackets count as unmatched below
    }
    if (c == '"' || c == '\'' || is_bare_key_char(c)) {
      // Values land here too: 1.5 looks like a key of two parts. Only parts followed by '=' count,
      // so it's passed over without an effect.
      const std::size_t parts = key_parts();
      skip_blanks();
      if (i < n && s[i] == '=') {
        // With `[a]` above, `b.c = { d = 1 }` puts the inline table at 1 + 2 = 3 and its key d at
        // 3 + 1 = 4.
        const std::size_t base = open.empty() ? header_depth : open.back().depth + (open.back().kind == '[' ? 1 : 0);
        value_depth = base + parts;
        if (value_depth > kMaxTomlDepth) return too_deep();
        ++i;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      // In an array: one below it; else the key before the '='.
      std::size_t depth = open.empty() || open.back().kind == '{' ? value_depth : open.back().depth + 1;
      // Every bracket must be at least one level below the one around it, even if no key stands
      // between them: `a = {{{` isn't TOML but still counts 1, 2, 3 and so reaches the limit.
      if (!open.empty()) depth = std::max(depth, open.back().depth + 1);
      if (depth > kMaxTomlDepth) return too_deep();
      open.push_back({c, depth});
      ++i;
      continue;
    }
    // Any closing bracket closes the innermost open one; a wrong kind is for toml++ to report.
    if ((c == ']' || c == '}') && !open.empty()) open.pop_back();
    ++i;
  }
  return {};
}

}  // namespace

// Turns both kinds of refusal, too deep and not TOML, into an error result with a position, so
// callers never see a toml++ exception for bad text. The depth check has to run first, because the
// parser is what it protects.
Result<toml::table> parse_toml(std::string_view text) {
  if (auto deep = check_nesting(text); !deep) return fail(deep.error());
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return fail("{} at line {}, column {}", e.description(), at.line, at.column);
  }
}

// ---------------------------------------------------------------------------
// Reading a document

Result<TomlDocument> TomlDocument::parse(std::string_view text) {
  if (auto checked = parse_toml(text); !checked) return fail(checked.error());
  return split(text);
}

// Cuts the text without losing a character: joining the pieces in order gives the input again.
// Blank lines and comments are collected in `pending` and become the leading text of the next key
// or header; what is left at the end becomes the document's trailing text.
Result<TomlDocument> TomlDocument::split(std::string_view text) {
  TomlDocument doc;
  Scanner sc(text);
  std::string pending;
  // The byte-order mark stays first whatever is added before the first key.
  if (text.starts_with(kBom)) {
    doc.bom_ = true;
    sc.advance(kBom.size());
  }
  // New lines end like the file's first line.
  if (const std::size_t lf = text.find('\n'); lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r') {
    doc.eol_ = "\r\n";
  }
  // The rest of a key's or header's line: blanks, an optional comment, the line end.
  auto rest_of_line = [&](std::string& out) -> Result<void> {
    const std::size_t from = sc.pos();
    sc.skip_blanks();
    if (!sc.at_line_end() && sc.peek() != '#') return sc.unexpected();
    sc.to_next_line();
    out = std::string(text.substr(from, sc.pos() - from));
    return {};
  };
  while (!sc.at_end()) {
    const std::size_t line_start = sc.pos();
    sc.skip_blanks();
    if (sc.at_line_end() || sc.peek() == '#') {
      sc.to_next_line();
      pending.append(text.substr(line_start, sc.pos() - line_start));
      continue;
    }
    if (sc.peek() == '[') {
      Section sec;
      sec.array = sc.peek(1) == '[';
      sc.advance(sec.array ? 2 : 1);
      auto path = sc.key_path();
      if (!path) return fail(path.error());
      sec.path = std::move(*path);
      for (int k = 0; k < (sec.array ? 2 : 1); ++k) {
        if (sc.peek() != ']') return fail(sc.unexpected().error());
        sc.advance(1);
      }
      std::string rest;
      if (auto r = rest_of_line(rest); !r) return fail(r.error());
      // Taken from the start of the line, so the header keeps its indentation, its spacing and a
      // comment behind it.
      sec.header = std::string(text.substr(line_start, sc.pos() - line_start));
      sec.leading = std::move(pending);
      pending.clear();
      doc.sections_.push_back(std::move(sec));
      continue;
    }
    Entry e;
    auto path = sc.key_path();
    if (!path) return fail(path.error());
    e.path = std::move(*path);
    // `a = 1 # x` becomes the key text "a ", the between text "= ", the value "1" and the trailing
    // text " # x" with the line end. An edit can then replace the value alone.
    e.key_text = std::string(text.substr(line_start, sc.pos() - line_start));
    const std::size_t between_start = sc.pos();
    sc.skip_blanks();
    if (sc.peek() != '=') return fail(sc.unexpected().error());
    sc.advance(1);
    sc.skip_blanks();
    e.between = std::string(text.substr(between_start, sc.pos() - between_start));
    const std::size_t value_start = sc.pos();
    if (auto v = sc.value(); !v) return fail(v.error());
    e.value = std::string(text.substr(value_start, sc.pos() - value_start));
    if (auto r = rest_of_line(e.trailing); !r) return fail(r.error());
    e.leading = std::move(pending);
    pending.clear();
    // TOML assigns a key to the last header above it, so only keys before the first header are
    // top-level ones.
    if (doc.sections_.empty()) {
      doc.root_.push_back(std::move(e));
    } else {
      doc.sections_.back().entries.push_back(std::move(e));
    }
  }
  doc.trailing_ = std::move(pending);
  return doc;
}

// An unchanged document gives back its original text. Top-level entries must come first: behind a
// header they would become keys of that table.
std::string TomlDocument::render() const {
  std::string out;
  // Every piece but the last must end its line, or two would share one.
  auto end_line = [&] {
    if (!out.empty() && out.back() != '\n') out += eol_;
  };
  auto put_entry = [&](const Entry& e) {
    end_line();
    out += e.leading;
    out += e.key_text;
    out += e.between;
    out += e.value;
    out += e.trailing;
  };
  for (const auto& e : root_) put_entry(e);
  for (const auto& sec : sections_) {
    end_line();
    out += sec.leading;
    out += sec.header;
    for (const auto& e : sec.entries) put_entry(e);
  }
  if (!trailing_.empty()) {
    end_line();
    out += trailing_;
  }
  // The mark goes in last, so that it's in front of whichever piece now comes first.
  if (bom_) out.insert(0, kBom);
  return out;
}

// Adapts text written with "\n" to the document's line ends. Line feeds that already have a
// carriage return stay as they are, so nothing is doubled.
std::string TomlDocument::lines(std::string_view text) const {
  if (eol_ == "\n") return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Edits can produce invalid TOML, for example when an added table is already defined elsewhere.
// Such a result comes back as an error instead of a text.
Result<std::string> TomlDocument::render_checked() const {
  std::string text = render();
  if (auto checked = parse_toml(text); !checked) {
    return fail(checked.error().context("the edited configuration isn't valid TOML"));
  }
  return text;
}

// ---------------------------------------------------------------------------
// Top level

bool TomlDocument::has_root_value(std::string_view key) const {
  return std::any_of(root_.begin(), root_.end(), [&](const Entry& e) { return is_key(e.path, key); });
}

bool TomlDocument::has_table_header(std::string_view key) const {
  return std::any_of(sections_.begin(), sections_.end(),
                     [&](const Section& s) { return !s.array && is_key(s.path, key); });
}

bool TomlDocument::has_array_of_tables(std::string_view key) const {
  return std::any_of(sections_.begin(), sections_.end(),
                     [&](const Section& s) { return s.array && is_key(s.path, key); });
}

// Sets a top-level key. An existing one keeps its place, its spelling and the comment lines above
// it, and `comment` is ignored; a comment behind the old value on the same line goes.
void TomlDocument::root_insert(std::string_view key, const TomlValue& value, std::string_view comment) {
  for (auto& e : root_) {
    if (is_key(e.path, key)) {
      e.value = value.text();
      e.trailing = eol_;
      return;
    }
  }
  // A table of that name, with headers or dotted keys, is replaced by the value.
  const bool had_tables =
      std::any_of(sections_.begin(), sections_.end(),
                  [&](const Section& s) { return !s.path.empty() && s.path[0] == key; }) ||
      std::any_of(root_.begin(), root_.end(), [&](const Entry& e) { return !e.path.empty() && e.path[0] == key; });
  // Leaving them in would define the name twice, which TOML refuses.
  if (had_tables) root_remove(key);

  const std::string comment_lines = lines(comment);
  Entry e;
  e.key_text = toml_key(key);
  e.path = {std::string(key)};
  e.between = " = ";
  e.value = value.text();
  e.trailing = eol_;
  e.leading = eol_ + comment_lines;
  // Without top-level entries, the file's opening paragraph is part of the first header's leading
  // text. The new key is rendered above that header, so the paragraph has to move to the key to
  // stay on top.
  if (root_.empty()) {
    auto first_table = std::find_if(sections_.begin(), sections_.end(), [](const Section& s) { return !s.array; });
    if (first_table != sections_.end()) {
      // Keep the file's opening paragraph first, then the new key with its
      // comment, then a blank line and the table with its own comment.
      if (auto parts = split_at_blank_line(first_table->leading)) {
        e.leading = parts->first + eol_ + comment_lines;
        first_table->leading = eol_ + strip_leading_newlines(parts->second);
      } else {
        // With no blank line to divide it, all the text above the table moves up to the new key,
        // and the table keeps just a blank line.
        e.leading = first_table->leading + (first_table->leading.empty() ? "" : eol_) + comment_lines;
        first_table->leading = eol_;
      }
    }
  }
  root_.push_back(std::move(e));
}

void TomlDocument::root_remove(std::string_view key) {
  // Tables and arrays of tables of that name go with their lines.
  std::erase_if(sections_, [&](const Section& s) { return !s.path.empty() && s.path[0] == key; });
  remove_root_entries(key);
}

// Removes `key` itself and its dotted forms. If the first entry of the file goes, the paragraph
// above its own comment belongs to the file and is handed on to the next entry or, failing that,
// to the first plain table.
void TomlDocument::remove_root_entries(std::string_view key) {
  const auto it = std::find_if(root_.begin(), root_.end(),
                               [&](const Entry& e) { return !e.path.empty() && e.path[0] == key; });
  if (it == root_.end()) return;
  const bool was_first = it == root_.begin();
  // Copied before the erase below, which makes `it` invalid.
  const std::string removed_leading = it->leading;
  std::erase_if(root_, [&](const Entry& e) { return !e.path.empty() && e.path[0] == key; });
  if (!was_first) return;
  auto parts = split_at_blank_line(removed_leading);
  // Without a blank line the comment is the key's own and is removed with it.
  if (!parts || only_whitespace(parts->first)) return;
  const std::string& head = parts->first;
  if (!root_.empty()) {
    // A head of "# file\n" and a next entry led by "\n# next\n" give "# file\n\n# next\n".
    root_.front().leading = head + eol_ + strip_leading_newlines(root_.front().leading);
    return;
  }
  auto first_table = std::find_if(sections_.begin(), sections_.end(), [](const Section& s) { return !s.array; });
  if (first_table != sections_.end()) {
    first_table->leading = head + eol_ + strip_leading_newlines(first_table->leading);
  }
}

// Rewrites a table given as dotted keys or as an inline table into a [name] section at the end of
// the document. `node` is the parsed value of the same name and is used only for the inline form.
// Returns false and changes nothing if no top-level entry starts with the name.
bool TomlDocument::root_to_table(std::string_view name, const toml::table& node) {
  const auto first = std::find_if(root_.begin(), root_.end(),
                                  [&](const Entry& e) { return !e.path.empty() && e.path[0] == name; });
  if (first == root_.end()) return false;
  Section sec;
  sec.path = {std::string(name)};
  sec.header = "[" + toml_key(name) + "]" + eol_;
  // The comment lines of the first key go with the table; the file's opening
  // paragraph stays at the top (remove_root_entries keeps it there).
  std::string comments = first->leading;
  if (first == root_.begin()) {
    if (auto parts = split_at_blank_line(comments); parts && !only_whitespace(parts->first)) comments = parts->second;
  }
  sec.leading = eol_ + strip_leading_newlines(comments);
  for (const Entry& e : root_) {
    if (e.path.empty() || e.path[0] != name) continue;
    if (e.path.size() > 1) {
      // `name.key = value`: the value as written, under the header.
      Entry moved = e;
      moved.path.erase(moved.path.begin());
      // The key without its first part, with the blanks that followed it.
      const std::size_t blanks = e.key_text.size() - (e.key_text.find_last_not_of(" \t") + 1);
      // For the key text "name.key " one blank is kept, giving "key ", so the spacing before the
      // '=' stays as it was.
      moved.key_text.clear();
      for (const auto& part : moved.path) moved.key_text += (moved.key_text.empty() ? "" : ".") + toml_key(part);
      moved.key_text += e.key_text.substr(e.key_text.size() - blanks);
      // These comment lines are already above the new header and would appear twice.
      if (&e == &*first) moved.leading.clear();
      sec.entries.push_back(std::move(moved));
      continue;
    }
    // `name = { ... }`: one line a key; a comment after it becomes a line
    // above the table.
    if (const auto hash = e.trailing.find('#'); hash != std::string::npos) {
      std::string note = e.trailing.substr(hash);
      while (!note.empty() && (note.back() == '\n' || note.back() == '\r')) note.pop_back();
      sec.leading += note + eol_;
    }
    // Inline tables can't be extended by dotted keys in TOML, so this form supplies all the keys
    // at once and `node` holds each of them.
    for (const auto& [k, v] : node) {
      Entry moved;
      moved.key_text = toml_key(k.str());
      moved.path = {std::string(k.str())};
      moved.between = " = ";
      moved.value = TomlValue::from_node(v).text();
      moved.trailing = eol_;
      sec.entries.push_back(std::move(moved));
    }
  }
  // The loop above reads these entries in place, so they can only be removed now.
  remove_root_entries(name);
  append_section(std::move(sec));
  return true;
}

// ---------------------------------------------------------------------------
// Tables

TomlDocument::Section* TomlDocument::find_table(std::string_view name) {
  for (auto& s : sections_) {
    if (!s.array && is_key(s.path, name)) return &s;
  }
  return nullptr;
}

void TomlDocument::append_section(Section section) { sections_.push_back(std::move(section)); }

// Doesn't look for an existing table of that name; the callers here do that first, as a second
// header would make the document invalid. `leading` may use plain "\n", which lines() adapts.
void TomlDocument::add_table(std::string_view name, std::string leading) {
  Section s;
  s.leading = lines(leading);
  s.header = "[" + toml_key(name) + "]" + eol_;
  s.path = {std::string(name)};
  append_section(std::move(s));
}

// Sets a key in [name] and creates the table at the end if it's missing. An existing key keeps its
// place and the comment above it, but loses a comment behind its value.
void TomlDocument::table_set(std::string_view name, std::string_view key, const TomlValue& value) {
  Section* sec = find_table(name);
  if (sec == nullptr) {
    add_table(name, "\n");
    sec = &sections_.back();
  }
  for (auto& e : sec->entries) {
    if (is_key(e.path, key)) {
      e.value = value.text();
      e.trailing = eol_;
      return;
    }
  }
  // A table of that name below it, by dotted keys or by headers, is replaced
  // by the value.
  std::erase_if(sec->entries, [&](const Entry& e) { return !e.path.empty() && e.path[0] == key; });
  const std::string table_name(name);
  std::erase_if(sections_, [&](const Section& s) {
    return s.path.size() >= 2 && s.path[0] == table_name && s.path[1] == key;
  });
  // Erasing sections may have moved the table, so the earlier pointer can't be used any more.
  sec = find_table(name);
  Entry e;
  e.key_text = toml_key(key);
  e.path = {std::string(key)};
  e.between = " = ";
  e.value = value.text();
  e.trailing = eol_;
  sec->entries.push_back(std::move(e));
}

// A missing table or key is no error. The header stays even when its last key goes, and so do
// tables below it with headers of their own.
void TomlDocument::table_remove(std::string_view name, std::string_view key) {
  if (Section* sec = find_table(name)) {
    std::erase_if(sec->entries, [&](const Entry& e) { return is_key(e.path, key); });
  }
}

// The order of [[name]] headers is the order of the array's elements, so the new table becomes the
// last element.
void TomlDocument::append_array_table(std::string_view name, std::string leading,
                                      const std::vector<std::pair<std::string, TomlValue>>& entries) {
  Section s;
  s.leading = lines(leading);
  s.header = "[[" + toml_key(name) + "]]" + eol_;
  s.path = {std::string(name)};
  s.array = true;
  for (const auto& [k, v] : entries) {
    Entry e;
    e.key_text = toml_key(k);
    e.path = {k};
    e.between = " = ";
    e.value = v.text();
    e.trailing = eol_;
    s.entries.push_back(std::move(e));
  }
  append_section(std::move(s));
}

// ---------------------------------------------------------------------------
// Carrying tables over

bool TomlDocument::copy_tables_from(const TomlDocument& from, std::string_view name, const toml::node& node) {
  bool copied = false;
  for (const auto& s : from.sections_) {
    if (s.path.empty() || s.path[0] != name) continue;
    Section copy = s;
    // A section that opened its file may have no blank line above it, and here it follows other
    // text.
    if (copy.leading.empty() || (copy.leading.front() != '\n' && copy.leading.front() != '\r')) {
      copy.leading.insert(0, eol_);
    }
    append_section(std::move(copy));
    copied = true;
  }
  if (copied) return true;
  // Written inline: `name = { ... }` or `name = [{ ... }, ...]`.
  auto entries_of = [](const toml::table& t) {
    std::vector<std::pair<std::string, TomlValue>> out;
    for (const auto& [k, v] : t) out.emplace_back(std::string(k.str()), TomlValue::from_node(v));
    return out;
  };
  if (const toml::table* t = node.as_table()) {
    add_table(name, "\n");
    for (const auto& [k, v] : entries_of(*t)) table_set(name, k, v);
    return true;
  }
  if (const toml::array* a = node.as_array(); a != nullptr && a->is_array_of_tables()) {
    for (const auto& item : *a) append_array_table(name, "\n", entries_of(*item.as_table()));
    return !a->empty();
  }
  // A plain value or any other kind of array isn't a table, and false tells the caller that
  // nothing was copied.
  return false;
}

// Merges the keys of one table into this document's [name]: keys present in both take the value
// from `from`, and keys found only here stay. Unlike copy_tables_from, it leaves the comments of
// the source behind.
void TomlDocument::copy_table_keys_from(const TomlDocument& from, std::string_view name, const toml::table& node) {
  const Section* src = nullptr;
  for (const auto& sec : from.sections_) {
    if (!sec.array && is_key(sec.path, name)) src = &sec;
  }
  if (src == nullptr) {
    // The source table has no header of its own, so there is no text to copy and the parsed values
    // are written anew.
    for (const auto& [k, v] : node) table_set(name, k.str(), TomlValue::from_node(v));
    return;
  }
  // The table is added before its pointer is taken, as adding can move the sections.
  if (find_table(name) == nullptr) add_table(name, "\n");
  Section* dst = find_table(name);
  for (const Entry& e : src->entries) {
    Entry copy = e;
    copy.leading.clear();
    copy.trailing = eol_;
    auto same = std::find_if(dst->entries.begin(), dst->entries.end(),
                             [&](const Entry& d) { return d.path == e.path; });
    if (same != dst->entries.end()) {
      // Only the value and what follows it change; the comment lines above the key in this
      // document stay.
      same->value = copy.value;
      same->trailing = copy.trailing;
    } else {
      dst->entries.push_back(std::move(copy));
    }
  }
  // Keys of [name.sub] headers are kept too, as inline tables.
  for (const auto& [k, v] : node) {
    // A dotted key such as `sub.x` counts as written, because the loop above has copied it in that
    // form already.
    const bool written = std::any_of(src->entries.begin(), src->entries.end(),
                                     [&](const Entry& e) { return !e.path.empty() && e.path[0] == k.str(); });
    // table_set may add or erase sections, so `dst` isn't used again from here on.
    if (!written) table_set(name, k.str(), TomlValue::from_node(v));
  }
}

// Counts pieces, not lines: top-level entries first, then sections. With two entries and the name
// in the second section the result is 2 + 1 = 3. The numbers serve to compare the order of names
// within one unchanged document.
std::optional<std::size_t> TomlDocument::first_position(std::string_view name) const {
  for (std::size_t i = 0; i < root_.size(); ++i) {
    if (!root_[i].path.empty() && root_[i].path[0] == name) return i;
  }
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    if (!sections_[i].path.empty() && sections_[i].path[0] == name) return root_.size() + i;
  }
  return std::nullopt;
}

}  // namespace corvane::config
