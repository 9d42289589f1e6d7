// TLS settings of the WebSocket relay link (OpenSSL under Asio): the client
// context with its certificate decision, the server context for the relay's
// side, and self-signed P-256 certificates for test relays.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"

namespace corvane::link::ws {

// SHA-256 of a certificate's DER bytes.
using Fingerprint = std::array<std::uint8_t, 32>;
Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der);

enum class CertVerdict { Accept, Mismatch };

// How the server's certificate is judged on one connection.
struct WssTrust {
  // True: the chain must lead to the system's web PKI roots and name the host;
  // no fingerprint is collected and `check` is not called.
  bool web_pki = false;
  // Otherwise: decides on the end-entity certificate's fingerprint during the
  // handshake (intermediates, names and dates are not examined). Empty
  // accepts every certificate. May run on any thread; must not block.
  std::function<CertVerdict(const Fingerprint&)> check;
};

// What one connection attempt's certificate check saw.
struct CertSlot {
  std::atomic<bool> mismatch{false};
  std::mutex mutex;
  std::optional<Fingerprint> fingerprint;
};

// A client context for one attempt, offering `alpn`. In the fingerprint
// mode every handshake records the fingerprint in `slot` before deciding.
struct TlsClientConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::shared_ptr<CertSlot> slot;
  bool web_pki = false;
};
Result<TlsClientConfig> make_tls_client_config(const WssTrust& trust, std::string_view alpn);

// A server context presenting `cert_pem` with `key_pem`, selecting "http/1.1".
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_server_context(
    std::string_view cert_pem, std::string_view key_pem);

struct SelfSignedCert {
  std::string cert_pem;
  std::string key_pem;
  std::vector<std::uint8_t> der;
  Fingerprint fingerprint{};
};
// A self-signed P-256 certificate for the DNS names and IP addresses given,
// valid from now for `days`.
Result<SelfSignedCert> make_self_signed_cert(const std::vector<std::string>& names, int days = 30);

}  // namespace corvane::link::ws
