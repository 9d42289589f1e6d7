// A TOML document editor that keeps what it doesn't change.
//
// toml++ reads and validates; it can't write a document back with its
// comments. TomlDocument splits validated text into the pieces a person sees
// (the top-level keys, table headers with the keys below them, and the
// comment and blank lines before each) and edits those pieces as text, so
// comments, blank lines, order, unknown keys and untouched values stay exactly
// as written. Every value it writes is rendered here as escaped TOML; callers
// never put raw text into a document, so a hostile name can't add a key or a
// table. render_checked() parses the result again before anyone writes it.
// New lines end like the file's first line ("\n" or "\r\n"; callers pass
// "\n"), and a byte-order mark stays first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "base/error.h"

namespace corvane::config {

// A value rendered as TOML text. Only the factories below make one.
class TomlValue {
 public:
  static TomlValue string(std::string_view utf8);
  static TomlValue integer(std::int64_t v);
  static TomlValue boolean(bool v);
  // An offset date-time in UTC with whole seconds and the offset "Z"
  // (2025-03-14T09:26:53Z); none for a time before year 1 or after 9999,
  // which TOML's date-time form can't hold.
  static std::optional<TomlValue> utc_datetime_ms(std::int64_t unix_ms);
  static TomlValue array(const std::vector<TomlValue>& items);
  static TomlValue inline_table(const std::vector<std::pair<std::string, TomlValue>>& entries);
  // Any parsed toml++ node (tables become inline tables).
  static TomlValue from_node(const toml::node& node);

  const std::string& text() const { return text_; }

 private:
  explicit TomlValue(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A basic string literal with every character TOML requires escaped; invalid
// UTF-8 becomes U+FFFD.
std::string toml_quote(std::string_view utf8);
// A key as written: bare when it can be, else quoted.
std::string toml_key(std::string_view key);

// How deep keys and values may nest (tables, inline tables and arrays
// together); real files use a handful of levels.
inline constexpr std::size_t kMaxTomlDepth = 100;

// Parses TOML with toml++; the error text is the parser's description with
// its line and column. Text nested deeper than kMaxTomlDepth is refused
// before toml++ sees it.
Result<toml::table> parse_toml(std::string_view text);

// A TOML date or date-time as milliseconds since 1970-01-01T00:00:00 UTC:
// a missing time is midnight, a missing offset is UTC, an offset is
// subtracted, fractions of a second are dropped. None for a node without a date.
std::optional<std::int64_t> toml_datetime_to_unix_ms(const toml::node& node);

class TomlDocument {
 public:
  // Fails with the parser's message when `text` isn't valid TOML.
  static Result<TomlDocument> parse(std::string_view text);

  std::string render() const;
  // The rendered text, parsed again: an edit that made the text invalid is an
  // error here, never a file.
  Result<std::string> render_checked() const;
  // The document's current content as toml++ sees it.
  Result<toml::table> view() const { return parse_toml(render()); }

  // --- top level ---------------------------------------------------------
  // Whether `key` is a top-level key written as `key = value` (an inline
  // table included), and whether it has `[key]` / `[[key]]` headers.
  bool has_root_value(std::string_view key) const;
  bool has_table_header(std::string_view key) const;
  bool has_array_of_tables(std::string_view key) const;

  // Sets a top-level key. An existing `key = ...` keeps its place and the
  // lines before it (the rest of its line is dropped). A new key gets a blank
  // line and `comment` (whole "# ...\n" lines) before it and goes after the
  // last top-level key; when there is none yet, it goes after the file's
  // opening comment paragraph.
  void root_insert(std::string_view key, const TomlValue& value, std::string_view comment);

  // Removes a top-level key (a value, a table or an array of tables) with the
  // lines before it; when it was the first top-level key, the file's opening
  // comment paragraph stays at the top.
  void root_remove(std::string_view key);

  // Rewrites a top-level `name = { ... }` or `name.key = ...` as a `[name]`
  // table at the end of the file, with every key and the comment lines
  // before it (dotted keys keep their values as written; `node` is the
  // parsed table, whose values an inline table gives). Returns whether there
  // was anything to rewrite.
  bool root_to_table(std::string_view name, const toml::table& node);

  // --- tables ------------------------------------------------------------
  // Appends an empty table `[name]` at the end of the file (before any
  // trailing comment lines) with `leading` (blank and comment lines) before it.
  void add_table(std::string_view name, std::string leading);
  // Sets `key` in the table with header `[name]`, adding the header at the
  // end of the file when there is none (the table may exist implicitly, as a
  // parent of `[name.sub]`). An existing key keeps its place and the lines
  // before it; a new key goes after the table's last key.
  void table_set(std::string_view name, std::string_view key, const TomlValue& value);
  // Removes `key` from the table `[name]` with the lines before it.
  void table_remove(std::string_view name, std::string_view key);

  // --- arrays of tables --------------------------------------------------
  // Appends one `[[name]]` table at the end of the file.
  void append_array_table(std::string_view name, std::string leading,
                          const std::vector<std::pair<std::string, TomlValue>>& entries);

  // --- carrying whole tables between documents ---------------------------
  // Appends to this document, as they were written in `from`, every header
  // whose first key is `name` ([name], [name.sub], [[name]]) with the lines
  // before it and the keys below it. A `name = {...}` or `name = [{...}]` of
  // `from` is written as `[name]` / `[[name]]` tables instead (`node` is its
  // parsed value). Returns whether anything was copied.
  bool copy_tables_from(const TomlDocument& from, std::string_view name, const toml::node& node);
  // Sets every key of the table `[name]` of `from` in this document's table
  // `[name]`, values as written there, in their order; `node` (the parsed
  // table) serves when `from` writes it inline. Comments of `from` stay behind.
  void copy_table_keys_from(const TomlDocument& from, std::string_view name, const toml::table& node);
  // Where `name` first appears in this document (for keeping tables in their
  // order when copying); none when it doesn't.
  std::optional<std::size_t> first_position(std::string_view name) const;

 private:
  struct Entry {
    std::string leading;            // blank and comment lines before the key
    std::string key_text;           // indentation and key as written
    std::vector<std::string> path;  // the key's parts, unquoted
    std::string between;            // " = "
    std::string value;              // the value as written
    std::string trailing;           // spaces, comment and line end after the value
  };
  struct Section {
    std::string leading;
    std::string header;  // the header line with its line end
    std::vector<std::string> path;
    bool array = false;
    std::vector<Entry> entries;
  };

  static constexpr std::string_view kBom = "\xEF\xBB\xBF";

  static Result<TomlDocument> split(std::string_view text);
  // `text` with each line feed made the document's line end.
  std::string lines(std::string_view text) const;
  // Removes the top-level entries of `key` (not its headers), keeping the
  // file's opening paragraph when the first entry goes.
  void remove_root_entries(std::string_view key);
  static bool is_key(const std::vector<std::string>& path, std::string_view key) {
    return path.size() == 1 && path[0] == key;
  }
  Section* find_table(std::string_view name);
  void append_section(Section section);

  std::vector<Entry> root_;
  std::vector<Section> sections_;
  std::string trailing_;  // blank and comment lines after the last key or header
  bool bom_ = false;      // the text starts with a UTF-8 byte-order mark
  std::string eol_ = "\n";  // the line end of new lines: the file's first one
};

}  // namespace corvane::config
