/*
 * Checks what saving a control code does to the text of config.toml and which stored records are
 * refused on reading. The save tests compare the file's text afterwards, so comments, key order
 * and foreign keys count as much as the values. The read tests reset the loaded settings between
 * texts, because reading uses those settings and not the file.
 */
#include "src/config/code.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "src/config/protected.h"
#include "src/config/test_fixture.h"

namespace corvane::config {
namespace {

using testing::ConfigTest;
using testing::expect_valid_toml;

SavedControlCode record(std::uint32_t code) {
  SavedControlCode r;
  r.code = code;
  // Sixteen different bytes, 1 to 16, so a shortened or reordered secret fails the comparison.
  for (std::size_t i = 0; i < 16; ++i) r.secret[i] = static_cast<std::uint8_t>(i + 1);
  return r;
}

TEST_F(ConfigTest, ControlCodeRoundTripsThroughTheFile) {
  ASSERT_TRUE(refresh_config_file());
  // The largest 32-bit code: it must be written as a positive number and pass the range check when
  // read.
  ASSERT_TRUE(save_control_code(record(4294967295u)));
  expect_valid_toml(text());
  // The template's [code] with its comment now holds both keys, in order.
  const std::string t = text();
  const auto at = t.find("[code]\ncode = 4294967295\nsecret = \"");
  ASSERT_NE(at, std::string::npos) << t;
  EXPECT_NE(t.find("only Corvane on this computer can read it\n[code]"), std::string::npos);
  // Drops the settings already loaded, so the read below sees the saved file.
  testing::reset_current_config();
  EXPECT_EQ(read_saved_control_code(), record(4294967295u));
}

TEST_F(ConfigTest, ControlCodeTableIsAddedAtTheEnd) {
  write("a = 1\n\n[host]\nkey = \"k\"\n");
  ASSERT_TRUE(save_control_code(record(123456)));
  const std::string t = text();
  EXPECT_TRUE(t.starts_with("a = 1\n\n[host]\nkey = \"k\"\n\n[code]\ncode = 123456\nsecret = \"")) << t;
  expect_valid_toml(t);
}

TEST_F(ConfigTest, RemovingTheCodeKeepsTheHeaderAndEverythingElse) {
  write("# c\n[code]\n# about code\ncode = 1\nsecret = \"x\"\nmine = true\n\n[other]\nz = 1\n");
  ASSERT_TRUE(save_control_code(std::nullopt));
  // The comment above the removed `code` key goes with it; the one above the header stays.
  EXPECT_EQ(text(), "# c\n[code]\nmine = true\n\n[other]\nz = 1\n");
}

TEST_F(ConfigTest, SavingKeepsKeyOrderAndComments) {
  write("[code]\n# secret first\nsecret = \"old\"\n# then code\ncode = 1\n");
  ASSERT_TRUE(save_control_code(record(7)));
  const std::string once = text();
  EXPECT_TRUE(once.starts_with("[code]\n# secret first\nsecret = \"")) << once;
  // The new values replace the old in place, so `secret` stays ahead of `code`.
  EXPECT_NE(once.find("\"\n# then code\ncode = 7\n"), std::string::npos) << once;
}

TEST_F(ConfigTest, ACodeThatIsntATableRefusesTheSave) {
  // (An inline `code = { ... }` is rewritten as a table: identity_test.cpp.)
  for (std::string_view t : {"code = 5\n", "[[code]]\ncode = 1\n"}) {
    write(t);
    auto r = save_control_code(record(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "`code` in config.toml must be a table");
    EXPECT_EQ(text(), t);
  }
}

TEST_F(ConfigTest, ProtectionFailureWritesNothing) {
  write("[code]\n");
  // Sealing fails before any key is set, so the empty [code] must stay as written.
  account_->fail_next_protect(platform::kHresultFail);
  auto r = save_control_code(record(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("CryptProtectData"));
  EXPECT_EQ(text(), "[code]\n");
}

TEST_F(ConfigTest, ReadBackChecksSecretThenNumber) {
  log::Capture logs;
  // One byte short of 16. The code is bad too, yet only the secret's warning may appear, as it's
  // checked first.
  const std::string short_secret =
      *protect_config_value(ProtectedPurpose::ControlCodeSecret, std::string_view("fifteen bytes!!"));
  write("[code]\ncode = -5\nsecret = \"" + short_secret + "\"\n");
  EXPECT_FALSE(read_saved_control_code());
  EXPECT_TRUE(logs.contains("corvane_lib::config", log::Level::warn,
                            "can't use the saved control code (the secret has the wrong length), getting a new one"));
  EXPECT_EQ(logs.lines().size(), 1u);

  testing::reset_current_config();
  logs.clear();
  // With a secret of the right length the check gets as far as the number.
  const std::string good = *protect_config_value(ProtectedPurpose::ControlCodeSecret, record(1).secret);
  write("[code]\ncode = -5\nsecret = \"" + good + "\"\n");
  EXPECT_FALSE(read_saved_control_code());
  EXPECT_TRUE(logs.contains("corvane_lib::config", log::Level::warn, "invalid saved control code -5, getting a new one"));

  // Another account's secret.
  testing::reset_current_config();
  logs.clear();
  write("[code]\ncode = 5\nsecret = \"" + good + "\"\n");
  // The secret was sealed under the earlier account and the code 5 is valid, so opening the secret
  // is what fails.
  switch_account("pc1", "bob");
  EXPECT_FALSE(read_saved_control_code());
  EXPECT_TRUE(logs.contains("corvane_lib::config", log::Level::warn,
                            "can't use the saved control code (CryptUnprotectData (was config.toml copied from "
                            "another computer?): Key not valid"));
}

}  // namespace
}  // namespace corvane::config
