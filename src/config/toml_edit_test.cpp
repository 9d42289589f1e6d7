#include "src/config/toml_edit.h"

#include <gtest/gtest.h>

#include "src/config/test_support.h"

namespace corvane::config {
namespace {

using testing::expect_valid_toml;
using testing::python_toml_json;

TomlDocument doc(std::string_view text) {
  auto d = TomlDocument::parse(text);
  EXPECT_TRUE(d) << d.error().chain();
  return std::move(*d);
}

TEST(TomlDocument, RendersEveryKindOfTextUnchanged) {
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
  EXPECT_FALSE(TomlDocument::parse("[a]\n[a]\n"));
}

TEST(TomlDocument, SettingAnExistingKeyKeepsItsPlaceAndComments) {
  auto d = doc("# top\n\n# about a\na = 1 # old note\nb = 2\n[t]\n");
  d.root_insert("a", TomlValue::integer(5), "# unused\n");
  EXPECT_EQ(d.render(), "# top\n\n# about a\na = 5\nb = 2\n[t]\n");
}

TEST(TomlDocument, NewKeyGoesAfterTheLastTopLevelKey) {
  auto d = doc("a = 1\n\n# code\n[code]\nx = 1\n");
  d.root_insert("b", TomlValue::boolean(true), "# about b\n");
  EXPECT_EQ(d.render(), "a = 1\n\n# about b\nb = true\n\n# code\n[code]\nx = 1\n");
}

TEST(TomlDocument, FirstKeyLandsAfterTheOpeningParagraph) {
  auto d = doc("# opening\n# more\n\n# table comment\n[code]\n");
  d.root_insert("k", TomlValue::string("v"), "# about k\n");
  EXPECT_EQ(d.render(), "# opening\n# more\n\n# about k\nk = \"v\"\n\n# table comment\n[code]\n");
  auto no_blank = doc("# only\n[code]\n");
  no_blank.root_insert("k", TomlValue::integer(1), "# about k\n");
  EXPECT_EQ(no_blank.render(), "# only\n\n# about k\nk = 1\n\n[code]\n");
  auto arrays_only = doc("# c\n\n[[device]]\ncode = \"1\"\n");
  arrays_only.root_insert("k", TomlValue::integer(1), "# about k\n");
  EXPECT_EQ(arrays_only.render(), "\n# about k\nk = 1\n# c\n\n[[device]]\ncode = \"1\"\n");
}

TEST(TomlDocument, RemovingTheFirstKeyKeepsTheOpeningParagraph) {
  auto d = doc("# opening\n\n# about server\nserver = \"x\"\n\n# about b\nb = 1\n");
  d.root_remove("server");
  EXPECT_EQ(d.render(), "# opening\n\n# about b\nb = 1\n");
  auto only = doc("# opening\n\n# about server\nserver = \"x\"\n\n# t\n[t]\n");
  only.root_remove("server");
  EXPECT_EQ(only.render(), "# opening\n\n# t\n[t]\n");
  auto later = doc("a = 1\n\n# about b\nb = 2\nc = 3\n");
  later.root_remove("b");
  EXPECT_EQ(later.render(), "a = 1\nc = 3\n");
}

TEST(TomlDocument, TablesAndArraysOfTables) {
  auto d = doc("a = 1\n\n[code]\n# keep\nold = 1\n\n[[device]]\ncode = \"1\"\n\n# end of file\n");
  d.table_set("code", "code", TomlValue::integer(7));
  d.table_set("code", "old", TomlValue::integer(2));
  d.table_remove("code", "missing");
  d.root_remove("device");
  d.add_table("host", "\n# host\n");
  d.table_set("host", "key", TomlValue::string("k"));
  d.append_array_table("paired", "\n# paired\n", {{"key", TomlValue::string("ab")}});
  d.append_array_table("paired", "\n", {{"key", TomlValue::string("cd")}});
  EXPECT_EQ(d.render(),
            "a = 1\n\n[code]\n# keep\nold = 2\ncode = 7\n\n# host\n[host]\nkey = \"k\"\n"
            "\n# paired\n[[paired]]\nkey = \"ab\"\n\n[[paired]]\nkey = \"cd\"\n\n# end of file\n");
  d.table_remove("code", "old");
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
  d.table_set("code", "y", TomlValue::integer(2));
  EXPECT_FALSE(d.render_checked());
}

TEST(TomlValue, DatesAndNodes) {
  EXPECT_EQ(TomlValue::utc_datetime_ms(1)->text(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(TomlValue::utc_datetime_ms(1741944413999)->text(), "2025-03-14T09:26:53Z");
  EXPECT_EQ(TomlValue::utc_datetime_ms(253402300799000)->text(), "9999-12-31T23:59:59Z");
  EXPECT_FALSE(TomlValue::utc_datetime_ms(253402300800000));
  auto t = parse_toml("a = [1, 2.5, 3e10, true, \"s\", 1979-05-27T07:32:00Z, 07:32:00, 1979-05-27, {x = 1}]\n"
                      "f = 1.0\n");
  ASSERT_TRUE(t);
  const std::string round = "a = " + TomlValue::from_node(*t->get("a")).text() + "\nf = " +
                            TomlValue::from_node(*t->get("f")).text() + "\n";
  auto again = parse_toml(round);
  ASSERT_TRUE(again) << round;
  EXPECT_EQ(*again, *t) << round;
  EXPECT_EQ(python_toml_json(round), python_toml_json("a = [1, 2.5, 3e10, true, \"s\", 1979-05-27T07:32:00Z, "
                                                      "07:32:00, 1979-05-27, {x = 1}]\nf = 1.0\n"));
}

}  // namespace
}  // namespace corvane::config
