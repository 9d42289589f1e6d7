// The direct path's throw-away certificates and the TLS side of its QUIC
// settings. Both ends make a self-signed P-256 certificate with a fresh key
// and announce its SHA-256 fingerprint inside the session (DirectOffer.cert);
// the controller then accepts only the host certificate of that fingerprint,
// and the host demands a client certificate, takes any, and hands the
// connection to the session that announced its fingerprint.
//
// Everything here is immutable once made and may be used from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "link/quic/conn.h"
#include "link/trust.h"

namespace corvane::link::direct {

using Bytes = std::vector<std::uint8_t>;

// Protocol identifier of direct connections, on both ends.
inline constexpr std::string_view kDirectAlpn = "corvane-direct/1";
// The name the controller dials; nothing checks it.
inline constexpr std::string_view kDirectServerName = "corvane";

struct DirectCertificate {
  Bytes cert_der;
  // PKCS#8 v1 around an RFC 5915 P-256 key with its public key (138 bytes).
  Bytes key_der;
  Fingerprint fingerprint{};
};

// A new key from the system's secure random source and a self-signed v3
// certificate for it: serial from the public key, validity 1975-01-01 to
// 4096-01-01, one extension (subject alternative name DNS "corvane").
// Error: "can't generate a direct path certificate: {}".
Result<DirectCertificate> make_direct_path_certificate();

// The host's check of the certificate the controller's pin names: SHA-256 of
// the end-entity DER must equal `pinned` ("the direct peer isn't this
// session's host"); names, dates and intermediates are not looked at.
Result<void> check_pinned_host(const Fingerprint& pinned, std::span<const std::uint8_t> end_entity_der);

// QUIC transport settings of every direct connection, on both ends.
quic::TransportConfig direct_transport_config();

// The host's server settings: TLS 1.3 only, a client certificate demanded
// and any accepted, its own certificate, the direct ALPN. The adapter
// loads the certificate when the settings are installed; a refusal there
// carries the context "bad direct path certificate".
quic::ServerConfig direct_server_config(const DirectCertificate& certificate);

// The controller's client settings for one host fingerprint: its own
// certificate as client certificate, the host pinned, the direct ALPN.
quic::ClientConfig direct_client_config(const DirectCertificate& own, const Fingerprint& host);

}  // namespace corvane::link::direct
