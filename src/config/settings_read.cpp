// Reading the settings from a parsed file: no file input or output, so the
// settings of any text can be checked on their own.
#include <toml++/toml.h>

#include "base/encoding.h"
#include "base/log.h"
#include "src/config/settings.h"
#include "src/config/texts.h"

namespace corvane::config {
namespace {

constexpr std::string_view kReadLogTarget = "corvane_lib::config";

std::string trimmed_value(std::string_view s) { return std::string(trim_ascii(s)); }

// Changes A to Z only, whatever the locale: 'D' (68) becomes 'd' (100).
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

}  // namespace

// Sets the three relay texts; the other defaults are the member initialisers of Config.
// config_from_toml starts from this value, so a key that is missing or refused keeps what it has
// here.
Config default_config() {
  Config c;
  c.server = std::string(kBuiltinRelayServer);
  c.server_fp = std::string(kBuiltinServerFp);
  c.server_fallback = std::string(kBuiltinRelayFallback);
  return c;
}

// Case counts, unlike for themes: "pt-br" matches, but "pt_br" and "EN" give nothing.
std::optional<UiLanguage> parse_config_language(std::string_view text) {
  const std::string t = trimmed_value(text);
  if (t == "zh") return UiLanguage::Chinese;
  if (t == "en") return UiLanguage::English;
  if (t == "pt" || t == "pt-BR" || t == "pt-br" || t == "pt_BR") return UiLanguage::PortugueseBrazil;
  return std::nullopt;
}

std::optional<Theme> parse_config_theme(std::string_view text) {
  const std::string t = ascii_lower(trimmed_value(text));
  // "auto" is accepted when reading, but theme_name writes "system" for the same value.
  if (t == "system" || t == "auto") return Theme::System;
  if (t == "light") return Theme::Light;
  if (t == "dark") return Theme::Dark;
  return std::nullopt;
}

std::string_view language_code(UiLanguage lang) {
  switch (lang) {
    case UiLanguage::Chinese: return "zh";
    case UiLanguage::PortugueseBrazil: return "pt-BR";
    // UiLanguage::None would also end here as "en", so save_language deals with it before asking
    // for a code.
    default: return "en";
  }
}

std::string_view theme_name(Theme theme) {
  switch (theme) {
    case Theme::Light: return "light";
    case Theme::Dark: return "dark";
    default: return "system";
  }
}

std::string_view update_channel_name(UpdateChannel channel) {
  return channel == UpdateChannel::Prerelease ? "prerelease" : "stable";
}

// Every read is exact: toml++'s value<bool>() would take an integer, where a
// value of the wrong type keeps its default.
Config config_from_toml(const toml::table& t) {
  Config c = default_config();
  auto log = log::get(kReadLogTarget);

  if (auto v = t["server"].value_exact<std::string>()) {
    // A blank server is ignored and the built-in one stays. A blank server_fallback is taken, as
    // an empty text.
    if (auto s = trimmed_value(*v); !s.empty()) c.server = s;
  }
  // Kept as written, because the fingerprint parser and the keyword check skip spaces themselves.
  // An empty text is a choice of its own, trust on first use, and must not turn into the default.
  if (auto v = t["server_fp"].value_exact<std::string>()) c.server_fp = *v;
  if (auto v = t["server_fallback"].value_exact<std::string>()) c.server_fallback = trimmed_value(*v);
  if (auto v = t["access_mode"].value_exact<std::string>()) {
    // Compared in lower case, so " Unattended " matches; the warning shows the text as the file
    // has it.
    const std::string m = ascii_lower(trimmed_value(*v));
    if (m == "hybrid") c.access_mode = AccessMode::Hybrid;
    else if (m == "assisted") c.access_mode = AccessMode::Assisted;
    else if (m == "unattended") c.access_mode = AccessMode::Unattended;
    else log->warn("config.toml: unknown access_mode {}, using hybrid", *v);
  }
  // `field` already holds its default, so a missing key or another type, such as autostart = 1,
  // leaves it alone and logs nothing.
  auto read_bool = [&](std::string_view key, bool& field) {
    if (auto v = t[key].value_exact<bool>()) field = *v;
  };
  read_bool("autostart", c.autostart);
  read_bool("privacy_mode", c.privacy_mode);
  read_bool("lock_on_end", c.lock_on_end);
  read_bool("remote_terminal", c.remote_terminal);
  if (auto v = t["terminal_shell"].value_exact<std::string>()) {
    if (auto s = trimmed_value(*v); !s.empty()) c.terminal_shell = s;
  }
  read_bool("prevent_sleep", c.prevent_sleep);
  read_bool("pause_awdl", c.pause_awdl);
  if (auto v = t["update_channel"].value_exact<std::string>()) {
    // Trimmed but not lower-cased: "Prerelease" is unknown, gives a warning and leaves the stable
    // default.
    const std::string ch = trimmed_value(*v);
    if (ch == "stable") c.update_channel = UpdateChannel::Stable;
    else if (ch == "prerelease") c.update_channel = UpdateChannel::Prerelease;
    else log->warn("config.toml: unknown update_channel {}, using the stable channel", *v);
  }
  read_bool("check_updates", c.check_updates);
  if (auto v = t["language"].value_exact<std::string>()) {
    // Unknown text gives an empty optional, the same as no key at all; only the warning differs.
    c.language = parse_config_language(*v);
    if (!c.language) log->warn("config.toml: unknown language {}, following the system language", *v);
  }
  if (auto v = t["theme"].value_exact<std::string>()) {
    if (auto th = parse_config_theme(*v)) c.theme = *th;
    else log->warn("config.toml: unknown theme {}, following the system", *v);
  }
  if (const toml::table* code = t["code"].as_table()) {
    // The record needs both parts with their exact types. With code = 1.0, or without a secret,
    // there is no record and no warning. The secret is not trimmed.
    auto number = (*code)["code"].value_exact<std::int64_t>();
    auto secret = (*code)["secret"].value_exact<std::string>();
    if (number && secret) c.code = CodeRecordText{*number, *secret};
  }
  return c;
}

}  // namespace corvane::config
