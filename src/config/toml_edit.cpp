#include "src/config/toml_edit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

namespace corvane::config {
namespace {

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
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return len;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Splits validated TOML text into its pieces. The text has already passed
// toml++, so a surprise here is a fault of this scanner and ends with an error.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool at_end() const { return i_ >= s_.size(); }
  std::size_t pos() const { return i_; }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  void skip_blanks() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool at_line_end() const {
    return at_end() || s_[i_] == '\n' || (s_[i_] == '\r' && peek(1) == '\n');
  }
  // Moves past the end of the current line (its line feed included).
  void advance(std::size_t n) { i_ = std::min(i_ + n, s_.size()); }
  void to_next_line() {
    while (!at_end() && s_[i_] != '\n') ++i_;
    if (!at_end()) ++i_;
  }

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
    if (end == i_) return unexpected();
    i_ = end;
    return {};
  }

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

  Result<void> string() {
    const char q = peek();
    const bool multi = peek(1) == q && peek(2) == q;
    if (multi) {
      i_ += 3;
      for (;;) {
        if (at_end()) return unexpected();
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

  Result<void> bracketed() {
    int depth = 0;
    for (;;) {
      if (at_end()) return unexpected();
      const char c = s_[i_];
      if (c == '"' || c == '\'') {
        if (auto r = string(); !r) return r;
        continue;
      }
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

// The text up to and including the first line feed of the first blank line
// (the first "\n\n"), or none when there is no blank line.
std::optional<std::pair<std::string, std::string>> split_at_blank_line(std::string_view s) {
  const std::size_t at = s.find("\n\n");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(s.substr(0, at + 1)), std::string(s.substr(at + 1))};
}

bool only_whitespace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::string render_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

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

std::string toml_key(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
  return toml_quote(key);
}

TomlValue TomlValue::string(std::string_view utf8) { return TomlValue(toml_quote(utf8)); }
TomlValue TomlValue::integer(std::int64_t v) { return TomlValue(std::to_string(v)); }
TomlValue TomlValue::boolean(bool v) { return TomlValue(v ? "true" : "false"); }

std::optional<TomlValue> TomlValue::utc_datetime_ms(std::int64_t unix_ms) {
  using namespace std::chrono;
  const sys_seconds t{floor<seconds>(milliseconds(unix_ms))};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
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
  const sys_days civil{year{d.year} / month{d.month} / std::chrono::day{d.day}};
  const std::int64_t secs = duration_cast<seconds>(civil.time_since_epoch()).count() + t.hour * 3600 +
                            t.minute * 60 + t.second - offset_minutes * 60;
  return secs * 1000;
}

Result<toml::table> parse_toml(std::string_view text) {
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

Result<TomlDocument> TomlDocument::split(std::string_view text) {
  TomlDocument doc;
  Scanner sc(text);
  std::string pending;
  if (text.starts_with("\xEF\xBB\xBF")) {
    pending = "\xEF\xBB\xBF";
    sc.advance(3);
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
    if (doc.sections_.empty()) {
      doc.root_.push_back(std::move(e));
    } else {
      doc.sections_.back().entries.push_back(std::move(e));
    }
  }
  doc.trailing_ = std::move(pending);
  return doc;
}

std::string TomlDocument::render() const {
  std::string out;
  // Every piece but the last must end its line, or two would share one.
  auto end_line = [&] {
    if (!out.empty() && out.back() != '\n') out += '\n';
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
  return out;
}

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

void TomlDocument::root_insert(std::string_view key, const TomlValue& value, std::string_view comment) {
  for (auto& e : root_) {
    if (is_key(e.path, key)) {
      e.value = value.text();
      e.trailing = "\n";
      return;
    }
  }
  // A table of that name is replaced by the value.
  const bool had_tables = std::any_of(sections_.begin(), sections_.end(),
                                      [&](const Section& s) { return !s.path.empty() && s.path[0] == key; });
  if (had_tables) root_remove(key);

  Entry e;
  e.key_text = toml_key(key);
  e.path = {std::string(key)};
  e.between = " = ";
  e.value = value.text();
  e.trailing = "\n";
  e.leading = "\n" + std::string(comment);
  if (root_.empty()) {
    auto first_table = std::find_if(sections_.begin(), sections_.end(), [](const Section& s) { return !s.array; });
    if (first_table != sections_.end()) {
      // Keep the file's opening paragraph first, then the new key with its
      // comment, then a blank line and the table with its own comment.
      if (auto parts = split_at_blank_line(first_table->leading)) {
        e.leading = parts->first + "\n" + std::string(comment);
        first_table->leading = "\n" + strip_leading_newlines(parts->second);
      } else {
        e.leading = first_table->leading + (first_table->leading.empty() ? "" : "\n") + std::string(comment);
        first_table->leading = "\n";
      }
    }
  }
  root_.push_back(std::move(e));
}

void TomlDocument::root_remove(std::string_view key) {
  // Tables and arrays of tables of that name go with their lines.
  std::erase_if(sections_, [&](const Section& s) { return !s.path.empty() && s.path[0] == key; });
  const auto it = std::find_if(root_.begin(), root_.end(),
                               [&](const Entry& e) { return !e.path.empty() && e.path[0] == key; });
  if (it == root_.end()) return;
  const bool was_first = it == root_.begin();
  const std::string removed_leading = it->leading;
  std::erase_if(root_, [&](const Entry& e) { return !e.path.empty() && e.path[0] == key; });
  if (!was_first) return;
  auto parts = split_at_blank_line(removed_leading);
  if (!parts || only_whitespace(parts->first)) return;
  const std::string& head = parts->first;
  if (!root_.empty()) {
    root_.front().leading = head + "\n" + strip_leading_newlines(root_.front().leading);
    return;
  }
  auto first_table = std::find_if(sections_.begin(), sections_.end(), [](const Section& s) { return !s.array; });
  if (first_table != sections_.end()) {
    first_table->leading = head + "\n" + strip_leading_newlines(first_table->leading);
  }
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

void TomlDocument::add_table(std::string_view name, std::string leading) {
  Section s;
  s.leading = std::move(leading);
  s.header = "[" + toml_key(name) + "]\n";
  s.path = {std::string(name)};
  append_section(std::move(s));
}

void TomlDocument::table_set(std::string_view name, std::string_view key, const TomlValue& value) {
  Section* sec = find_table(name);
  if (sec == nullptr) {
    add_table(name, "\n");
    sec = &sections_.back();
  }
  for (auto& e : sec->entries) {
    if (is_key(e.path, key)) {
      e.value = value.text();
      e.trailing = "\n";
      return;
    }
  }
  Entry e;
  e.key_text = toml_key(key);
  e.path = {std::string(key)};
  e.between = " = ";
  e.value = value.text();
  e.trailing = "\n";
  sec->entries.push_back(std::move(e));
}

void TomlDocument::table_remove(std::string_view name, std::string_view key) {
  if (Section* sec = find_table(name)) {
    std::erase_if(sec->entries, [&](const Entry& e) { return is_key(e.path, key); });
  }
}

void TomlDocument::append_array_table(std::string_view name, std::string leading,
                                      const std::vector<std::pair<std::string, TomlValue>>& entries) {
  Section s;
  s.leading = std::move(leading);
  s.header = "[[" + toml_key(name) + "]]\n";
  s.path = {std::string(name)};
  s.array = true;
  for (const auto& [k, v] : entries) {
    Entry e;
    e.key_text = toml_key(k);
    e.path = {k};
    e.between = " = ";
    e.value = v.text();
    e.trailing = "\n";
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
    if (copy.leading.empty() || copy.leading.front() != '\n') copy.leading.insert(0, "\n");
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
    Section s;
    s.leading = "\n";
    s.header = "[" + toml_key(name) + "]\n";
    s.path = {std::string(name)};
    append_section(std::move(s));
    for (const auto& [k, v] : entries_of(*t)) table_set(name, k, v);
    return true;
  }
  if (const toml::array* a = node.as_array(); a != nullptr && a->is_array_of_tables()) {
    for (const auto& item : *a) append_array_table(name, "\n", entries_of(*item.as_table()));
    return !a->empty();
  }
  return false;
}

void TomlDocument::copy_table_keys_from(const TomlDocument& from, std::string_view name, const toml::table& node) {
  const Section* src = nullptr;
  for (const auto& sec : from.sections_) {
    if (!sec.array && is_key(sec.path, name)) src = &sec;
  }
  if (src == nullptr) {
    for (const auto& [k, v] : node) table_set(name, k.str(), TomlValue::from_node(v));
    return;
  }
  if (find_table(name) == nullptr) add_table(name, "\n");
  Section* dst = find_table(name);
  for (const Entry& e : src->entries) {
    Entry copy = e;
    copy.leading.clear();
    copy.trailing = "\n";
    auto same = std::find_if(dst->entries.begin(), dst->entries.end(),
                             [&](const Entry& d) { return d.path == e.path; });
    if (same != dst->entries.end()) {
      same->value = copy.value;
      same->trailing = copy.trailing;
    } else {
      dst->entries.push_back(std::move(copy));
    }
  }
  // Keys of [name.sub] headers are kept too, as inline tables.
  for (const auto& [k, v] : node) {
    const bool written = std::any_of(src->entries.begin(), src->entries.end(),
                                     [&](const Entry& e) { return !e.path.empty() && e.path[0] == k.str(); });
    if (!written) table_set(name, k.str(), TomlValue::from_node(v));
  }
}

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
