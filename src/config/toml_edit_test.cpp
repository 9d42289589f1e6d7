/*
 * Pins down what editing a TomlDocument does to its text, mostly by parsing a small document,
 * editing it and comparing render() with the exact bytes expected, so a lost comment or an extra
 * blank line fails. Where matching text isn't proof enough, the result is parsed again through
 * render_checked(), view() or parse_toml(), and some tests also check it with python_toml_json()
 * or expect_valid_toml(). Several tests loop over a table of cases and put the case in the failure
 * message. Each test builds its own documents, so no state passes from one test to another.
 */
#include "src/config/toml_edit.h"

#include <functional>

#include <gtest/gtest.h>

#include "src/config/test_support.h"

namespace corvane::config {
namespace {

using testing::expect_valid_toml;
using testing::python_toml_json;

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so can't be used in a
// function that returns one. The streamed error() is evaluated only when the check fails.
TomlDocument doc(std::string_view text) {
  auto d = TomlDocument::parse(text);
  EXPECT_TRUE(d) << d.error().chain();
  return std::move(*d);
}

TEST(TomlDocument, RendersEveryKindOfTextUnchanged) {
  // Each text holds something a line-by-line splitter could trip over: a "#" or "[header]" inside
  // a string, a multi-line string whose content ends in quotes, a "}" quoted inside an inline
  // table, a comment inside an array, spaces around the dots of a key, CR LF line ends, no final
  // line end, and a byte-order mark.
  const std::string_view texts[] = {
      "",
      "# only a comment",
      "a = 1",
      "a = 1\n\n# c\n[t] # trailing\n  b = \"x # not a comment\" # real\n",
      "s1 = \"\"\"\nmulti\n  [not.a.table]\nx = 1\n\"\"\"\ns2 = '''\n'''\n",
      "q = \"\"\"ends with quotes\"\"\"\"\"\ndt = 1979-05-27 07:32:00Z\nd = 1979-05-27\n",
      "arr = [\n  1, # one\n  2,\n]\ninl = { a = \"}\", b = [1, {c = 2}] }\n",
      "\"quoted key\" = 1\n'lit' = 2\na.b . c = 3\n[ x . \"y\" ]\n[[z]]\nk=1\n[[z]]\n",
      "a = 1\r\n# crlf\r\n[t]\r\nb = 2\r\n",
      "a = 'no final newline'",
      "\xEF\xBB\xBF" "a = 1\n",
  };
  for (auto t : texts) {
    auto d = TomlDocument::parse(t);
    ASSERT_TRUE(d) << t << ": " << d.error().chain();
    EXPECT_EQ(d->render(), t);
  }
}

TEST(TomlDocument, RefusesInvalidText) {
  auto d = TomlDocument::parse("a = \n");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("line 1"), std::string::npos) << d.error().message();
  // Each line here is well-formed by itself; the text is refused because TOML forbids defining a
  // table twice. So parse() has to validate the whole document and not just its lines.
  EXPECT_FALSE(TomlDocument::parse("[a]\n[a]\n"));
}

TEST(TomlDocument, SettingAnExistingKeyKeepsItsPlaceAndComments) {
  auto d = doc("# top\n\n# about a\na = 1 # old note\nb = 2\n[t]\n");
  // The key exists, so the comment argument is ignored and the lines above the key stay, while "#
  // old note" goes because the rest of the key's own line is rewritten.
  d.root_insert("a", TomlValue::integer(5), "# unused\n");
  EXPECT_EQ(d.render(), "# top\n\n# about a\na = 5\nb = 2\n[t]\n");
}

TEST(TomlDocument, NewKeyGoesAfterTheLastTopLevelKey) {
  auto d = doc("a = 1\n\n# code\n[code]\nx = 1\n");
  d.root_insert("b", TomlValue::boolean(true), "# about b\n");
  // The blank line and "# code" belong to the [code] header below them, so the new key goes in
  // front of both and brings a blank line of its own.
  EXPECT_EQ(d.render(), "a = 1\n\n# about b\nb = true\n\n# code\n[code]\nx = 1\n");
}

TEST(TomlDocument, FirstKeyLandsAfterTheOpeningParagraph) {
  auto d = doc("# opening\n# more\n\n# table comment\n[code]\n");
  d.root_insert("k", TomlValue::string("v"), "# about k\n");
  EXPECT_EQ(d.render(), "# opening\n# more\n\n# about k\nk = \"v\"\n\n# table comment\n[code]\n");
  // With no blank line after it, "# only" still counts as the opening paragraph and stays on top.
  // A blank line is then added before [code], so the header doesn't run on from the new key.
  auto no_blank = doc("# only\n[code]\n");
  no_blank.root_insert("k", TomlValue::integer(1), "# about k\n");
  EXPECT_EQ(no_blank.render(), "# only\n\n# about k\nk = 1\n\n[code]\n");
  // When the first header is an array of tables, the comment above it stays attached to that
  // header. The new key therefore goes to the very top, starting with its own blank line.
  auto arrays_only = doc("# c\n\n[[device]]\ncode = \"1\"\n");
  arrays_only.root_insert("k", TomlValue::integer(1), "# about k\n");
  EXPECT_EQ(arrays_only.render(), "\n# about k\nk = 1\n# c\n\n[[device]]\ncode = \"1\"\n");
}

TEST(TomlDocument, RemovingTheFirstKeyKeepsTheOpeningParagraph) {
  // The lines before "server" hold both the opening paragraph and the key's own comment. Only "#
  // about server" may go with the key; the blank line before "# about b" then separates what is
  // left, so exactly one blank line remains.
  auto d = doc("# opening\n\n# about server\nserver = \"x\"\n\n# about b\nb = 1\n");
  d.root_remove("server");
  EXPECT_EQ(d.render(), "# opening\n\n# about b\nb = 1\n");
  auto only = doc("# opening\n\n# about server\nserver = \"x\"\n\n# t\n[t]\n");
  only.root_remove("server");
  EXPECT_EQ(only.render(), "# opening\n\n# t\n[t]\n");
  // "b" isn't the first key, so nothing before it is an opening paragraph: its blank line and
  // comment both go, and "c" closes up to "a".
  auto later = doc("a = 1\n\n# about b\nb = 2\nc = 3\n");
  later.root_remove("b");
  EXPECT_EQ(later.render(), "a = 1\nc = 3\n");
}

TEST(TomlDocument, TablesAndArraysOfTables) {
  auto d = doc("a = 1\n\n[code]\n# keep\nold = 1\n\n[[device]]\ncode = \"1\"\n\n# end of file\n");
  d.table_set("code", "code", TomlValue::integer(7));
  d.table_set("code", "old", TomlValue::integer(2));
  // Removing a key that isn't there must change nothing; the full comparison below would show any
  // side effect.
  d.table_remove("code", "missing");
  d.root_remove("device");
  d.add_table("host", "\n# host\n");
  d.table_set("host", "key", TomlValue::string("k"));
  // New tables go before the closing "# end of file" lines, which stay last however many tables
  // are appended.
  d.append_array_table("paired", "\n# paired\n", {{"key", TomlValue::string("ab")}});
  d.append_array_table("paired", "\n", {{"key", TomlValue::string("cd")}});
  EXPECT_EQ(d.render(),
            "a = 1\n\n[code]\n# keep\nold = 2\ncode = 7\n\n# host\n[host]\nkey = \"k\"\n"
            "\n# paired\n[[paired]]\nkey = \"ab\"\n\n[[paired]]\nkey = \"cd\"\n\n# end of file\n");
  d.table_remove("code", "old");
  // The first 24 characters run up to the blank line after the table: 6 for "a = 1", 1 for the
  // blank line, 7 for "[code]", 9 for "code = 7" and 1 for the next blank line. "# keep" has gone
  // along with "old".
  EXPECT_EQ(d.render().substr(0, 24), "a = 1\n\n[code]\ncode = 7\n\n");
  expect_valid_toml(d.render());
}

TEST(TomlDocument, HostileStringsStayInsideTheirValue) {
  const std::string hostile =
      "x\"\nevil = true\n[evil]\n\\\"\\u0000\x01\x7f\xff\xc3\xa9\xe4\xb8\xad\t\r'''\"\"\"#";
  auto d = doc("[[device]]\ncode = \"1\"\n");
  d.root_remove("device");
  d.append_array_table("device", "\n", {{"name", TomlValue::string(hostile)}, {hostile, TomlValue::integer(1)}});
  d.root_insert(hostile, TomlValue::string(hostile), "# c\n");
  auto text = d.render_checked();
  ASSERT_TRUE(text) << text.error().chain();
  auto parsed = parse_toml(*text);
  ASSERT_TRUE(parsed);
  // Exactly two top-level keys may exist, "device" and the hostile key itself; a third would mean
  // that part of a string had been read as TOML.
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_FALSE(parsed->contains("evil"));
  const std::string expected = "x\"\nevil = true\n[evil]\n\\\"\\u0000\x01\x7f\xef\xbf\xbd\xc3\xa9\xe4\xb8\xad\t\r'''\"\"\"#";
  // Invalid UTF-8 in a key or value becomes U+FFFD; everything else stays.
  EXPECT_EQ((*parsed)[expected].value_or(std::string()), expected);
  EXPECT_EQ((*parsed)["device"][0]["name"].value_or(std::string()), expected);
  EXPECT_EQ((*parsed)["device"][0][expected].value_or(0), 1);
  const std::string py = python_toml_json(*text);
  EXPECT_FALSE(py.starts_with("ERROR")) << py;
  EXPECT_EQ(py.find("\"evil\":"), std::string::npos) << py;
}

TEST(TomlDocument, AnEditThatBreaksTheTextIsAnError) {
  // A table defined by dotted keys can't get a header too.
  auto d = doc("code.x = 1\n");
  // There is no [code] header, so table_set() adds one at the end, which clashes with the dotted
  // key. table_set() returns nothing, so the clash only shows once render_checked() parses the
  // text.
  d.table_set("code", "y", TomlValue::integer(2));
  EXPECT_FALSE(d.render_checked());
}

TEST(TomlValue, DatesAndNodes) {
  EXPECT_EQ(TomlValue::utc_datetime_ms(1)->text(), "1970-01-01T00:00:00Z");
  // The last three digits are milliseconds: 999 of them are dropped, not rounded up to second 54.
  EXPECT_EQ(TomlValue::utc_datetime_ms(1741944413999)->text(), "2025-03-14T09:26:53Z");
  EXPECT_EQ(TomlValue::utc_datetime_ms(253402300799000)->text(), "9999-12-31T23:59:59Z");
  // One second past the value above, which is the last second of year 9999.
  EXPECT_FALSE(TomlValue::utc_datetime_ms(253402300800000));
  auto t = parse_toml("a = [1, 2.5, 3e10, true, \"s\", 1979-05-27T07:32:00Z, 07:32:00, 1979-05-27, {x = 1}]\n"
                      "f = 1.0\n");
  ASSERT_TRUE(t);
  // Types must survive as well as values: a float such as 1.0 written as "1" would come back as an
  // integer, and the comparison with the first parse would fail.
  const std::string round = "a = " + TomlValue::from_node(*t->get("a")).text() + "\nf = " +
                            TomlValue::from_node(*t->get("f")).text() + "\n";
  auto again = parse_toml(round);
  ASSERT_TRUE(again) << round;
  EXPECT_EQ(*again, *t) << round;
  EXPECT_EQ(python_toml_json(round), python_toml_json("a = [1, 2.5, 3e10, true, \"s\", 1979-05-27T07:32:00Z, "
                                                      "07:32:00, 1979-05-27, {x = 1}]\nf = 1.0\n"));
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(TomlDocument, NestingDeeperThanTheLimitIsRefusedBeforeParsing) {
  const std::size_t max = kMaxTomlDepth;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Depth adds up key parts and brackets. The 40 inline tables are refused because each also
  // carries the three parts of a.b.c, at least 120 levels in all. A [header] of 99 parts plus the
  // key "b" makes 100 and passes, but the same 99 parts in a [[header]] are refused, since the
  // array takes a level of its own.
  const Case cases[] = {
      // 50,000 parts, 100 KB: toml++ overflows the stack on these.
      {"dotted key", "a" + repeat(".a", 50000) + " = 1\n", false},
      {"table header", "[a" + repeat(".a", 50000) + "]\n", false},
      {"array header", "[[a" + repeat(". 'a'", 50000) + "]]\n", false},
      {"inline tables", "x = " + repeat("{ a.b.c = ", 40) + "1" + repeat(" }", 40) + "\n", false},
      {"arrays", "x = " + repeat("[", max + 1) + repeat("]", max + 1) + "\n", false},
      {"key below a deep array header", "[[" + repeat("a.", max - 2) + "a]]\nb = 1\n", false},
      {"at the limit", "a" + repeat(".a", max - 1) + " = 1\n", true},
      {"key below a header at the limit", "[" + repeat("a.", max - 1) + "a]\nb = 1\n", false},
      {"header below the limit", "[" + repeat("a.", max - 2) + "a]\nb = 1\n", true},
      {"dots in strings and numbers",
       "a = \"" + repeat(".a", 500) + "\"\nb = [" + repeat("1.5, ", 500) + "]\n\"x" + repeat(".", 500) +
           "\" = '''\n" + repeat("a.", 500) + "'''\n",
       true},
      {"a deep-looking comment", "# " + repeat("a.", 500) + "\nx = 1 # " + repeat("[{", 500) + "\n", true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_toml(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    // Reads error() only if parsing really failed, so a text accepted by mistake is reported by
    // the check above and goes no further.
    if (!c.ok && !parsed) {
      // The prefix shows that the depth check refused the text and not toml++. It spells out 100,
      // so it must change along with kMaxTomlDepth, while the cases follow the constant by
      // themselves.
      EXPECT_TRUE(parsed.error().message().starts_with("keys or values nested more than 100 levels deep at line "))
          << c.name << ": " << parsed.error().message();
    }
    EXPECT_EQ(TomlDocument::parse(c.text).has_value(), c.ok) << c.name;
  }
}

TEST(TomlDocument, AByteOrderMarkStaysFirst) {
  const std::string bom = "\xEF\xBB\xBF";
  for (std::string_view rest : {"", "\n", "[[device]]\ncode = \"1\"\n", "# top\n\n# c\n[code]\n", "a = 1\n"}) {
    auto d = doc(bom + std::string(rest));
    // None of these texts except the last has a top-level key, so the new key becomes the first
    // thing in the document and must still land behind the mark.
    d.root_insert("autostart", TomlValue::boolean(false), "# about\n");
    auto text = d.render_checked();
    ASSERT_TRUE(text) << rest << ": " << text.error().chain();
    EXPECT_TRUE(text->starts_with(bom)) << *text;
    EXPECT_EQ(text->find(bom, 1), std::string::npos) << *text;
    // value_exact gives an empty optional for a missing key or another type, and that doesn't
    // equal false. A fallback of false would hide a key that was never written.
    EXPECT_EQ((*parse_toml(*text))["autostart"].value_exact<bool>(), false);
    expect_valid_toml(text->substr(bom.size()));
  }
}

// `text` with every line feed made CR LF.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Expects text with bare line feeds; an existing CR LF would become CR CR LF.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(TomlDocument, EditsKeepCommentsAndTheLineEndOfTheFile) {
  struct Case {
    const char* name;
    std::string_view before;
    std::function<void(TomlDocument&)> edit;
    std::string_view after;
  };
  // The edits pass their comments with "\n" in both runs, so the CR LF run also proves that
  // inserted lines take on the file's line end.
  const Case cases[] = {
      {"removing the first key", "# opening\n\n# about server\nserver = \"x\"\n\n# about b\nb = 1\n",
       [](TomlDocument& d) { d.root_remove("server"); }, "# opening\n\n# about b\nb = 1\n"},
      {"removing the only key", "# opening\n\n# about server\nserver = \"x\"\n\n# t\n[t]\n",
       [](TomlDocument& d) { d.root_remove("server"); }, "# opening\n\n# t\n[t]\n"},
      {"adding the first key", "# opening\n# more\n\n# table comment\n[code]\n",
       [](TomlDocument& d) { d.root_insert("k", TomlValue::string("v"), "# about k\n"); },
       "# opening\n# more\n\n# about k\nk = \"v\"\n\n# table comment\n[code]\n"},
      {"adding a key", "a = 1\n\n# code\n[code]\nx = 1\n",
       [](TomlDocument& d) { d.root_insert("b", TomlValue::boolean(true), "# about b\n"); },
       "a = 1\n\n# about b\nb = true\n\n# code\n[code]\nx = 1\n"},
      {"setting a key", "# about a\na = 1 # old\n",
       [](TomlDocument& d) { d.root_insert("a", TomlValue::integer(2), ""); }, "# about a\na = 2\n"},
      {"tables", "a = 1\n[code]\nx = 1",
       [](TomlDocument& d) {
         // The text stops right after "x = 1", so that line has to be given a line end before "y"
         // can follow it.
         d.table_set("code", "y", TomlValue::integer(2));
         d.table_set("host", "key", TomlValue::string("k"));
         d.add_table("server_trust", "\n# trust\n");
         d.append_array_table("paired", "\n# paired\n", {{"key", TomlValue::string("ab")}});
       },
       "a = 1\n[code]\nx = 1\ny = 2\n\n[host]\nkey = \"k\"\n\n# trust\n[server_trust]\n\n# paired\n[[paired]]\n"
       "key = \"ab\"\n"},
  };
  for (const auto& c : cases) {
    for (bool windows : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (windows ? " (CR LF)" : " (LF)"));
      const std::string before = windows ? crlf(c.before) : std::string(c.before);
      const std::string after = windows ? crlf(c.after) : std::string(c.after);
      // A fresh document for each run, because the edit changes it.
      auto d = doc(before);
      c.edit(d);
      EXPECT_EQ(d.render(), after);
      expect_valid_toml(d.render());
    }
  }
}

TEST(TomlDocument, AKeyReplacesATableOfItsName) {
  auto d = doc("autostart.x = 1\nb = 2\n[autostart.y]\nz = 1\n[code]\ncode.sub = 1\n[code.code.deeper]\nq = 1\n");
  // Both the dotted "autostart.x" and the [autostart.y] header must go, or the name would be a
  // value and a table at once and render_checked() would fail. The next call needs the same one
  // level down, for "code.sub" and [code.code.deeper].
  d.root_insert("autostart", TomlValue::boolean(false), "");
  d.table_set("code", "code", TomlValue::integer(5));
  auto text = d.render_checked();
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(python_toml_json(*text), R"({"autostart": false, "b": 2, "code": {"code": 5}})");
}

TEST(TomlDocument, InlineAndDottedTablesAreRewrittenWithEveryKey) {
  struct Case {
    const char* name;
    std::string_view before;
    std::string_view after;
  };
  // An inline table is written from its parsed values, so 'k' becomes "k", and the note after it
  // moves to a line of its own above the header. Dotted keys are moved as text, so 'k' and "#
  // keep" stay as written and only the "host" part is dropped. [host] may follow [host.sub], as
  // TOML doesn't require a parent table to come first.
  const Case cases[] = {
      {"inline", "# top\n\n# mine\nhost = { key = 'k', pairing_locked = true } # note\nb = 1\n",
       "# top\n\nb = 1\n\n# mine\n# note\n[host]\nkey = \"k\"\npairing_locked = true\n"},
      {"dotted", "a = 1\n# mine\nhost.key = 'k' # keep\n# locked\nhost . pairing_locked = true\n[host.sub]\nx = 1\n",
       "a = 1\n[host.sub]\nx = 1\n\n# mine\n[host]\nkey = 'k' # keep\n# locked\npairing_locked = true\n"},
      {"empty", "host = {}\n", "\n[host]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = doc(c.before);
    const auto before = parse_toml(c.before);
    ASSERT_TRUE(d.root_to_table("host", *(*before)["host"].as_table()));
    EXPECT_EQ(d.render(), c.after);
    auto after = d.view();
    ASSERT_TRUE(after) << after.error().chain();
    // The text has moved around, but the parsed content must equal the original, key for key.
    EXPECT_EQ(*after, *before);
    // The new header must be one table_set() can find; a second [host] would make render_checked()
    // fail. In the empty case this adds the table's first key.
    d.table_set("host", "key", TomlValue::string("new"));
    EXPECT_TRUE(d.render_checked()) << d.render();
  }
  auto plain = doc("host = 1\n");
  // "other" doesn't appear in the document, so there is nothing to rewrite and the empty table
  // passed in must not produce a header.
  EXPECT_FALSE(plain.root_to_table("other", toml::table{}));
}

}  // namespace
}  // namespace corvane::config
