// How the relay server's certificate is trusted, for both transports: the
// trust choice of the settings and its text forms, the store of fingerprints
// remembered on first use, the trust of one connection (`RelayTrust`), and
// the certificate decision that the TLS hooks call (OpenSSL on the WebSocket
// path, GnuTLS inside QUIC). The decision takes the DER chain the server
// presented and the host name, so it knows nothing of either TLS library.
//
// A fingerprint is the SHA-256 of the end-entity certificate's DER bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace corvane::link {

using Fingerprint = std::array<std::uint8_t, 32>;

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der);

// 64 lower-case hexadecimal digits.
std::string hex_encode_fingerprint(const Fingerprint& fingerprint);

// 64 hexadecimal digits of either case with any of space, tab, CR, LF, FF and
// ':' between or around them → the fingerprint; no hexadecimal digit at all →
// none (trust on first use); anything else → an error.
Result<std::optional<Fingerprint>> parse_server_fingerprint(std::string_view text);

// "webpki" or "ca", ignoring surrounding white space (Unicode's, U+00A0 and
// U+3000 included) and ASCII case.
bool is_web_pki_keyword(std::string_view text);

// Remembers relay certificate fingerprints for trust on first use, keyed by
// the server address text exactly as configured. Both operations may be
// called from several connections at once.
class ServerTrustStore {
 public:
  virtual ~ServerTrustStore() = default;
  // The fingerprint remembered for this server address, if any.
  virtual std::optional<Fingerprint> load(std::string_view server) = 0;
  // Remembers `fingerprint` for this server address; never fails towards the caller.
  virtual void save(std::string_view server, const Fingerprint& fingerprint) = 0;
};

// One remembered entry, in memory only: the last one remembered.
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

// The trust part of the relay settings.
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

// "webpki", the empty text (trust on first use) or the pin's 64 digits.
std::string canonical_trust_text(const ServerTrust& trust);

// The trust of one relay connection, handed to every attempt.
struct RelayTrust {
  enum class Mode : std::uint8_t {
    Remember = 0,  // nothing known: accept any certificate and report its fingerprint
    Pin = 1,       // the fingerprint must equal `pin`
    WebPki = 2,    // the web PKI decides; no fingerprint is reported
  };
  Mode mode = Mode::Remember;
  Fingerprint pin{};  // Pin only

  static RelayTrust remember() { return {}; }
  static RelayTrust pinned(const Fingerprint& fp) { return {Mode::Pin, fp}; }
  static RelayTrust web_pki() { return {Mode::WebPki, {}}; }
  bool is_web_pki() const { return mode == Mode::WebPki; }
  friend bool operator==(const RelayTrust&, const RelayTrust&) = default;
};

// Pinned → Pin; WebPki → WebPki; trust on first use → Pin with what the
// store remembers for `server` (compared exactly), else Remember. May read
// the configuration file: call it where blocking is allowed.
RelayTrust relay_trust_for(const ServerTrust& trust, std::string_view server);

// What one connection attempt's certificate check saw. Shared by the attempt
// and its verifier; the verifier writes during the handshake, the attempt
// reads afterwards.
class ServerCertSlot {
 public:
  // Set when a pinned fingerprint differed from the one seen; never cleared.
  std::atomic<bool> mismatch{false};

  void record(const Fingerprint& fp) {
    std::lock_guard lock(mutex_);
    fingerprint_ = fp;
  }
  // The fingerprint of the last certificate the verifier saw.
  std::optional<Fingerprint> fingerprint() const {
    std::lock_guard lock(mutex_);
    return fingerprint_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Fingerprint> fingerprint_;
};

// One per connect call, created and read by its caller; every attempt whose
// slot saw a mismatch sets it. Attempts never clear it.
using CertMismatchFlag = std::shared_ptr<std::atomic<bool>>;
inline CertMismatchFlag make_cert_mismatch_flag() { return std::make_shared<std::atomic<bool>>(false); }

inline constexpr std::string_view kFingerprintMismatch = "server certificate fingerprint mismatch";

// Certificates the server presented, DER, end-entity first.
using CertChain = std::span<const std::span<const std::uint8_t>>;

// The pin-or-remember verifier: the fingerprint alone identifies the server
// (intermediates, names, dates and revocation are not examined). The TLS
// library still checks the handshake signature with the certificate's key,
// so the server must hold that key even when nothing is pinned.
class PinnedVerifier {
 public:
  PinnedVerifier(std::shared_ptr<ServerCertSlot> slot, std::optional<Fingerprint> pin)
      : slot_(std::move(slot)), pin_(pin) {}

  // Records the fingerprint in the slot (always, before comparing); a
  // differing pin sets the slot's mismatch and fails with
  // "server certificate fingerprint mismatch".
  Result<void> verify_server_cert(std::span<const std::uint8_t> end_entity_der) const;

  // "PinnedVerifier { pin: <64 digits> }" or "PinnedVerifier { pin: none }".
  std::string debug_text() const;

 private:
  std::shared_ptr<ServerCertSlot> slot_;
  std::optional<Fingerprint> pin_;
};

// Standard web PKI verification of `chain` for `host` (a DNS name or an IP
// address literal): a path to a trust anchor, validity now, server purpose and
// the name. The anchors are the system's root set, or `anchors` (DER) when
// given (tests).
Result<void> verify_web_pki_chain(CertChain chain, std::string_view host, CertChain anchors = {});

// The certificate decision of one attempt, called by a TLS library's
// server-certificate hook with the chain and the server name the attempt
// connects with. Safe from any thread; never blocks.
class RelayCertVerifier {
 public:
  RelayCertVerifier(RelayTrust trust, std::shared_ptr<ServerCertSlot> slot);

  Result<void> verify(CertChain chain, std::string_view host) const;

  const RelayTrust& trust() const { return trust_; }
  const std::shared_ptr<ServerCertSlot>& slot() const { return slot_; }
  // Test roots for the web PKI mode instead of the system's.
  void set_web_pki_anchors(std::vector<std::vector<std::uint8_t>> anchors) { anchors_ = std::move(anchors); }

 private:
  RelayTrust trust_;
  std::shared_ptr<ServerCertSlot> slot_;
  PinnedVerifier pinned_;
  std::vector<std::vector<std::uint8_t>> anchors_;
};

}  // namespace corvane::link
