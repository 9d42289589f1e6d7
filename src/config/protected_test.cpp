/*
 * Checks that a sealed value opens only for the account, computer and purpose it was sealed for,
 * and that the text form and the error messages stay as callers expect. The fixture stands in for
 * Windows data protection, so accounts can be switched and failures forced.
 */
#include "src/config/protected.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "src/config/test_fixture.h"

namespace corvane::config {
namespace {

using testing::ConfigTest;

// The order matters: the label lengths and the `i % 5` lookup below both rely on it.
constexpr ProtectedPurpose kAll[] = {ProtectedPurpose::HostIdentity, ProtectedPurpose::PairingCode,
                                     ProtectedPurpose::ConsoleIdentity, ProtectedPurpose::SavedDeviceCode,
                                     ProtectedPurpose::ControlCodeSecret};

// Saved values depend on the exact labels, so a stray character or a counted terminator would lock
// users out of them.
TEST(ProtectedPurpose, LabelsHaveTheirLengths) {
  const std::size_t lengths[] = {24, 23, 27, 28, 30};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(protected_purpose_label(kAll[i]).size(), lengths[i]);
}

TEST_F(ConfigTest, TwoAccountsTimesFivePurposes) {
  const std::vector<std::uint8_t> secret(32, 0x5a);
  std::vector<std::pair<std::string, std::string>> sealed;  // (account, text) per purpose
  for (const char* account : {"alice", "bob"}) {
    switch_account("pc1", account);
    for (auto purpose : kAll) {
      auto text = protect_config_value(purpose, secret);
      ASSERT_TRUE(text) << text.error().chain();
      // Padded standard base64, no line breaks.
      EXPECT_EQ(text->size() % 4, 0u);
      // Also rules out '-' and '_', which belong to the URL-safe alphabet.
      EXPECT_EQ(text->find_first_of("\r\n -_"), std::string::npos);
      sealed.emplace_back(account, *text);
    }
  }
  for (const char* account : {"alice", "bob"}) {
    switch_account("pc1", account);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      // Five texts were sealed per account in kAll order, so index 7 is bob's text for kAll[2]. Of
      // the 100 attempts (2 accounts, 10 texts, 5 purposes), 10 should open.
      const ProtectedPurpose sealed_for = kAll[i % 5];
      for (auto purpose : kAll) {
        auto opened = unprotect_config_value(sealed[i].second, purpose);
        const bool should_open = sealed[i].first == account && purpose == sealed_for;
        ASSERT_EQ(opened.has_value(), should_open) << account << " " << i << " " << static_cast<int>(purpose);
        if (should_open) {
          EXPECT_EQ(*opened, secret);
        } else {
          EXPECT_EQ(opened.error().message(), "CryptUnprotectData (was config.toml copied from another computer?)");
          // The Windows error must stay attached as the cause, since the message alone gives just
          // a hint.
          ASSERT_NE(opened.error().cause(), nullptr);
        }
      }
    }
  }
}

TEST_F(ConfigTest, AnotherComputerCantOpenAnything) {
  std::vector<std::string> texts;
  for (auto purpose : kAll) texts.push_back(*protect_config_value(purpose, std::string_view("123456")));
  // The same account name on a different computer is still a different identity for data
  // protection.
  switch_account("pc2", "alice");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto r = unprotect_config_value(texts[i], kAll[i]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "CryptUnprotectData (was config.toml copied from another computer?): "
              "Key not valid for use in specified state. (0x8009000B)");
  }
}

TEST_F(ConfigTest, WhitespaceAroundIsFineInsideIsnt) {
  const std::string text = *protect_config_value(ProtectedPurpose::PairingCode, std::string_view("ABC123"));
  EXPECT_TRUE(unprotect_config_value("  " + text + "\n", ProtectedPurpose::PairingCode));
  std::string broken = text;
  // Position 8 lies between two groups of four characters, so the line break is the only thing
  // wrong with the text.
  broken.insert(8, "\n");
  EXPECT_FALSE(unprotect_config_value(broken, ProtectedPurpose::PairingCode));
  std::string unpadded = text;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // A blob whose length is a multiple of 3 has no padding to remove, and then there is nothing to
  // test.
  if (unpadded != text) {
    EXPECT_FALSE(unprotect_config_value(unpadded, ProtectedPurpose::PairingCode));
  }
  // Valid base64 for three bytes, so this gets past the decoder and fails when the blob is opened.
  EXPECT_FALSE(unprotect_config_value("AAAA", ProtectedPurpose::PairingCode));
}

TEST_F(ConfigTest, SealingFailureNamesTheCall) {
  account_->fail_next_protect(platform::kHresultFail);
  auto r = protect_config_value(ProtectedPurpose::HostIdentity, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "CryptProtectData: Unspecified error (0x80004005)");
  EXPECT_EQ(account_->last_description(), u"");
  // The forced failure applies to one call, so the same request now succeeds and its description
  // is recorded.
  ASSERT_TRUE(protect_config_value(ProtectedPurpose::HostIdentity, std::string_view("x")));
  EXPECT_EQ(account_->last_description(), u"Corvane");
}

}  // namespace
}  // namespace corvane::config
