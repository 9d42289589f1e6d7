// The relay server settings of this process: built from the settings, kept
// in one watched cell that the host runner and the console service follow,
// changed at run time, and the trust record of trust on first use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/watch.h"
#include "link/relay/settings.h"
#include "src/config/relay_trust.h"

namespace corvane::config {

using link::relay::RelaySettings;

// Never fails: an invalid `server_fp` is logged and becomes a pin of 32 zero
// bytes that no certificate matches (and no fallback).
RelaySettings build_relay_settings(std::string_view server, std::string_view server_fp,
                                   std::string_view fallback);

// The process's current relay settings, built on first use from the loaded
// settings. Only apply_relay_server_settings changes it.
Watch<RelaySettings>& relay_settings_cell();

// Publishes new settings when `server` or the canonical `fingerprint`
// ("webpki", "" or 64 lower-case digits) differ from the current ones.
void apply_relay_server_settings(std::string_view server, std::string_view fingerprint);

// Writes `server` and `server_fp` (removing each when it is the built-in
// value), then applies them. Blocking. A failed write changes nothing.
Result<void> save_relay_server_settings(std::string_view server, std::string_view fingerprint);

// Trust on first use backed by [server_trust] of config.toml, with one entry
// in memory that serves when the file can't. Safe from any thread.
class ConfigTrustStore final : public ServerTrustStore {
 public:
  std::optional<Fingerprint> load(std::string_view server) override;
  void save(std::string_view server, const Fingerprint& fingerprint) override;

 private:
  MemoryTrustStore memory_;
};

namespace testing {
// Forgets the cell and the platform info (no one may hold the cell).
void reset_relay_settings();
}  // namespace testing

}  // namespace corvane::config
