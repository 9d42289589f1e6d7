/*
 * Pins down the byte and text conversions with tables of inputs and exact expected outputs. The
 * Base64 and hex cases go both ways and then feed in malformed text, whose result has to test
 * false rather than hold a best effort. The UTF-16 cases separate the lenient converters, which
 * put U+FFFD in place of what they can't read, from the strict one, which gives nullopt.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/utf16.h"

namespace corvane {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, MatchesTheRfcVectorsBothWays) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(encode_base64(bytes(plain)), encoded);
    auto back = decode_base64(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, bytes(plain));
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // 256 is 85 groups of three and one byte over, so this covers each byte value and the
  // two-character padding.
  EXPECT_EQ(*decode_base64(encode_base64(all)), all);
}

TEST(Base64, RefusesEverythingThatIsntCanonical) {
  // "Zh==" and "Zm9=" have the right shape but leave set bits that belong to no byte: h is 33,
  // 100001, and the byte takes only its top two bits, where g, 32, leaves zeros.
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "Zm 9v",
                               "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "=Zm9", "Zg=a"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

TEST(Hex, RoundTripsAndRefusesJunk) {
  EXPECT_EQ(encode_hex(bytes("\x01\xab\xff")), "01abff");
  EXPECT_EQ(*decode_hex("01ABff"), bytes("\x01\xab\xff"));
  EXPECT_FALSE(decode_hex("0"));
  EXPECT_FALSE(decode_hex("0g"));
  EXPECT_FALSE(decode_hex(" 01"));
}

TEST(Utf16, DecodesPairsAndReplacesLoneSurrogates) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"DISPLAY1", "DISPLAY1"},
      {u"\u00e9\u4e2d", "\xc3\xa9\xe4\xb8\xad"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string{char16_t(0xD83D), u'a'}, "\xef\xbf\xbd" "a"},
      {std::u16string{char16_t(0xDE00)}, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out);
}

TEST(Utf16, EncodesUtf8AndReplacesWhatIsNotUtf8) {
  const std::u16string fffd(1, char16_t(0xFFFD));
  // The expected count is one U+FFFD for each byte that fits nowhere, so a three-byte surrogate
  // gives three. Literals are split before an "a" because it is a hex digit and would join the
  // escape.
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"a\xc3\xa9\xe4\xb8\xad", u"a\u00e9\u4e2d"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {"\xff" "a", fffd + u"a"},               // no such lead byte
      {"\xc3", fffd},                        // cut short
      {"\xc3" "a", fffd + u"a"},               // not a continuation
      {"\xc0\xaf", fffd + fffd},              // overlong
      {"\xed\xa0\x80", fffd + fffd + fffd},  // a surrogate's own code
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), c.out) << c.in;
}

TEST(Utf16, ComparesAsciiLettersWithoutCase) {
  EXPECT_TRUE(equal_ignoring_ascii_case(u"Root\\Corvane", u"ROOT\\corvane"));
  EXPECT_FALSE(equal_ignoring_ascii_case(u"Default", u"Defaul"));
  EXPECT_FALSE(equal_ignoring_ascii_case(u"\u00e9", u"\u00c9"));  // only ASCII folds
  // @ is 0x40 and ` is 0x60, 0x20 apart like a letter's two cases, so folding by that bit alone
  // would match them.
  EXPECT_FALSE(equal_ignoring_ascii_case(u"a@", u"A`"));
}

TEST(Utf16, StrictRefusesUnpairedSurrogates) {
  EXPECT_EQ(utf16_to_utf8_strict(u"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  const std::u16string lone_high = std::u16string(u"x") + char16_t(0xD800) + u"y";
  const std::u16string lone_low = std::u16string(u"x") + char16_t(0xDC00);
  EXPECT_EQ(utf16_to_utf8_strict(lone_high), std::nullopt);
  EXPECT_EQ(utf16_to_utf8_strict(lone_low), std::nullopt);
}

}  // namespace
}  // namespace corvane
