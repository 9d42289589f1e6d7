// How the relay server's certificate is checked: the trust choice, the store
// of fingerprints remembered on first use, and the text forms of both.
// Nothing here touches the configuration file (ConfigTrustStore in relay.h
// does), so the relay connection can use these types as they are.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace corvane::config {

// SHA-256 of a relay's end-entity certificate.
using Fingerprint = std::array<std::uint8_t, 32>;

// Remembers relay certificate fingerprints for trust on first use. Both
// operations may be called from several connection attempts at once.
class ServerTrustStore {
 public:
  virtual ~ServerTrustStore() = default;
  // The fingerprint remembered for this server address, if any.
  virtual std::optional<Fingerprint> load(std::string_view server) = 0;
  // Remembers `fingerprint` for this server address; never fails towards the caller.
  virtual void save(std::string_view server, const Fingerprint& fingerprint) = 0;
};

// One remembered entry, in memory only.
class MemoryTrustStore : public ServerTrustStore {
 public:
  // The entry's fingerprint when its server equals `server` byte for byte.
  std::optional<Fingerprint> remembered(std::string_view server) const;
  // Replaces the entry.
  void remember(std::string_view server, const Fingerprint& fingerprint);

  std::optional<Fingerprint> load(std::string_view server) override { return remembered(server); }
  void save(std::string_view server, const Fingerprint& fingerprint) override { remember(server, fingerprint); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, Fingerprint>> entry_;
};

struct PinnedSha256 {
  Fingerprint fingerprint{};
  bool operator==(const PinnedSha256&) const = default;
};
struct WebPki {
  bool operator==(const WebPki&) const = default;
};
struct TrustOnFirstUse {
  std::shared_ptr<ServerTrustStore> store;
};
using ServerTrust = std::variant<PinnedSha256, WebPki, TrustOnFirstUse>;

// "webpki" or "ca", ignoring surrounding whitespace and ASCII case.
bool is_web_pki_keyword(std::string_view text);

// 64 hexadecimal digits of either case with any of space, tab, CR, LF, FF and
// ':' between or around them → the fingerprint; no hexadecimal digit at all →
// none; anything else → an error.
Result<std::optional<Fingerprint>> parse_server_fingerprint(std::string_view text);

// 64 lower-case hexadecimal digits.
std::string hex_encode_fingerprint(const Fingerprint& fingerprint);

// "webpki", the empty text (trust on first use) or the pin's 64 digits.
std::string canonical_trust_text(const ServerTrust& trust);

}  // namespace corvane::config
