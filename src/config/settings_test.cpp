/*
 * Checks how the text of config.toml becomes a Config and how the setters change that text. The
 * reading tests write a small file through the ConfigTest fixture, call load_config and compare
 * fields; where a log::Capture is in place, silence is checked as well as warnings. load_config
 * reads the file again on each call, while current_config keeps its first result until a reset.
 * What the setters write is compared with golden files.
 */
#include "src/config/settings.h"

#include <tuple>

#include <gtest/gtest.h>

#include "base/log.h"
#include "src/config/store.h"
#include "src/config/test_fixture.h"

namespace corvane::config {
namespace {

using testing::ConfigTest;
using testing::expect_valid_toml;

constexpr std::string_view kSettingsLog = "corvane_lib::config";

TEST_F(ConfigTest, NoFileGivesEveryDefaultSilently) {
  // The capture has to exist before the load whose lines it collects; a missing file must leave it
  // empty.
  log::Capture logs;
  const Config c = load_config();
  const Config d = default_config();
  EXPECT_EQ(c.server, "relay.vantorel.net:4433");
  EXPECT_EQ(c.server_fp, "webpki");
  EXPECT_EQ(c.server_fallback, "relay.vantorel.net:443");
  EXPECT_EQ(c.access_mode, AccessMode::Hybrid);
  EXPECT_TRUE(c.autostart && c.privacy_mode && c.remote_terminal && c.check_updates);
  EXPECT_FALSE(c.lock_on_end || c.prevent_sleep || c.pause_awdl);
  EXPECT_FALSE(c.terminal_shell || c.language || c.code);
  EXPECT_EQ(c.theme, Theme::System);
  EXPECT_EQ(c.update_channel, UpdateChannel::Stable);
  EXPECT_EQ(d.server, c.server);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConfigTest, ValuesAreReadTrimmedAndChecked) {
  // Mixes accepted and refused values. The text "yes" is the wrong type for autostart, and
  // "Prerelease" fails on its capital letter, while " Unattended " and "DARK" are matched without
  // regard to case.
  write(R"(server = "  my.relay:1  "
server_fp = " AB "
server_fallback = "  "
access_mode = " Unattended "
autostart = "yes"
privacy_mode = false
terminal_shell = "  pwsh -NoLogo "
update_channel = "Prerelease"
language = "pt_BR"
theme = "DARK"
[code]
code = 42
secret = " c2Vj "
)");
  log::Capture logs;
  const Config c = load_config();
  EXPECT_EQ(c.server, "my.relay:1");
  // Unlike the server, the fingerprint text keeps its spaces at this stage.
  EXPECT_EQ(c.server_fp, " AB ");
  EXPECT_EQ(c.server_fallback, "");
  EXPECT_EQ(c.access_mode, AccessMode::Unattended);
  EXPECT_TRUE(c.autostart);
  EXPECT_FALSE(c.privacy_mode);
  EXPECT_EQ(c.terminal_shell, "pwsh -NoLogo");
  EXPECT_EQ(c.update_channel, UpdateChannel::Stable);
  EXPECT_TRUE(logs.contains(kSettingsLog, log::Level::warn,
                            "config.toml: unknown update_channel Prerelease, using the stable channel"));
  EXPECT_EQ(c.language, UiLanguage::PortugueseBrazil);
  EXPECT_EQ(c.theme, Theme::Dark);
  ASSERT_TRUE(c.code);
  EXPECT_EQ(c.code->code, 42);
  // The secret must come through unchanged, spaces included.
  EXPECT_EQ(c.code->secret, " c2Vj ");
  // The one line is the update_channel warning, so the wrong type of autostart was passed over in
  // silence.
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(ConfigTest, UnknownWordsFallBackWithAWarning) {
  // Three unknown words and one blank server. "ZH" is unknown because language codes are matched
  // with their case; the blank server keeps the built-in one.
  write("access_mode = \"kiosk\"\nlanguage = \"ZH\"\ntheme = \"purple\"\nserver = \"   \"\n");
  log::Capture logs;
  const Config c = load_config();
  EXPECT_EQ(c.access_mode, AccessMode::Hybrid);
  EXPECT_FALSE(c.language);
  EXPECT_EQ(c.theme, Theme::System);
  EXPECT_EQ(c.server, "relay.vantorel.net:4433");
  EXPECT_TRUE(logs.contains(kSettingsLog, log::Level::warn, "config.toml: unknown access_mode kiosk, using hybrid"));
  EXPECT_TRUE(logs.contains(kSettingsLog, log::Level::warn,
                            "config.toml: unknown language ZH, following the system language"));
  EXPECT_TRUE(logs.contains(kSettingsLog, log::Level::warn, "config.toml: unknown theme purple, following the system"));
}

TEST_F(ConfigTest, ValuesOfTheWrongTypeKeepTheirDefaults) {
  // toml++'s value<bool>() takes an integer: `autostart = 0` was read as false.
  const char* bool_keys[] = {"autostart",     "privacy_mode", "lock_on_end",  "remote_terminal",
                             "prevent_sleep", "pause_awdl",   "check_updates"};
  // None of these is a TOML boolean, even where it looks like one: integers, a float, quoted
  // words, a date and an array.
  const char* wrong[] = {"0", "1", "1.0", "\"false\"", "\"true\"", "1979-05-27", "[true]"};
  const Config d = default_config();
  for (const char* key : bool_keys) {
    for (const char* value : wrong) {
      const std::string text = fmt::format("{} = {}\n", key, value);
      write(text);
      log::Capture logs;
      const Config c = load_config();
      // Comparing all seven flags at once also shows a value that ended up in another field.
      EXPECT_EQ(std::tie(c.autostart, c.privacy_mode, c.lock_on_end, c.remote_terminal, c.prevent_sleep, c.pause_awdl,
                         c.check_updates),
                std::tie(d.autostart, d.privacy_mode, d.lock_on_end, d.remote_terminal, d.prevent_sleep, d.pause_awdl,
                         d.check_updates))
          << text;
      EXPECT_TRUE(logs.lines().empty()) << text;
      // Nor is it carried into a recreated file.
      auto rebuilt = build_config_document(text);
      ASSERT_TRUE(rebuilt) << text;
      // The rebuilt document has two top-level entries for every key and value tried; a refused
      // key carried over would raise the count.
      EXPECT_EQ(rebuilt->view()->size(), 2u) << text << rebuilt->render();
    }
  }
  // The same check for the settings read as text, each given an integer.
  for (std::string_view key : {"server", "server_fp", "server_fallback", "access_mode", "terminal_shell",
                               "update_channel", "language", "theme"}) {
    write(fmt::format("{} = 1\n", key));
    log::Capture logs;
    const Config c = load_config();
    EXPECT_EQ(std::tie(c.server, c.server_fp, c.server_fallback, c.access_mode, c.terminal_shell, c.update_channel,
                       c.language, c.theme),
              std::tie(d.server, d.server_fp, d.server_fallback, d.access_mode, d.terminal_shell, d.update_channel,
                       d.language, d.theme))
        << key;
    EXPECT_TRUE(logs.lines().empty()) << key;
  }
  // 1.0 is a float in TOML, so the record is refused although the number is whole.
  write("code = { code = 1.0, secret = \"s\" }\n");
  EXPECT_FALSE(load_config().code);
}

TEST_F(ConfigTest, ThemeAndLanguageWords) {
  EXPECT_EQ(parse_config_theme(" auto "), Theme::System);
  EXPECT_EQ(parse_config_theme("Light"), Theme::Light);
  EXPECT_EQ(parse_config_language("pt"), UiLanguage::PortugueseBrazil);
  EXPECT_EQ(parse_config_language("pt-br"), UiLanguage::PortugueseBrazil);
  EXPECT_EQ(parse_config_language(" en "), UiLanguage::English);
  // Languages are matched with their case and themes are not: "Light" passes above, "EN" doesn't.
  EXPECT_FALSE(parse_config_language("EN"));
  EXPECT_FALSE(parse_config_language("pt_br"));
}

TEST_F(ConfigTest, CodeRecordNeedsAnIntegerAndAString) {
  // In turn: the code is a string, the secret is missing, the secret is an integer, and `code` is
  // no table at all.
  for (std::string_view text : {"[code]\ncode = \"123\"\nsecret = \"s\"\n", "[code]\ncode = 1\n",
                                "[code]\ncode = 1\nsecret = 5\n", "code = 5\n"}) {
    write(text);
    EXPECT_FALSE(load_config().code) << text;
  }
  // An inline table reads like a [code] section, and the reader puts no range on the number.
  write("code = { code = -5, secret = \"s\" }\n");
  ASSERT_TRUE(load_config().code);
  EXPECT_EQ(load_config().code->code, -5);
}

TEST_F(ConfigTest, ASyntaxErrorGivesDefaultsAndOneErrorLine) {
  // The first line is valid by itself, but a syntax error refuses the file as a whole, so
  // autostart comes out as its default, true.
  write("autostart = false\ntheme = \n");
  log::Capture logs;
  const Config c = load_config();
  EXPECT_TRUE(c.autostart);
  // An ASSERT, since the lines below index the first entry and need it to exist.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, log::Level::err);
  EXPECT_TRUE(logs.lines()[0].text.starts_with(file().string() + ": "));
  EXPECT_TRUE(logs.lines()[0].text.ends_with("; using the defaults"));
}

TEST_F(ConfigTest, CurrentConfigLoadsOnceAndLanguageFollowsIt) {
  write("language = \"zh\"\n");
  auto first = current_config();
  write("language = \"en\"\n");
  // Compares the pointers, not the contents: the same object shows that the second text was not
  // loaded. The UI language below stays Chinese for the same reason.
  EXPECT_EQ(current_config(), first);
  EXPECT_EQ(current_ui_language(), UiLanguage::Chinese);
}

// One row of the test below: a setter call and the golden file it should produce. The call is
// stored, not made, so that it runs only once a fresh file is in place.
struct SetterCase {
  const char* golden;
  std::function<Result<void>()> run;
};

TEST_F(ConfigTest, EachSetterWritesItsKeyWithItsComment) {
  const SetterCase cases[] = {
      {"setter_theme.toml", [] { return save_theme(Theme::Dark); }},
      {"setter_language.toml", [] { return save_language(UiLanguage::Chinese); }},
      {"setter_autostart.toml", [] { return save_autostart(false); }},
      {"setter_update.toml", [] { return save_update_settings(UpdateChannel::Prerelease, false); }},
      {"setter_lock_on_end.toml", [] { return save_lock_on_end(true); }},
      {"setter_prevent_sleep.toml", [] { return save_prevent_sleep(true); }},
      {"setter_remote_terminal.toml", [] { return save_remote_terminal(false); }},
  };
  for (const auto& c : cases) {
    // Each case starts without a file and without loaded settings, so what one setter wrote can't
    // show up in the next golden file.
    std::filesystem::remove(file());
    reset();
    ASSERT_TRUE(refresh_config_file());
    ASSERT_TRUE(c.run()) << c.golden;
    expect_golden(c.golden, text());
    expect_valid_toml(text());
  }
}

TEST_F(ConfigTest, SettersKeepExistingKeysAndCommentsInChinese) {
  chinese();
  // The file has `theme` with comments above and beside it, but neither lock_on_end nor language.
  // The three calls therefore replace a value in place, add a key, and remove one that isn't
  // there, which must succeed too.
  write("# 我的注释\ntheme = \"light\" # old\n\n[code]\ncode = 1\n");
  ASSERT_TRUE(save_theme(Theme::System));
  ASSERT_TRUE(save_lock_on_end(true));
  ASSERT_TRUE(save_language(UiLanguage::None));
  expect_golden("setter_zh_existing.toml", text());
  expect_valid_toml(text());
}

}  // namespace
}  // namespace corvane::config
