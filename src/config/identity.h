// The console's end-to-end identity in [controller] (one protected key per
// account), and the file form of the host's identity and pairing records in
// [host] and [[paired]].
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/error.h"
#include "link/secure/noise.h"
#include "src/config/protected.h"

namespace corvane::config {

// The console's key pair, wiped from memory when destroyed.
class ConsoleIdentity {
 public:
  ConsoleIdentity() = default;
  ConsoleIdentity(const ConsoleIdentity&) = delete;
  ConsoleIdentity& operator=(const ConsoleIdentity&) = delete;
  ConsoleIdentity(ConsoleIdentity&& other) noexcept;
  ConsoleIdentity& operator=(ConsoleIdentity&& other) noexcept;
  ~ConsoleIdentity();

  link::secure::StaticKeypair keypair{};  // secret key, then public key
  // When the identity is new and could be sealed: the protected text to save
  // (save_console_identity_in_background in a per-user installation, else
  // the tray's `saveControllerKey` request to the host agent).
  std::optional<std::string> to_save;
};

// Reads [controller] `keys` (without the lock): the first entry this account
// can open decides; 32 bytes is the identity, any other length makes a new
// one. Never fails: without a usable entry a new key pair is made; when it
// can't be sealed it lives in memory only (a warning says so).
ConsoleIdentity load_console_identity();

// Starts a plain thread that runs save_controller_key(text) and logs a failure.
void save_console_identity_in_background(std::string text);

// Appends one protected console identity to [controller] `keys` (once; at
// most 32 kept, the oldest dropped). Blocking.
Result<void> save_controller_key(std::string_view text);

// A protected value of the [host] table: none when missing or not a string;
// a value that can't be opened is logged and treated as missing.
std::optional<std::vector<std::uint8_t>> read_protected_config_value(const toml::table& table,
                                                                     std::string_view key,
                                                                     ProtectedPurpose purpose);

struct PairedController {
  std::array<std::uint8_t, 32> key{};  // X25519 public key
  std::string name;
  std::int64_t since_ms = 0;  // Unix milliseconds, 0 when unknown
  bool operator==(const PairedController&) const = default;
};

struct HostRecords {
  std::optional<std::vector<std::uint8_t>> key;  // opened host identity (caller checks 32 bytes)
  std::optional<std::string> pairing;            // opened pairing code
  bool pairing_locked = false;
  std::vector<PairedController> paired;
};

// Reads [host] (a table or an inline table) and [[paired]] from config.toml
// without the lock. A missing, unreadable or invalid file gives no records.
HostRecords read_host_records();

// Sets [host] `key` to the protected host identity (creating [host] with its
// comment at the end of the file). Blocking.
Result<void> save_host_identity(std::string_view protected_key);

// Sets [host] `pairing` and `pairing_locked`, and writes [[paired]] anew at
// the end of the file (at most 64; none when the list is empty). Blocking.
Result<void> save_host_pairing(std::string_view protected_pairing, bool locked,
                               const std::vector<PairedController>& paired);

}  // namespace corvane::config
