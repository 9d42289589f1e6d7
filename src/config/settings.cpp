#include "src/config/settings.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "src/config/store.h"
#include "src/config/texts.h"

namespace corvane::config {
namespace {

constexpr std::string_view kTarget = "corvane_lib::config";

std::mutex g_config_mutex;
std::shared_ptr<const Config> g_config;

std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

Result<void> set_root(std::string_view key, const TomlValue& value) {
  const UiLanguage lang = current_ui_language();
  return update_config_file([&](TomlDocument& doc) -> Result<void> {
    toml_root_insert(doc, key, value, key_comment(key, lang));
    return {};
  });
}

}  // namespace

Config default_config() {
  Config c;
  c.server = std::string(kBuiltinRelayServer);
  c.server_fp = std::string(kBuiltinServerFp);
  c.server_fallback = std::string(kBuiltinRelayFallback);
  return c;
}

std::optional<UiLanguage> parse_config_language(std::string_view text) {
  const std::string t = trim(text);
  if (t == "zh") return UiLanguage::Chinese;
  if (t == "en") return UiLanguage::English;
  if (t == "pt" || t == "pt-BR" || t == "pt-br" || t == "pt_BR") return UiLanguage::PortugueseBrazil;
  return std::nullopt;
}

std::optional<Theme> parse_config_theme(std::string_view text) {
  const std::string t = ascii_lower(trim(text));
  if (t == "system" || t == "auto") return Theme::System;
  if (t == "light") return Theme::Light;
  if (t == "dark") return Theme::Dark;
  return std::nullopt;
}

std::string_view language_code(UiLanguage lang) {
  switch (lang) {
    case UiLanguage::Chinese: return "zh";
    case UiLanguage::PortugueseBrazil: return "pt-BR";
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

Config load_config() {
  Config c = default_config();
  auto path = config_file_path();
  if (!path) return c;
  auto log = log::get(kTarget);
  std::string text;
  {
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
      const int err = errno;
      std::error_code ec;
      if (!std::filesystem::exists(*path, ec) && !ec) return c;
      log->error("can't read {}: {}; using the defaults", path->string(),
                 std::error_code(err != 0 ? err : EIO, std::generic_category()).message());
      return c;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  auto parsed = parse_toml(text);
  if (!parsed) {
    log->error("{}: {:#}; using the defaults", path->string(), parsed.error());
    return c;
  }
  const toml::table& t = *parsed;

  if (auto v = t["server"].value<std::string>()) {
    if (auto s = trim(*v); !s.empty()) c.server = s;
  }
  if (auto v = t["server_fp"].value<std::string>()) c.server_fp = *v;
  if (auto v = t["server_fallback"].value<std::string>()) c.server_fallback = trim(*v);
  if (auto v = t["access_mode"].value<std::string>()) {
    const std::string m = ascii_lower(trim(*v));
    if (m == "hybrid") c.access_mode = AccessMode::Hybrid;
    else if (m == "assisted") c.access_mode = AccessMode::Assisted;
    else if (m == "unattended") c.access_mode = AccessMode::Unattended;
    else log->warn("config.toml: unknown access_mode {}, using hybrid", *v);
  }
  auto read_bool = [&](std::string_view key, bool& field) {
    if (auto v = t[key].value<bool>()) field = *v;
  };
  read_bool("autostart", c.autostart);
  read_bool("privacy_mode", c.privacy_mode);
  read_bool("lock_on_end", c.lock_on_end);
  read_bool("remote_terminal", c.remote_terminal);
  if (auto v = t["terminal_shell"].value<std::string>()) {
    if (auto s = trim(*v); !s.empty()) c.terminal_shell = s;
  }
  read_bool("prevent_sleep", c.prevent_sleep);
  read_bool("pause_awdl", c.pause_awdl);
  if (auto v = t["update_channel"].value<std::string>()) {
    const std::string ch = trim(*v);
    if (ch == "stable") c.update_channel = UpdateChannel::Stable;
    else if (ch == "prerelease") c.update_channel = UpdateChannel::Prerelease;
    else log->warn("config.toml: unknown update_channel {}, using the stable channel", *v);
  }
  read_bool("check_updates", c.check_updates);
  if (auto v = t["language"].value<std::string>()) {
    c.language = parse_config_language(*v);
    if (!c.language) log->warn("config.toml: unknown language {}, following the system language", *v);
  }
  if (auto v = t["theme"].value<std::string>()) {
    if (auto th = parse_config_theme(*v)) c.theme = *th;
    else log->warn("config.toml: unknown theme {}, following the system", *v);
  }
  if (const toml::table* code = t["code"].as_table()) {
    auto number = (*code)["code"].value_exact<std::int64_t>();
    auto secret = (*code)["secret"].value_exact<std::string>();
    if (number && secret) c.code = CodeRecordText{*number, *secret};
  }
  return c;
}

std::shared_ptr<const Config> current_config() {
  std::lock_guard lock(g_config_mutex);
  if (!g_config) g_config = std::make_shared<const Config>(load_config());
  return g_config;
}

Result<void> save_theme(Theme theme) { return set_root("theme", TomlValue::string(theme_name(theme))); }

Result<void> save_language(UiLanguage lang) {
  if (lang == UiLanguage::None) {
    return update_config_file([](TomlDocument& doc) -> Result<void> {
      toml_root_remove(doc, "language");
      return {};
    });
  }
  return set_root("language", TomlValue::string(language_code(lang)));
}

Result<void> save_autostart(bool on) { return set_root("autostart", TomlValue::boolean(on)); }

Result<void> save_update_settings(UpdateChannel channel, bool check_updates) {
  const UiLanguage lang = current_ui_language();
  return update_config_file([&](TomlDocument& doc) -> Result<void> {
    toml_root_insert(doc, "update_channel", TomlValue::string(update_channel_name(channel)),
                     key_comment("update_channel", lang));
    toml_root_insert(doc, "check_updates", TomlValue::boolean(check_updates), key_comment("check_updates", lang));
    return {};
  });
}

Result<void> save_lock_on_end(bool on) { return set_root("lock_on_end", TomlValue::boolean(on)); }
Result<void> save_prevent_sleep(bool on) { return set_root("prevent_sleep", TomlValue::boolean(on)); }
Result<void> save_remote_terminal(bool on) { return set_root("remote_terminal", TomlValue::boolean(on)); }

namespace testing {
void reset_current_config() {
  std::lock_guard lock(g_config_mutex);
  g_config.reset();
}
}  // namespace testing

}  // namespace corvane::config
