/*
 * Seals bytes with the account's data protection and encodes them as base64, and does the reverse
 * to open them. Both directions pass through dpapi_protect_or_unprotect with the label of the
 * purpose as entropy, so text sealed for one purpose doesn't open for another.
 */
#include "src/config/protected.h"

#include "base/encoding.h"
#include "platform/dpapi.h"

namespace corvane::config {
namespace {

// Gives a view, not a copy, so the text must outlive the call that uses the bytes.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The labels are part of what seals a value. Changing one makes every value already saved for that
// purpose impossible to open.
std::string_view protected_purpose_label(ProtectedPurpose purpose) {
  switch (purpose) {
    case ProtectedPurpose::HostIdentity: return "plumex kora vindsalem r2";
    case ProtectedPurpose::PairingCode: return "stoven mulkrabe plet q4";
    case ProtectedPurpose::ConsoleIdentity: return "brimtal sowery quendapix t8";
    case ProtectedPurpose::SavedDeviceCode: return "trolbec yumpish gorlat mesk6";
    case ProtectedPurpose::ControlCodeSecret: return "wespil dragomun fitch novel z5";
  }
  // Reached only with a value outside the enum.
  return {};
}

Result<std::vector<std::uint8_t>> dpapi_protect_or_unprotect(std::span<const std::uint8_t> bytes,
                                                             std::string_view label, bool protect) {
  auto& dp = platform::user_data_protection();
  if (protect) {
    auto r = dp.protect(bytes, u"Corvane", as_bytes(label));
    if (!r) return fail(r.error().context("CryptProtectData"));
    return r;
  }
  auto r = dp.unprotect(bytes, as_bytes(label));
  if (!r) return fail(r.error().context("CryptUnprotectData (was config.toml copied from another computer?)"));
  return r;
}

Result<std::string> protect_config_value(ProtectedPurpose purpose, std::span<const std::uint8_t> plain) {
  auto blob = dpapi_protect_or_unprotect(plain, protected_purpose_label(purpose), true);
  if (!blob) return fail(blob.error());
  return encode_base64(*blob);
}

Result<std::string> protect_config_value(ProtectedPurpose purpose, std::string_view plain) {
  return protect_config_value(purpose, as_bytes(plain));
}

Result<std::vector<std::uint8_t>> unprotect_config_value(std::string_view text, ProtectedPurpose purpose) {
  // Trimming touches the ends only; a line break inside the text still fails the strict decoding.
  auto blob = decode_base64(trim_ascii(text));
  if (!blob) return fail(blob.error());
  return dpapi_protect_or_unprotect(*blob, protected_purpose_label(purpose), false);
}

}  // namespace corvane::config
