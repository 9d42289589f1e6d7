// Secret values of config.toml, sealed with data protection (DPAPI) under
// the account of the process that writes them, with a per-purpose label as
// entropy, and stored as padded standard base64.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::config {

enum class ProtectedPurpose : std::uint8_t {
  HostIdentity,       // the host's 32-byte X25519 secret key
  PairingCode,        // the host's pairing code, UTF-8
  ConsoleIdentity,    // the console's 32-byte X25519 secret key
  SavedDeviceCode,    // a saved device's six-digit code
  ControlCodeSecret,  // the 16-byte secret of the host's control code
};

// The purpose's entropy label (ASCII, no terminator).
std::string_view protected_purpose_label(ProtectedPurpose purpose);

// Seals `plain` for `purpose` and returns its base64 text. Blocking, quick,
// safe from any thread.
Result<std::string> protect_config_value(ProtectedPurpose purpose, std::span<const std::uint8_t> plain);
Result<std::string> protect_config_value(ProtectedPurpose purpose, std::string_view plain);

// Trims surrounding whitespace, decodes the base64 strictly and opens the
// blob for `purpose`. The caller checks the result's length or form.
Result<std::vector<std::uint8_t>> unprotect_config_value(std::string_view text, ProtectedPurpose purpose);

// CryptProtectData (protect) or CryptUnprotectData with `label` as entropy.
// Errors carry "CryptProtectData" or "CryptUnprotectData (was config.toml
// copied from another computer?)" with the Windows error as the cause.
Result<std::vector<std::uint8_t>> dpapi_protect_or_unprotect(std::span<const std::uint8_t> bytes,
                                                             std::string_view label, bool protect);

}  // namespace corvane::config
