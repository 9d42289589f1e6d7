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
#include "link/trust.h"

namespace corvane::link::ws {

using link::certificate_fingerprint;
using link::CertMismatchFlag;
using link::Fingerprint;
using link::RelayTrust;
// How the server's certificate is judged on one connection (link/trust.h).
using WssTrust = link::RelayTrust;
using CertSlot = link::ServerCertSlot;

// A client context for one attempt, offering `alpn`, whose server-certificate
// check is `verifier` (which records what it saw in its slot). The context
// keeps the verifier alive.
struct TlsClientConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::shared_ptr<CertSlot> slot;
  bool web_pki = false;
  // Why the verifier refused the server's certificate, once it has.
  std::optional<Error> rejection() const;

  struct Verify;
  std::shared_ptr<Verify> verify;
};
Result<TlsClientConfig> relay_tls_client_config(link::RelayCertVerifier verifier, std::string host,
                                                std::string_view alpn);
// The same for `trust` with a fresh slot.
Result<TlsClientConfig> make_tls_client_config(const RelayTrust& trust, std::string host,
                                               std::string_view alpn);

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
