/*
 * Runs the save and load functions for console keys, host identity and pairing records against a
 * real config.toml, then checks both the file text and what is read back. The fixture supplies the
 * file and a switchable account, so a test can seal a value as one account and try to open it as
 * another. Sealing and saving are separate steps: load_console_identity only hands out text in
 * to_save, and nothing reaches the file until a save function gets it. Fresh keys are random, so
 * sealed text is masked before it is compared with a golden file.
 */
#include "src/config/identity.h"

#include <sodium.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "src/config/code.h"
#include "src/config/test_fixture.h"

namespace corvane::config {
namespace {

using testing::ConfigTest;
using testing::expect_valid_toml;

// Returns the `keys` entries in file order. A file that doesn't parse and a missing array both
// give an empty list, and an entry that isn't a string shows up as "?", so it still counts towards
// the size.
std::vector<std::string> keys_in_file(const std::string& text) {
  std::vector<std::string> out;
  auto p = parse_toml(text);
  if (!p) return out;
  if (auto* a = (*p)["controller"]["keys"].as_array()) {
    for (auto& i : *a) out.push_back(i.value<std::string>().value_or("?"));
  }
  return out;
}

TEST_F(ConfigTest, ConsoleIdentityIsMadeSavedAndFoundAgain) {
  ASSERT_TRUE(refresh_config_file());
  ConsoleIdentity first = load_console_identity();
  ASSERT_TRUE(first.to_save);
  std::array<std::uint8_t, 32> pub{};
  // Deriving the public key again from the first 32 bytes proves that the two halves belong
  // together and sit in the order secret, then public.
  crypto_scalarmult_base(pub.data(), first.keypair.data());
  EXPECT_TRUE(std::equal(pub.begin(), pub.end(), first.keypair.begin() + 32));
  ASSERT_TRUE(save_controller_key(*first.to_save));
  // Surrounding whitespace is trimmed before the comparison with stored entries, so this second
  // save succeeds without adding a duplicate.
  ASSERT_TRUE(save_controller_key("  " + *first.to_save + "\n"));  // the same text once
  EXPECT_EQ(keys_in_file(text()), std::vector<std::string>{*first.to_save});
  expect_golden("controller.toml", [&] {
    std::string t = text();
    t.replace(t.find(*first.to_save), first.to_save->size(), "KEY");
    return t;
  }());
  ConsoleIdentity again = load_console_identity();
  // An empty to_save is the sign that the key was opened from the file rather than made anew.
  EXPECT_FALSE(again.to_save);
  EXPECT_EQ(again.keypair, first.keypair);
}

TEST_F(ConfigTest, EachAccountFindsItsOwnConsoleIdentity) {
  ConsoleIdentity alice = load_console_identity();
  ASSERT_TRUE(save_controller_key(*alice.to_save));
  switch_account("pc1", "bob");
  ConsoleIdentity bob = load_console_identity();
  ASSERT_TRUE(bob.to_save);
  ASSERT_TRUE(save_controller_key(*bob.to_save));
  // Saving for bob appends and leaves alice's entry alone. Each load then skips the entry that its
  // account can't open, so bob gets past alice's key, which comes first.
  EXPECT_EQ(keys_in_file(text()).size(), 2u);
  EXPECT_EQ(load_console_identity().keypair, bob.keypair);
  switch_account("pc1", "alice");
  EXPECT_EQ(load_console_identity().keypair, alice.keypair);
}

TEST_F(ConfigTest, AnEntryOfTheWrongLengthMakesANewIdentity) {
  // This entry opens without error but holds 5 bytes instead of 32, which sets it apart from an
  // entry that can't be opened at all.
  const std::string wrong = *protect_config_value(ProtectedPurpose::ConsoleIdentity, std::string_view("short"));
  // Loaded while the file has no keys yet, so to_save is filled and can be placed behind the bad
  // entry.
  ConsoleIdentity later = load_console_identity();
  write("[controller]\nkeys = [\"" + wrong + "\", \"" + *later.to_save + "\"]\n");
  ConsoleIdentity id = load_console_identity();
  ASSERT_TRUE(id.to_save);
  // The first entry that opens decides, even with a bad length, so the good key in second place
  // isn't reached.
  EXPECT_NE(id.keypair, later.keypair);
  ASSERT_TRUE(save_controller_key(*id.to_save));
  // The unusable entry is kept and the new key goes last. The next load would therefore stop at
  // the 5-byte entry again.
  EXPECT_EQ(keys_in_file(text()), (std::vector<std::string>{wrong, *later.to_save, *id.to_save}));
}

TEST_F(ConfigTest, AtMost32KeysTheOldestDropped) {
  std::string arr;
  // Builds "k0" to "k31", which fills the list to its limit of 32. Adding "new" would make 33, so
  // "k0" is dropped from the front and "k1" becomes the first.
  for (int i = 0; i < 32; ++i) arr += (i ? ", " : "") + std::string("\"k") + std::to_string(i) + "\"";
  write("[controller]\nkeys = [" + arr + "]\n");
  ASSERT_TRUE(save_controller_key("new"));
  auto keys = keys_in_file(text());
  ASSERT_EQ(keys.size(), 32u);
  EXPECT_EQ(keys.front(), "k1");
  EXPECT_EQ(keys.back(), "new");
}

TEST_F(ConfigTest, ControllerKeyChecks) {
  write("controller = \"x\"\n");
  EXPECT_EQ(save_controller_key("k").error().chain(), "`controller` in config.toml must be a table");
  // The refused save must leave the file exactly as it was.
  EXPECT_EQ(text(), "controller = \"x\"\n");
  // One text per check: nothing left after trimming, a line break inside, and 1025 characters,
  // which is too long.
  for (std::string bad : {std::string("  "), std::string("a\nb"), std::string(1025, 'a')}) {
    EXPECT_EQ(save_controller_key(bad).error().chain(), "invalid controller key");
  }
  // A hostile key text is escaped, never a new key or table.
  write("a = 1\n");
  ASSERT_TRUE(save_controller_key("x\"] [evil]"));
  expect_valid_toml(text());
  EXPECT_EQ(keys_in_file(text()), std::vector<std::string>{"x\"] [evil]"});
}

TEST_F(ConfigTest, ConsoleIdentityThatCantBeSealedLivesInMemory) {
  // Makes just the next sealing call fail. The key pair is still made, but without sealed text
  // there is nothing to save.
  account_->fail_next_protect(platform::kHresultFail);
  log::Capture logs;
  ConsoleIdentity id = load_console_identity();
  EXPECT_FALSE(id.to_save);
  EXPECT_TRUE(logs.contains("corvane_lib::config", log::Level::warn,
                            "can't encrypt the console's identity (CryptProtectData: Unspecified error "
                            "(0x80004005)), it's only kept until restart"));
}

TEST_F(ConfigTest, HostRecordsRoundTrip) {
  chinese();
  ASSERT_TRUE(refresh_config_file());
  std::array<std::uint8_t, 32> secret{};
  secret[0] = 9;
  const std::string key_text = *protect_config_value(ProtectedPurpose::HostIdentity, secret);
  ASSERT_TRUE(save_host_identity(key_text));
  std::vector<PairedController> paired(2);
  paired[0].key[0] = 0xab;
  // The name holds quotes, line breaks and a [host] header. Written without escaping, it would end
  // its string and set a second `key`.
  paired[0].name = "Laptop \"evil\"\n[host]\nkey = \"x\"";
  paired[0].since_ms = 1769847300000;  // 2026-01-31T08:15:00Z
  paired[1].key[31] = 1;
  // 100 characters go in and 64 come back, as checked below. This entry also leaves since_ms at 0
  // to cover an unknown pairing time.
  paired[1].name = std::string(100, 'n');
  const std::string pairing = *protect_config_value(ProtectedPurpose::PairingCode, std::string_view("A1B2C3"));
  ASSERT_TRUE(save_host_pairing(pairing, true, paired));
  expect_valid_toml(text());
  std::string masked = text();
  // The sealed texts are replaced by fixed words so that the rest of the file, including its
  // comments in the chosen language, can be compared exactly.
  masked.replace(masked.find(key_text), key_text.size(), "KEY");
  masked.replace(masked.find(pairing), pairing.size(), "PAIRING");
  expect_golden("host_zh.toml", masked);

  HostRecords r = read_host_records();
  ASSERT_TRUE(r.key);
  EXPECT_EQ(*r.key, std::vector<std::uint8_t>(secret.begin(), secret.end()));
  EXPECT_EQ(r.pairing, "A1B2C3");
  EXPECT_TRUE(r.pairing_locked);
  ASSERT_EQ(r.paired.size(), 2u);
  EXPECT_EQ(r.paired[0], paired[0]);
  EXPECT_EQ(r.paired[1].name, std::string(64, 'n'));
  EXPECT_EQ(r.paired[1].since_ms, 0);

  // An empty list removes [[paired]].
  ASSERT_TRUE(save_host_pairing(pairing, false, {}));
  EXPECT_EQ(text().find("[[paired]]"), std::string::npos);
}

TEST_F(ConfigTest, PairedEntriesAreCheckedWhenRead) {
  const std::string upper(64, 'A');
  // Three checks in one file: `pairing_locked` is a string, not a boolean, and so reads as false;
  // a key of 63 hex digits drops its entry; 64 upper-case digits are accepted.
  write("host = { pairing_locked = \"yes\" }\n"
        "[[paired]]\nkey = \"" + std::string(63, 'a') + "\"\n"
        "[[paired]]\nkey = \"" + upper + "\"\nsince = 2026-01-31T08:15:00Z\n");
  HostRecords r = read_host_records();
  EXPECT_FALSE(r.pairing_locked);
  // A bad entry is skipped by itself and doesn't stop the ones after it from being read.
  ASSERT_EQ(r.paired.size(), 1u);
  EXPECT_EQ(r.paired[0].key[0], 0xaa);
  EXPECT_EQ(r.paired[0].since_ms, 1769847300000);
}

TEST_F(ConfigTest, PairedSinceIsADateOrDateTimeElseUnknown) {
  struct Case {
    std::string_view since;
    std::int64_t ms;
  };
  // The two expected times differ by 29700000 ms, which is 8 h 15 min. An offset is subtracted:
  // 10:15 at +02:00 is 08:15 UTC, and 08:00 at +08:00 is midnight UTC. A time alone, an integer
  // and a quoted date give 0.
  const Case cases[] = {
      {"2026-01-31T08:15:00Z", 1769847300000},
      {"2026-01-31T10:15:00+02:00", 1769847300000},
      {"2026-01-31T08:15:00", 1769847300000},  // no offset: UTC
      {"2026-01-31", 1769817600000},           // a date alone: midnight UTC
      {"2026-01-31T08:00:00+08:00", 1769817600000},
      {"08:15:00", 0},
      {"1769847300000", 0},
      {"\"2026-01-31T08:15:00Z\"", 0},
  };
  for (const auto& c : cases) {
    write(fmt::format("[[paired]]\nkey = \"{}\"\nsince = {}\n", std::string(64, 'a'), c.since));
    HostRecords r = read_host_records();
    // A `since` that can't be used costs only the time; the paired entry itself is kept.
    ASSERT_EQ(r.paired.size(), 1u) << c.since;
    EXPECT_EQ(r.paired[0].since_ms, c.ms) << c.since;
  }
}

TEST_F(ConfigTest, AHostKeyFromAnotherComputerIsWarnedAndMissing) {
  const std::string key_text = *protect_config_value(ProtectedPurpose::HostIdentity, std::string_view("k"));
  write("[host]\nkey = \"" + key_text + "\"\n");
  // The account name stays the same and only the computer changes, which is enough to make the
  // stored key unreadable.
  switch_account("pc2", "alice");
  log::Capture logs;
  HostRecords r = read_host_records();
  EXPECT_FALSE(r.key);
  EXPECT_EQ(logs.count("corvane_lib::config", log::Level::warn, "config.toml: can't read [host] key (CryptUnprotectData"),
            1u);
}

// Tables that writers add keys to, written inline or by dotted keys: the save
// rewrites them as `[name]` tables with every key they had, instead of
// refusing and so blocking every later save.
struct InlineTableCase {
  const char* name;
  std::string before;
  // Held as a function so that it runs after `before` has been written, not while the case table
  // is being built.
  std::function<Result<void>()> save;
  std::string table;
  std::vector<std::string> kept;  // keys of `table` that must keep their values
};

TEST_F(ConfigTest, WritersRewriteInlineAndDottedTables) {
  const std::string pairing = *protect_config_value(ProtectedPurpose::PairingCode, std::string_view("A1B2C3"));
  const InlineTableCase cases[] = {
      {"inline host", "# top\n\n# mine\nhost = { key = \"x\", other = [1, 2] } # note\nautostart = false\n",
       [] { return save_host_identity("y"); }, "host", {"other"}},
      {"dotted host", "host.key = \"x\"\nhost.other = 1979-05-27\n", [] { return save_host_identity("y"); }, "host",
       {"other"}},
      {"inline host, pairing", "host = { key = \"x\" }\n",
       [&] { return save_host_pairing(pairing, true, {}); }, "host", {"key"}},
      {"inline controller", "controller = { keys = [\"k1\"], note = \"n\" }\n",
       [] { return save_controller_key("k2"); }, "controller", {"note"}},
      {"inline code", "code = { code = 1, secret = \"s\", extra = 'e' }\n",
       [] { return save_control_code(SavedControlCode{7, {}}); }, "code", {"extra"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before);
    // Parsed from the original text, so that values can be compared with the file after the save.
    const auto before = parse_toml(c.before);
    ASSERT_TRUE(before);
    ASSERT_TRUE(c.save()) << text();
    expect_valid_toml(text());
    const auto after = parse_toml(text());
    ASSERT_TRUE(after) << text();
    EXPECT_NE(text().find("[" + c.table + "]"), std::string::npos) << text();
    for (const auto& key : c.kept) {
      // The type is compared as well as the text, so a date such as 1979-05-27 may not come back
      // as a string that merely looks the same.
      EXPECT_EQ((*after)[c.table][key].node()->type(), (*before)[c.table][key].node()->type()) << key;
      EXPECT_EQ(TomlValue::from_node(*(*after)[c.table][key].node()).text(),
                TomlValue::from_node(*(*before)[c.table][key].node()).text())
          << key;
    }
    // Whatever else the file held is still there.
    for (const auto& [k, v] : *before) {
      if (k.str() != c.table) {
        EXPECT_TRUE(after->contains(k.str())) << k.str();
      }
    }
  }
  // Only something that is a single table can be rewritten. A plain string and an array of tables
  // are both refused with the same message.
  write("host = \"x\"\n");
  EXPECT_EQ(save_host_identity("y").error().chain(), "`host` in config.toml must be a table");
  write("[[host]]\n");
  EXPECT_EQ(save_host_identity("y").error().chain(), "`host` in config.toml must be a table");
}

}  // namespace
}  // namespace corvane::config
