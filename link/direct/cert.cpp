/*
 * Makes the self-signed P-256 certificate and key that one end of a direct QUIC connection
 * presents, and the configurations for both ends. The certificate is built in memory around a
 * fresh key and returned as DER with its fingerprint. No authority vouches for it: the client
 * configuration carries the host's expected fingerprint and a check that compares the presented
 * certificate with it. Both configurations share one ALPN and one set of transport limits.
 */
#include "link/direct/cert.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>

#include "link/secure/primitives.h"

namespace corvane::link::direct {
namespace {

constexpr const char* kCommonName = "corvane direct path";
// 1975-01-01 and 4096-01-01, 00:00:00 UTC.
constexpr std::time_t kNotBefore = 157766400;
// Needs more than 32 bits, so time_t must be 64 bits wide.
constexpr std::time_t kNotAfter = 67090118400;

struct PrivKey {
  gnutls_x509_privkey_t k = nullptr;
  ~PrivKey() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};
// Owns memory GnuTLS allocated for an export, hence gnutls_free, which accepts the null left when
// nothing was exported; bytes() gives a copy that outlives it.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  Bytes bytes() const { return Bytes(d.data, d.data + d.size); }
};

Error generation_error(std::string_view why) {
  return Error(fmt::format("can't generate a direct path certificate: {}", why));
}

// A big-endian number of GnuTLS's (which may carry a leading zero, or lack
// leading zeros) as exactly `n` bytes.
Bytes fixed_width(const gnutls_datum_t& d, std::size_t n) {
  // With n = 32, 33 bytes led by a zero lose it and 31 bytes gain one in front; a number still too
  // long gives an empty result, which the caller reports as an error.
  Bytes out(n, 0);
  std::size_t len = d.size;
  const std::uint8_t* p = d.data;
  while (len > n && *p == 0) {
    ++p;
    --len;
  }
  if (len > n) return {};
  std::copy(p, p + len, out.begin() + static_cast<std::ptrdiff_t>(n - len));
  return out;
}

// PKCS#8 v1 { ecPublicKey, prime256v1 } around ECPrivateKey { 1, d, [1] Q }.
Bytes pkcs8_p256(std::span<const std::uint8_t> d, std::span<const std::uint8_t> point) {
  // The DER lengths in the fixed bytes hold only for a 32-byte d and a 65-byte point: 36 + 32 + 5
  // + 65 = 138 bytes in all.
  static constexpr std::array<std::uint8_t, 36> kHead = {
      0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86,
      0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
      0x03, 0x01, 0x07, 0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
  static constexpr std::array<std::uint8_t, 5> kMiddle = {0xa1, 0x44, 0x03, 0x42, 0x00};
  Bytes out(kHead.begin(), kHead.end());
  out.insert(out.end(), d.begin(), d.end());
  out.insert(out.end(), kMiddle.begin(), kMiddle.end());
  out.insert(out.end(), point.begin(), point.end());
  return out;
}

}  // namespace

Result<DirectCertificate> make_direct_path_certificate() {
  PrivKey key;
  if (int rv = gnutls_x509_privkey_init(&key.k); rv < 0) return std::unexpected(generation_error(gnutls_strerror(rv)));
  if (int rv = gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rv < 0) {
    return std::unexpected(generation_error(gnutls_strerror(rv)));
  }
  gnutls_ecc_curve_t curve{};
  Datum x, y, k;
  if (int rv = gnutls_x509_privkey_export_ecc_raw(key.k, &curve, &x.d, &y.d, &k.d); rv < 0) {
    return std::unexpected(generation_error(gnutls_strerror(rv)));
  }
  Bytes px = fixed_width(x.d, 32), py = fixed_width(y.d, 32), pk = fixed_width(k.d, 32);
  if (px.empty() || py.empty() || pk.empty()) return std::unexpected(generation_error("the key has an unexpected size"));
  Bytes point{0x04};
  point.insert(point.end(), px.begin(), px.end());
  point.insert(point.end(), py.begin(), py.end());

  Crt crt;
  if (int rv = gnutls_x509_crt_init(&crt.c); rv < 0) return std::unexpected(generation_error(gnutls_strerror(rv)));
  // The serial is derived from the public key. Clearing the top bit keeps it positive as a DER
  // integer, and the first 20 of the 32 hash bytes are used, the most X.509 allows.
  auto serial = secure::sha256({point});
  serial[0] &= 0x7f;
  const auto check = [](int rv) { return rv < 0 ? std::optional<Error>(generation_error(gnutls_strerror(rv))) : std::nullopt; };
  // The list is evaluated left to right and in full before the loop looks at a result, so signing
  // must stay last to cover the fields set before it; the first failure in the list is the one
  // returned.
  for (int rv : {gnutls_x509_crt_set_version(crt.c, 3), gnutls_x509_crt_set_key(crt.c, key.k),
                 gnutls_x509_crt_set_serial(crt.c, serial.data(), 20),
                 gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName,
                                               static_cast<unsigned>(std::string_view(kCommonName).size())),
                 gnutls_x509_crt_set_activation_time(crt.c, kNotBefore),
                 gnutls_x509_crt_set_expiration_time(crt.c, kNotAfter),
                 gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, kDirectServerName.data(),
                                                      static_cast<unsigned>(kDirectServerName.size()),
                                                      GNUTLS_FSAN_SET),
                 gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0)}) {
    if (auto e = check(rv)) return std::unexpected(std::move(*e));
  }
  Datum der;
  if (int rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der.d); rv < 0) {
    return std::unexpected(generation_error(gnutls_strerror(rv)));
  }
  DirectCertificate out;
  out.cert_der = der.bytes();
  out.key_der = pkcs8_p256(pk, point);
  out.fingerprint = certificate_fingerprint(out.cert_der);
  return out;
}

// make_direct_path_certificate fills the fingerprint with the same function, so the same DER
// compares equal.
Result<void> check_pinned_host(const Fingerprint& pinned, std::span<const std::uint8_t> end_entity_der) {
  if (certificate_fingerprint(end_entity_der) != pinned) return fail("the direct peer isn't this session's host");
  return {};
}

quic::TransportConfig direct_transport_config() {
  quic::TransportConfig t;
  // Ten keep-alive intervals fit in one idle timeout, so a quiet but live connection stays open.
  t.idle_timeout = std::chrono::milliseconds(10000);
  t.keep_alive = std::chrono::milliseconds(1000);
  t.initial_rtt = std::chrono::milliseconds(100);
  // The peer may open one-way streams only, up to 256 at once.
  t.max_remote_bidi_streams = 0;
  t.max_remote_uni_streams = 256;
  t.stream_receive_window = 16777216;
  // Four streams can fill their 16 MiB windows before the connection's 64 MiB is used up.
  t.receive_window = 67108864;
  t.send_window = 67108864;
  t.datagram_receive_buffer = 1250000;
  t.datagram_send_buffer = 16384;
  t.max_udp_payload = 1452;
  t.mtu_discovery = true;
  return t;
}

quic::ServerConfig direct_server_config(const DirectCertificate& certificate) {
  quic::ServerConfig c;
  c.alpn = std::string(kDirectAlpn);
  c.transport = direct_transport_config();
  c.certificate = quic::CertificateKey{certificate.cert_der, certificate.key_der};
  c.require_client_certificate = true;
  return c;
}

quic::ClientConfig direct_client_config(const DirectCertificate& own, const Fingerprint& host) {
  quic::ClientConfig c;
  c.server_name = std::string(kDirectServerName);
  c.alpn = std::string(kDirectAlpn);
  c.transport = direct_transport_config();
  c.client_certificate = quic::CertificateKey{own.cert_der, own.key_der};
  // Captures the fingerprint by value, since the check runs after this function has returned and
  // `host` may be gone by then.
  c.peer_check = [host](std::span<const std::uint8_t> der) { return check_pinned_host(host, der); };
  return c;
}

}  // namespace corvane::link::direct
