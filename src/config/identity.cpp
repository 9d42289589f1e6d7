/*
 * Loads, creates and saves the console's identity keypair, and reads and writes the host's key,
 * pairing code and paired controllers, all kept in config.toml. Reads parse the file afresh and
 * treat what is missing or unusable as absent; saves edit the document inside one update callback.
 * Secrets are sealed by purpose: loading opens them, and the save functions expect text that is
 * already sealed. A new console identity is only returned with its sealed text, and writing it is
 * a separate call.
 */
#include "src/config/identity.h"

#include <sodium.h>

#include <algorithm>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "link/secure/keys.h"
#include "src/config/store.h"
#include "src/config/texts.h"

namespace corvane::config {
namespace {

constexpr std::string_view kTarget = "corvane_lib::config";

std::string trim(std::string_view s) { return std::string(trim_ascii(s)); }

std::optional<toml::table> read_config_table() {
  auto text = read_config_file_text();
  // A failed read, no text and a syntax error all end as none, so callers go on as with an empty
  // config.
  if (!text || !*text) return std::nullopt;
  auto parsed = parse_toml(**text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the character's length: for "aé" with n = 2, i goes 0, 1, 3. The min
    // below bounds a last step past the end.
    i += b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace

ConsoleIdentity::ConsoleIdentity(ConsoleIdentity&& other) noexcept
    : keypair(other.keypair), to_save(std::move(other.to_save)) {
  // Copying the array leaves the private key behind in `other`, so it's wiped there.
  sodium_memzero(other.keypair.data(), other.keypair.size());
}

ConsoleIdentity& ConsoleIdentity::operator=(ConsoleIdentity&& other) noexcept {
  // Without this check a self-move would wipe the key it should keep.
  if (this != &other) {
    keypair = other.keypair;
    to_save = std::move(other.to_save);
    sodium_memzero(other.keypair.data(), other.keypair.size());
  }
  return *this;
}

ConsoleIdentity::~ConsoleIdentity() { sodium_memzero(keypair.data(), keypair.size()); }

ConsoleIdentity load_console_identity() {
  ConsoleIdentity id;
  if (auto table = read_config_table()) {
    if (const toml::array* keys = (*table)["controller"]["keys"].as_array()) {
      // The array can hold entries of several accounts; the first that opens under this one
      // decides.
      for (const auto& item : *keys) {
        auto text = item.value_exact<std::string>();
        if (!text) continue;
        auto opened = unprotect_config_value(*text, ProtectedPurpose::ConsoleIdentity);
        if (!opened) continue;  // another account's entry, or damaged
        if (opened->size() == 32) {
          std::copy(opened->begin(), opened->end(), id.keypair.begin());
          // The file holds the private half only; the public half is computed from it into bytes
          // 32 to 63.
          crypto_scalarmult_base(id.keypair.data() + 32, id.keypair.data());
          sodium_memzero(opened->data(), opened->size());
          return id;
        }
        sodium_memzero(opened->data(), opened->size());
        // An entry that opens with another length ends the search, and a new keypair is made
        // below.
        break;
      }
    }
  }
  id.keypair = link::secure::generate_static_keypair();
  auto sealed = protect_config_value(ProtectedPurpose::ConsoleIdentity,
                                     std::span<const std::uint8_t>(id.keypair.data(), 32));
  if (!sealed) {
    log::get(kTarget)->warn("can't encrypt the console's identity ({:#}), it's only kept until restart",
                            sealed.error());
  } else {
    // Filled for a new, sealed identity alone; one loaded from the file returns above without it.
    id.to_save = std::move(*sealed);
  }
  return id;
}

void save_console_identity_in_background(std::string text) {
  try {
    // The thread owns its text, as it may outlive the call. The constructor throws when no thread
    // can start, which is logged and not passed on.
    std::thread([text = std::move(text)] {
      if (auto r = save_controller_key(text); !r) {
        log::get("corvane_lib")->warn("can't save the console's identity: {:#}", r.error());
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::get("corvane_lib")->warn("can't save the console's identity: {}", e.what());
  }
}

Result<void> save_controller_key(std::string_view text) {
  const std::string key = trim(text);
  // Length and line breaks are checked after trimming, so a key is one line of 1 to 1024 bytes.
  if (key.empty() || key.size() > 1024 || key.find_first_of("\r\n") != std::string::npos) {
    return fail("invalid controller key");
  }
  const std::string comment = controller_comment(current_ui_language());
  return update_config_file([&](TomlDocument& doc) -> Result<void> {
    if (auto t = prepare_config_table(doc, "controller", "\n" + comment); !t) return t;
    auto view = doc.view();
    if (!view) return fail(view.error());
    std::vector<TomlValue> items;
    std::vector<std::string> texts;
    bool present = false;
    if (const toml::array* keys = (*view)["controller"]["keys"].as_array()) {
      for (const auto& item : *keys) {
        if (auto s = item.value_exact<std::string>(); s && item.is_string() && *s == key) present = true;
        items.push_back(TomlValue::from_node(item));
      }
    }
    if (!present) items.push_back(TomlValue::string(key));
    // New keys go at the end: one added after 32 entries makes 33, and the first is dropped.
    if (items.size() > 32) items.erase(items.begin(), items.end() - 32);
    doc.table_set("controller", "keys", TomlValue::array(items));
    return {};
  });
}

std::optional<std::vector<std::uint8_t>> read_protected_config_value(const toml::table& table, std::string_view key,
                                                                     ProtectedPurpose purpose) {
  auto text = table[key].value_exact<std::string>();
  // A missing or non-string key is silent; one that can't be opened is warned about.
  if (!text) return std::nullopt;
  auto opened = unprotect_config_value(*text, purpose);
  if (!opened) {
    log::get(kTarget)->warn("config.toml: can't read [host] {} ({:#})", key, opened.error());
    return std::nullopt;
  }
  return std::move(*opened);
}

HostRecords read_host_records() {
  HostRecords out;
  auto table = read_config_table();
  if (!table) return out;
  if (const toml::table* host = (*table)["host"].as_table()) {
    out.key = read_protected_config_value(*host, "key", ProtectedPurpose::HostIdentity);
    if (auto p = read_protected_config_value(*host, "pairing", ProtectedPurpose::PairingCode)) {
      out.pairing = std::string(p->begin(), p->end());
    }
    // An exact boolean is needed: `pairing_locked = 1` counts as false.
    out.pairing_locked = (*host)["pairing_locked"].value_exact<bool>().value_or(false);
  }
  if (const toml::array* paired = (*table)["paired"].as_array()) {
    for (const auto& item : *paired) {
      const toml::table* t = item.as_table();
      if (t == nullptr) continue;
      auto key_text = (*t)["key"].value_exact<std::string>();
      // 64 hex digits are 32 bytes, so the copy below has a fixed length. A bad entry is skipped
      // and the rest are still read.
      if (!key_text || key_text->size() != 64) continue;
      auto key = decode_hex(*key_text);
      if (!key) continue;
      PairedController pc;
      std::copy(key->begin(), key->end(), pc.key.begin());
      pc.name = first_chars((*t)["name"].value_exact<std::string>().value_or(""), 64);
      // A date alone is midnight UTC; a time alone has no date: unknown.
      if (const toml::node* since = t->get("since"); since != nullptr && (since->is_date_time() || since->is_date())) {
        pc.since_ms = toml_datetime_to_unix_ms(*since).value_or(0);
      }
      out.paired.push_back(std::move(pc));
    }
  }
  return out;
}

Result<void> save_host_identity(std::string_view protected_key) {
  const std::string comment = host_comment(current_ui_language());
  return update_config_file([&](TomlDocument& doc) -> Result<void> {
    if (auto t = prepare_config_table(doc, "host", "\n" + comment); !t) return t;
    doc.table_set("host", "key", TomlValue::string(protected_key));
    return {};
  });
}

Result<void> save_host_pairing(std::string_view protected_pairing, bool locked,
                               const std::vector<PairedController>& paired) {
  const UiLanguage lang = current_ui_language();
  return update_config_file([&](TomlDocument& doc) -> Result<void> {
    if (auto t = prepare_config_table(doc, "host", fmt::format("\n{}", host_comment(lang))); !t) return t;
    doc.table_set("host", "pairing", TomlValue::string(protected_pairing));
    doc.table_set("host", "pairing_locked", TomlValue::boolean(locked));
    // The list is replaced whole, so a controller not in `paired` is gone from the file.
    doc.root_remove("paired");
    const std::size_t n = std::min<std::size_t>(paired.size(), 64);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& pc = paired[i];
      std::vector<std::pair<std::string, TomlValue>> entries;
      entries.emplace_back("key", TomlValue::string(encode_hex(pc.key)));
      entries.emplace_back("name", TomlValue::string(pc.name));
      // 0 stands for an unknown time, as read_host_records() gives it, and is saved by leaving
      // `since` out.
      if (pc.since_ms > 0) {
        if (auto since = TomlValue::utc_datetime_ms(pc.since_ms)) entries.emplace_back("since", *since);
      }
      doc.append_array_table("paired", i == 0 ? fmt::format("\n{}", paired_comment(lang)) : "\n", entries);
    }
    return {};
  });
}

}  // namespace corvane::config
