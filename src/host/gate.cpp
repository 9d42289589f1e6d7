/*
 * Builds the host's gate from config.toml: `load_gate` reads the stored identity and pairing
 * state, makes what is missing or unusable, and hands both to a `HostGate`. From then on a change
 * of the pairing state reaches `save_pairing_state` through the persist callback, which writes the
 * file and then updates the host status. The two `load_host_gate` overloads differ only in whether
 * that callback borrows the status cell or shares its ownership.
 */
#include "src/host/gate.h"

#include <sodium.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "link/secure/handshake.h"
#include "link/secure/keys.h"
#include "src/config/identity.h"
#include "src/config/protected.h"
#include "src/config/store.h"
#include "src/config/toml_edit.h"

namespace corvane::host {

namespace secure = link::secure;

using link::host::PairedController;
using link::host::PairingFields;

namespace {

constexpr std::string_view kLogTarget = "corvane_lib::host::gate";

std::shared_ptr<spdlog::logger> logger() { return log::get(kLogTarget); }

// The text of [host] `key` as the file holds it, when it is a string.
std::optional<std::string> stored_key_text() {
  auto text = config::read_config_file_text();
  if (!text || !*text) return std::nullopt;
  auto table = config::parse_toml(**text);
  if (!table) return std::nullopt;
  const toml::table* host = (*table)["host"].as_table();
  if (host == nullptr) return std::nullopt;
  return (*host)["key"].value_exact<std::string>();
}

// Only the first 32 bytes, the secret half, are stored, since `keypair_from_secret` can compute
// the public half again. The new key is written first; if that fails, the second write is not
// tried.
Result<void> save_identity(const secure::StaticKeypair& keypair, const std::optional<std::string>& unreadable) {
  auto protected_key = config::protect_config_value(config::ProtectedPurpose::HostIdentity,
                                                    std::span<const std::uint8_t>(keypair.data(), 32));
  if (!protected_key) return std::unexpected(std::move(protected_key.error()));
  if (auto r = config::save_host_identity(*protected_key); !r) return r;
  if (!unreadable) return {};
  // Kept beside the new key: a failure to open it may pass (another account,
  // a profile not loaded yet), and the old identity is what controllers know.
  return config::update_config_file([&](config::TomlDocument& doc) -> Result<void> {
    doc.table_set("host", kUnreadableKeyName, config::TomlValue::string(*unreadable));
    return {};
  });
}

// `secret` must hold at least 32 bytes; `load_gate` checks for exactly 32. Bytes 0 to 31 of the
// result are the secret key and bytes 32 to 63 the public key derived from it.
secure::StaticKeypair keypair_from_secret(std::span<const std::uint8_t> secret) {
  secure::ensure_sodium();
  secure::StaticKeypair kp{};
  std::copy_n(secret.begin(), 32, kp.begin());
  crypto_scalarmult_base(kp.data() + 32, kp.data());
  return kp;
}

}  // namespace

void publish_pairing_status(link::host::HostStatusCell& status, const PairingFields& fields) {
  status.update([&](const link::host::HostStatus& s) -> std::optional<link::host::HostStatus> {
    // The list is compared by its length alone, so a controller's new name is no change here.
    // Returning nothing leaves the status as it is.
    if (s.pairing == fields.code && s.paired == fields.paired.size() && s.pairing_locked == fields.pairing_locked) {
      return std::nullopt;
    }
    auto next = s;
    next.pairing = fields.code;
    next.paired = fields.paired.size();
    next.pairing_locked = fields.pairing_locked;
    return next;
  });
}

void save_pairing_state(link::host::HostStatusCell& status, const PairingFields& fields) {
  auto saved = [&]() -> Result<void> {
    auto code = config::protect_config_value(config::ProtectedPurpose::PairingCode, std::string_view(fields.code));
    if (!code) return std::unexpected(std::move(code.error()));
    std::vector<config::PairedController> paired;
    for (const PairedController& p : fields.paired) {
      auto key = decode_hex(p.key);
      // An entry is written only if its hex text gives exactly 32 bytes, so 64 digits; any other
      // is left out without failing the save.
      if (!key || key->size() != 32) continue;
      config::PairedController pc;
      std::copy(key->begin(), key->end(), pc.key.begin());
      pc.name = p.name;
      pc.since_ms = p.since_ms;
      paired.push_back(std::move(pc));
    }
    return config::save_host_pairing(*code, fields.pairing_locked, paired);
  }();
  if (!saved) logger()->warn("can't save the pairing state: {}", saved.error());
  publish_pairing_status(status, fields);
}

namespace {

std::shared_ptr<link::host::HostGate> load_gate(link::host::HostStatusCell& status, link::host::PairingPersist persist,
                                                link::host::GateRules rules, Clock& clock) {
  config::HostRecords records = config::read_host_records();

  secure::StaticKeypair identity{};
  if (records.key && records.key->size() == 32) {
    identity = keypair_from_secret(*records.key);
  } else {
    // A stored key that didn't open (the read logged why) is kept aside.
    std::optional<std::string> unreadable;
    // Has to be read before `save_identity` puts the new key in its place. On a first start there
    // is no such text and nothing is kept.
    if (!records.key) unreadable = stored_key_text();
    identity = secure::generate_static_keypair();
    if (auto r = save_identity(identity, unreadable); !r) {
      logger()->warn("can't save this computer's identity ({}); controllers will see a new one after a restart",
                     r.error());
    }
    logger()->info("created this computer's end-to-end identity key={}",
                   link::host::to_hex_string(secure::public_key_of(identity)));
  }

  PairingFields fields;
  std::optional<std::string> code;
  if (records.pairing) {
    // A stored code counts only if it has 6 characters once normalized; otherwise a new one is
    // made below, as if none were stored.
    if (auto n = secure::normalize_typed_code(*records.pairing); n && n->size() == 6) code = *n;
  }
  for (const config::PairedController& p : records.paired) {
    fields.paired.push_back(PairedController{link::host::to_hex_string(p.key),
                                             link::host::first_chars(p.name, link::host::kMaxPairedNameChars),
                                             p.since_ms});
  }
  // Drops entries from the front, so the last ones in the file stay: with a limit of 64, 70
  // entries lose their first 6. The size check keeps the end of the erased range from falling
  // before the start.
  if (fields.paired.size() > link::host::kMaxPairedControllers) {
    fields.paired.erase(fields.paired.begin(),
                        fields.paired.end() - static_cast<std::ptrdiff_t>(link::host::kMaxPairedControllers));
  }
  const bool new_code = !code;
  fields.code = code ? *code : link::host::new_pairing_code();
  // The lock goes with the code it was set for: a newly made code starts unlocked, whatever the
  // file says.
  fields.pairing_locked = code ? records.pairing_locked : false;

  auto pairing = link::host::PairingState::create(fields, std::move(persist), clock);
  if (new_code) pairing->persist_now();
  const auto now = pairing->snapshot().fields;
  logger()->info("host identity loaded key={} paired={}",
                 link::host::to_hex_string(secure::public_key_of(identity)), now.paired.size());
  // Needed when the code came from the file, since then nothing was persisted and the callback
  // hasn't published yet.
  publish_pairing_status(status, now);
  return std::make_shared<link::host::HostGate>(identity, std::move(pairing), std::move(rules));
}

}  // namespace

std::shared_ptr<link::host::HostGate> load_host_gate(link::host::HostStatusCell& status, link::host::GateRules rules,
                                                     Clock& clock) {
  // Captures the cell by reference, so the cell has to outlive the gate.
  return load_gate(
      status, [&status](const PairingFields& f) { save_pairing_state(status, f); }, std::move(rules), clock);
}

std::shared_ptr<link::host::HostGate> load_host_gate(std::shared_ptr<link::host::HostStatusCell> status,
                                                     link::host::GateRules rules, Clock& clock) {
  auto& cell = *status;
  return load_gate(
      cell, [status](const PairingFields& f) { save_pairing_state(*status, f); }, std::move(rules), clock);
}

}  // namespace corvane::host
