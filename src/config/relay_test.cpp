/*
 * Follows the relay settings from text to published value: fingerprints are parsed, settings are
 * built from three texts, published through the watched cell and saved to the config file. Tests
 * that need a file seed it with write or refresh_config_file, call the code, then compare text()
 * or the cell's value. The cell is built on first use, so a test that wants its own start values
 * writes them before touching relay_settings_cell. The trust store tests use separate
 * ConfigTrustStore objects to tell what came from the file from what one object holds in memory.
 */
#include "src/config/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "src/config/test_fixture.h"

namespace corvane::config {
namespace {

using testing::ConfigTest;
using testing::expect_valid_toml;

constexpr std::string_view kRelaySettingsLog = "corvane_lib::config";
const std::string kDigits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The two dereferences unwrap the Result and then the optional, so `hex` must be a valid,
// non-empty fingerprint.
Fingerprint fp_of(std::string_view hex) { return **parse_server_fingerprint(hex); }

TEST(ServerFingerprint, TextForms) {
  EXPECT_TRUE(is_web_pki_keyword(" WebPKI "));
  EXPECT_TRUE(is_web_pki_keyword("CA"));
  EXPECT_FALSE(is_web_pki_keyword("web pki"));
  EXPECT_EQ(parse_server_fingerprint("")->has_value(), false);
  // Separators alone leave no digits, which counts as no fingerprint given, not as an error.
  EXPECT_EQ(parse_server_fingerprint(" : ")->has_value(), false);
  // Sixteen pairs joined by colons, a line break, then sixteen joined by spaces: 32 + 32 digits.
  // Mixed case comes back as lower case.
  auto upper = parse_server_fingerprint(
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\n00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
  ASSERT_TRUE(upper && *upper);
  EXPECT_EQ(hex_encode_fingerprint(**upper), kDigits);
  auto short_one = parse_server_fingerprint(kDigits.substr(0, 62));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message(), "the server certificate fingerprint must be 64 hex digits, got 62");
  // 64 good digits and then a bad character: the character is reported when it is reached, before
  // the digits are counted.
  auto odd = parse_server_fingerprint(kDigits + "g");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "the server certificate fingerprint contains 'g': expected 64 hex digits");
  // A vertical tab isn't one of the separators the parser skips, so it is reported, in escaped
  // form.
  EXPECT_EQ(parse_server_fingerprint("\v").error().message(),
            "the server certificate fingerprint contains '\\u{b}': expected 64 hex digits");
}

TEST_F(ConfigTest, SettingsFromTheThreeKeys) {
  auto web = build_relay_settings("r:1", " webPKI ", "  fb:443 ");
  EXPECT_TRUE(std::holds_alternative<WebPki>(web.trust));
  EXPECT_EQ(web.fallback, "fb:443");
  EXPECT_EQ(web.host_name, "test-pc");
  EXPECT_EQ(web.host_os, "Test OS 1.0");
  auto tofu = build_relay_settings("r:1", "", "  ");
  EXPECT_TRUE(std::holds_alternative<TrustOnFirstUse>(tofu.trust));
  EXPECT_FALSE(tofu.fallback);
  // The server text is kept as given, leading space included, while the fallback above lost its
  // spaces.
  auto pin = build_relay_settings(" r:1", kDigits, "");
  ASSERT_TRUE(std::holds_alternative<PinnedSha256>(pin.trust));
  EXPECT_EQ(canonical_trust_text(pin.trust), kDigits);
  EXPECT_EQ(pin.server, " r:1");

  log::Capture logs;
  // 62 digits don't parse. The result is still a pin, not trust on first use, and the fallback is
  // dropped although one was given.
  auto bad = build_relay_settings("r:1", kDigits.substr(0, 62), "fb:443");
  ASSERT_TRUE(std::holds_alternative<PinnedSha256>(bad.trust));
  EXPECT_EQ(std::get<PinnedSha256>(bad.trust).fingerprint, Fingerprint{});
  EXPECT_FALSE(bad.fallback);
  EXPECT_TRUE(logs.contains(kRelaySettingsLog, log::Level::err,
                            "config.toml: invalid server_fp (the server certificate fingerprint must be 64 hex "
                            "digits, got 62), refusing to connect"));
}

TEST_F(ConfigTest, CellStartsFromTheLoadedSettings) {
  // The empty server_fp is present in the file, so it replaces the built-in "webpki" and selects
  // trust on first use.
  write("server = \"a:1\"\nserver_fp = \"\"\nserver_fallback = \"a:443\"\n");
  auto s = relay_settings_cell().get();
  EXPECT_EQ(s->server, "a:1");
  EXPECT_EQ(s->fallback, "a:443");
  EXPECT_TRUE(std::holds_alternative<TrustOnFirstUse>(s->trust));
}

TEST_F(ConfigTest, ApplyPublishesOnlyChanges) {
  // Without server_fp the built-in "webpki" holds, so the first apply below repeats the current
  // settings and must give neither a new version nor a log line.
  write("server = \"a:1\"\nserver_fallback = \"a:443\"\n");
  auto& cell = relay_settings_cell();
  const auto v0 = cell.version();
  log::Capture logs;
  apply_relay_server_settings("a:1", "webpki");
  EXPECT_EQ(cell.version(), v0);
  EXPECT_TRUE(logs.lines().empty());

  boost::asio::io_context io;
  std::shared_ptr<const RelaySettings> seen;
  // The completion handler rethrows what the coroutine threw, so a failure comes out of poll or
  // run instead of being lost.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    seen = (co_await cell.changed(v0)).value;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Lets the coroutine reach its wait on the cell before the change is published; run then carries
  // it to its end.
  io.poll();
  apply_relay_server_settings("b:2", "");
  io.run();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->server, "b:2");
  EXPECT_FALSE(seen->fallback);  // chosen at run time
  EXPECT_TRUE(logs.contains(kRelaySettingsLog, log::Level::info, "relay server settings changed server=b:2 pinned=false"));
  apply_relay_server_settings("a:1", kDigits);
  EXPECT_EQ(cell.get()->fallback, "a:443");  // the start's server keeps its fallback
  EXPECT_TRUE(logs.contains(kRelaySettingsLog, log::Level::info, "relay server settings changed server=a:1 pinned=true"));
}

TEST_F(ConfigTest, SavingWritesOrRemovesTheKeys) {
  ASSERT_TRUE(refresh_config_file());
  ASSERT_TRUE(save_relay_server_settings("my.relay:4433", ""));
  expect_golden("relay_saved.toml", text());
  expect_valid_toml(text());
  EXPECT_EQ(relay_settings_cell().get()->server, "my.relay:4433");
  // Both values are the built-in ones, so both keys are removed and the file is the plain template
  // again.
  ASSERT_TRUE(save_relay_server_settings("relay.vantorel.net:4433", "webpki"));
  expect_golden("template_en.toml", text());
  // After a restart, "" is still trust on first use.
  ASSERT_TRUE(save_relay_server_settings("x:1", ""));
  // Drops the state in memory, so the next read of the cell goes through the file. The empty
  // server_fp must really have been written, since a missing key would mean "webpki".
  reset();
  EXPECT_TRUE(std::holds_alternative<TrustOnFirstUse>(relay_settings_cell().get()->trust));
}

TEST_F(ConfigTest, ARemovedFirstKeyLeavesTheOpeningParagraph) {
  // Removing `server` takes the comment right above it along, but not the paragraph that a blank
  // line sets apart.
  write("# opening\n\n# about server\nserver = \"x:1\"\n\n# about theme\ntheme = \"dark\"\n");
  ASSERT_TRUE(save_relay_server_settings("relay.vantorel.net:4433", "webpki"));
  EXPECT_EQ(text(), "# opening\n\n# about theme\ntheme = \"dark\"\n");
}

TEST_F(ConfigTest, AFailedSaveChangesNothing) {
  // A key without a value is a syntax error, so the edit fails. The cell must then still hand out
  // the very same object, and the file must keep its text.
  write("server = \n");
  const auto before = relay_settings_cell().get();
  EXPECT_FALSE(save_relay_server_settings("x:1", ""));
  EXPECT_EQ(relay_settings_cell().get(), before);
  EXPECT_EQ(text(), "server = \n");
}

TEST_F(ConfigTest, HostileServerTextStaysAString) {
  ASSERT_TRUE(refresh_config_file());
  // Pasted between quotes unescaped, this text would end the string and open a [code] table with a
  // secret. Written as a TOML string it reads back whole.
  const std::string hostile = "x:1\"\n[code]\nsecret = \"pwn";
  ASSERT_TRUE(save_relay_server_settings(hostile, ""));
  expect_valid_toml(text());
  auto p = parse_toml(text());
  EXPECT_EQ((*p)["server"].value<std::string>(), hostile);
  // The lookup goes through the file's own [code] table, which has to exist for this check to run.
  EXPECT_FALSE((*p)["code"].as_table()->contains("secret"));
  ConfigTrustStore store;
  store.save(hostile, fp_of(kDigits));
  p = parse_toml(text());
  EXPECT_EQ((*p)["server_trust"]["server"].value<std::string>(), hostile);
  EXPECT_EQ(store.load(hostile), fp_of(kDigits));
}

TEST_F(ConfigTest, TrustOnFirstUseRemembersInTheFile) {
  ASSERT_TRUE(refresh_config_file());
  ConfigTrustStore store;
  EXPECT_FALSE(store.load("r:1"));
  store.save("r:1", fp_of(kDigits));
  expect_golden("server_trust.toml", text());
  expect_valid_toml(text());
  // A new object has no entry in memory, so a match here must come from the file.
  ConfigTrustStore later;  // the next process
  EXPECT_EQ(later.load("r:1"), fp_of(kDigits));
  EXPECT_FALSE(later.load("other:1"));
  // Another server replaces the record.
  Fingerprint other{};
  other[31] = 1;
  later.save("other:1", other);
  auto p = parse_toml(text());
  EXPECT_EQ((*p)["server_trust"]["server"].value<std::string>(), "other:1");
  EXPECT_FALSE(ConfigTrustStore().load("r:1"));
}

TEST_F(ConfigTest, HandWrittenTrustRecordIsAccepted) {
  // An inline table, spaces around the server and an upper-case fingerprint with colons are all
  // accepted in a record edited by hand.
  write("server_trust = { server = \" r:1 \", fp = \"00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\" }\n");
  EXPECT_EQ(ConfigTrustStore().load("r:1"), fp_of(kDigits));
  // Four digits are no fingerprint, so the record counts as absent and load gives nothing.
  write("[server_trust]\nserver = \"r:1\"\nfp = \"abcd\"\n");
  EXPECT_FALSE(ConfigTrustStore().load("r:1"));
}

TEST_F(ConfigTest, AnUnwritableFileKeepsTheFingerprintInMemory) {
  // The syntax error stops the edit, so save keeps the fingerprint in the object's memory. The log
  // line is checked in two pieces, leaving out the reason in the brackets.
  write("broken = \n");
  ConfigTrustStore store;
  log::Capture logs;
  store.save("r:1", fp_of(kDigits));
  EXPECT_TRUE(logs.contains(kRelaySettingsLog, log::Level::info, "can't save the server certificate fingerprint ("));
  EXPECT_TRUE(logs.contains(kRelaySettingsLog, log::Level::info, "), keeping it in memory"));
  EXPECT_EQ(store.load("r:1"), fp_of(kDigits));
  EXPECT_FALSE(store.load("r:2"));
  EXPECT_EQ(text(), "broken = \n");
}

}  // namespace
}  // namespace corvane::config
