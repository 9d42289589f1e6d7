/*
 * Loads the settings once for the process and writes changed keys back to config.toml. load_config
 * reads and parses the file and hands the table to config_from_toml; current_config keeps the
 * first result behind a mutex. The save functions go the other way, each through one
 * update_config_file call, and don't touch the kept record.
 */
#include "src/config/settings.h"

#include <mutex>

#include "base/log.h"
#include "src/config/store.h"
#include "src/config/texts.h"

namespace corvane::config {
namespace {

constexpr std::string_view kSettingsLogTarget = "corvane_lib::config";

std::mutex g_config_mutex;
std::shared_ptr<const Config> g_config;

Result<void> set_root(std::string_view key, const TomlValue& value) {
  // Looked up before the update begins, so the callback only edits the document.
  const UiLanguage lang = current_ui_language();
  return update_config_file([&](TomlDocument& doc) -> Result<void> {
    toml_root_insert(doc, key, value, key_comment(key, lang));
    return {};
  });
}

}  // namespace

Config load_config() {
  auto path = config_file_path();
  if (!path) return default_config();
  auto log = log::get(kSettingsLogTarget);
  auto text = read_config_file_text();
  if (!text) {
    log->error("{:#}; using the defaults", text.error());
    return default_config();
  }
  // Success without a text is not an error: the defaults are returned and nothing is logged.
  if (!*text) return default_config();
  auto parsed = parse_toml(**text);
  if (!parsed) {
    log->error("{}: {:#}; using the defaults", path->string(), parsed.error());
    return default_config();
  }
  return config_from_toml(*parsed);
}

std::shared_ptr<const Config> current_config() {
  std::lock_guard lock(g_config_mutex);
  // The load runs with g_config_mutex held, and the mutex isn't recursive, so nothing that
  // load_config calls may call current_config.
  if (!g_config) g_config = std::make_shared<const Config>(load_config());
  return g_config;
}

Result<void> save_theme(Theme theme) { return set_root("theme", TomlValue::string(theme_name(theme))); }

Result<void> save_language(UiLanguage lang) {
  // None has no text of its own in the file; the absent key stands for it.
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
  // Both keys are set in one edit, where two set_root calls would make two.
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
  // Drops only this reference; a caller that still holds the old record can go on reading it.
  g_config.reset();
}
}  // namespace testing

}  // namespace corvane::config
