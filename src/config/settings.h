// The program's settings as read from config.toml, with their defaults,
// validation, and the setters that write them back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "base/error.h"
#include "src/config/ui_language.h"

namespace corvane::config {

enum class AccessMode : std::uint8_t { Hybrid = 0, Assisted = 1, Unattended = 2 };
enum class UpdateChannel : std::uint8_t { Stable = 0, Prerelease = 1 };
enum class Theme : std::uint8_t { System = 0, Light = 1, Dark = 2 };

// `[code]` as the file holds it; the secret is still protected text.
struct CodeRecordText {
  std::int64_t code = 0;
  std::string secret;
  bool operator==(const CodeRecordText&) const = default;
};

struct Config {
  std::string server;           // "host:port"
  std::string server_fp;        // as written; meaning in relay.h
  std::string server_fallback;  // "host:port", may be empty
  AccessMode access_mode = AccessMode::Hybrid;
  bool autostart = true;
  bool privacy_mode = true;
  bool lock_on_end = false;
  bool remote_terminal = true;
  std::optional<std::string> terminal_shell;  // a whole command line
  bool prevent_sleep = false;
  bool pause_awdl = false;
  UpdateChannel update_channel = UpdateChannel::Stable;
  bool check_updates = true;
  std::optional<UiLanguage> language;  // none: follow the system
  Theme theme = Theme::System;
  std::optional<CodeRecordText> code;
};

// The process's settings: loaded by the first call (concurrent first callers
// wait for that one load) and kept, read-only, for the life of the process.
// The setters below change the file, not this record.
std::shared_ptr<const Config> current_config();

// Reads config.toml without the lock. Never fails: problems give defaults,
// with the log lines of target "corvane_lib::config".
Config load_config();
Config default_config();
// The settings of a parsed config.toml: load_config's reading after the
// parse, with its warnings. No file input or output.
Config config_from_toml(const toml::table& table);

std::optional<UiLanguage> parse_config_language(std::string_view text);
std::optional<Theme> parse_config_theme(std::string_view text);

// Canonical texts as the file holds them.
std::string_view language_code(UiLanguage lang);  // "zh", "en", "pt-BR"
std::string_view theme_name(Theme theme);         // "system", "light", "dark"
std::string_view update_channel_name(UpdateChannel channel);

// Setters: one edit of config.toml each (blocking). A key that exists keeps
// its place and comment; a new one gets its comment in the UI language.
Result<void> save_theme(Theme theme);
// UiLanguage::None removes the key (follow the system language again).
Result<void> save_language(UiLanguage lang);
Result<void> save_autostart(bool on);
Result<void> save_update_settings(UpdateChannel channel, bool check_updates);
Result<void> save_lock_on_end(bool on);
Result<void> save_prevent_sleep(bool on);
Result<void> save_remote_terminal(bool on);

namespace testing {
// Forgets the loaded settings, so the next current_config() loads again.
void reset_current_config();
}  // namespace testing

}  // namespace corvane::config
