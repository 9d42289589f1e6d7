/*
 * Turns the relay entries of config.toml into RelaySettings and keeps the current ones in a single
 * cell for the whole process. The cell is built on first use; later changes are written to the
 * file first and then published through the cell. When no fingerprint is configured, trust is
 * decided on first use through ConfigTrustStore, which looks in config.toml and then in memory.
 */
#include "src/config/relay.h"

#include <mutex>

#include "base/encoding.h"
#include "base/log.h"
#include "src/config/settings.h"
#include "src/config/store.h"
#include "src/config/texts.h"
#include "src/host/platform_info.h"

namespace corvane::config {
namespace {

constexpr std::string_view kRelayLogTarget = "corvane_lib::config";

// Guards the creation and reset of g_cell, not the settings held inside it.
std::mutex g_mutex;
std::unique_ptr<Watch<RelaySettings>> g_cell;

std::string trimmed_field(std::string_view s) { return std::string(trim_ascii(s)); }

}  // namespace

RelaySettings build_relay_settings(std::string_view server, std::string_view server_fp, std::string_view fallback) {
  RelaySettings s;
  s.server = std::string(server);
  const auto& platform = host::host_platform_info();
  s.host_name = platform.computer_name;
  s.host_os = platform.os;
  if (is_web_pki_keyword(server_fp)) {
    s.trust = WebPki{};
  } else {
    auto fp = parse_server_fingerprint(server_fp);
    if (!fp) {
      // Text that can't be parsed must not fall through to trust on first use, which would turn a
      // typing mistake into a weaker check. The early return also leaves the fallback unset.
      log::get(kRelayLogTarget)->error("config.toml: invalid server_fp ({:#}), refusing to connect", fp.error());
      s.trust = PinnedSha256{};
      return s;
    }
    // Parsing can succeed without a fingerprint, which means that none is configured.
    if (*fp) {
      s.trust = PinnedSha256{**fp};
    } else {
      s.trust = TrustOnFirstUse{std::make_shared<ConfigTrustStore>()};
    }
  }
  if (auto f = trimmed_field(fallback); !f.empty()) s.fallback = std::move(f);
  return s;
}

Watch<RelaySettings>& relay_settings_cell() {
  {
    std::lock_guard lock(g_mutex);
    if (g_cell) return *g_cell;
  }
  // The config is read and the settings are built without holding the lock. Two threads may both
  // get this far; the second then finds g_cell set and drops its own result, so both return the
  // same cell.
  const auto config = current_config();
  auto built = build_relay_settings(config->server, config->server_fp, config->server_fallback);
  std::lock_guard lock(g_mutex);
  if (!g_cell) g_cell = std::make_unique<Watch<RelaySettings>>(std::move(built));
  return *g_cell;
}

void apply_relay_server_settings(std::string_view server, std::string_view fingerprint) {
  const auto config = current_config();
  relay_settings_cell().update([&](const RelaySettings& current) -> std::optional<RelaySettings> {
    // Returning no value when server and trust both match avoids building the same settings again.
    if (current.server == server && canonical_trust_text(current.trust) == fingerprint) return std::nullopt;
    log::get(kRelayLogTarget)->info("relay server settings changed server={} pinned={}", server, !fingerprint.empty());
    // A relay chosen at run time has no fallback until the next start.
    const std::string_view fallback = server == config->server ? std::string_view(config->server_fallback) : "";
    return build_relay_settings(server, fingerprint, fallback);
  });
}

Result<void> save_relay_server_settings(std::string_view server, std::string_view fingerprint) {
  // Without a config file path there is nothing to write, and the change applies to the running
  // process only.
  if (config_file_path()) {
    const UiLanguage lang = current_ui_language();
    auto saved = update_config_file([&](TomlDocument& doc) -> Result<void> {
      // A value equal to the built-in one is removed rather than written, so the file holds just
      // what differs from the defaults.
      if (server == kBuiltinRelayServer) {
        toml_root_remove(doc, "server");
      } else {
        toml_root_insert(doc, "server", TomlValue::string(server), key_comment("server", lang));
      }
      if (fingerprint == kBuiltinServerFp) {
        toml_root_remove(doc, "server_fp");
      } else {
        toml_root_insert(doc, "server_fp", TomlValue::string(fingerprint), key_comment("server_fp", lang));
      }
      return {};
    });
    // A failed save returns before the cell is touched, so the running settings don't get ahead of
    // the file.
    if (!saved) return saved;
  }
  apply_relay_server_settings(server, fingerprint);
  return {};
}

std::optional<Fingerprint> ConfigTrustStore::load(std::string_view server) {
  if (auto text = read_config_file_text(); text && *text) {
    if (auto parsed = parse_toml(**text)) {
      if (const toml::table* t = (*parsed)["server_trust"].as_table()) {
        auto s = (*t)["server"].value_exact<std::string>();
        auto fp_text = (*t)["fp"].value_exact<std::string>();
        // The table holds one server with its fingerprint. An entry for another server is ignored,
        // and the lookup moves on to memory.
        if (s && fp_text && trimmed_field(*s) == server) {
          if (auto fp = parse_server_fingerprint(*fp_text); fp && *fp) {
            // Copied to memory so that the fingerprint is still known if the file can't be read
            // later.
            memory_.remember(server, **fp);
            return **fp;
          }
        }
      }
    }
  }
  if (auto fp = memory_.remembered(server)) {
    memory_.remember(server, *fp);
    return fp;
  }
  return std::nullopt;
}

void ConfigTrustStore::save(std::string_view server, const Fingerprint& fingerprint) {
  // Memory comes first, so the fingerprint holds for this run even when writing the file fails;
  // that failure is logged and not returned.
  memory_.remember(server, fingerprint);
  auto saved = update_config_file([&](TomlDocument& doc) -> Result<void> {
    write_server_trust_table(doc, server, fingerprint);
    return {};
  });
  if (!saved) {
    log::get(kRelayLogTarget)->info("can't save the server certificate fingerprint ({:#}), keeping it in memory",
                            saved.error());
  }
}

namespace testing {
// Destroys the cell, so a reference obtained earlier from relay_settings_cell must not be used
// afterwards.
void reset_relay_settings() {
  std::lock_guard lock(g_mutex);
  g_cell.reset();
  host::testing::reset_host_platform_info();
}
}  // namespace testing

}  // namespace corvane::config
