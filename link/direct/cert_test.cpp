/*
 * Parses freshly made certificates with GnuTLS and compares their fields, key bytes and
 * fingerprint with values worked out independently here, then runs real handshakes with the direct
 * settings. The handshake tests bind two QUIC endpoints on loopback that share one io_context.
 * Only dial() runs that context, on the test's own thread, so network work advances only inside
 * it. A handshake test installs the host's settings with listen() first, then dials and looks at
 * what both sides ended up with.
 */
#include "link/direct/cert.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "link/secure/primitives.h"

namespace corvane::link::direct {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;

// The parsed certificate, freed at the end of the test.
struct Parsed {
  explicit Parsed(const Bytes& der) {
    gnutls_x509_crt_init(&crt);
    // gnutls_datum_t has a non-const pointer, hence the cast; the import only reads the bytes. DER
    // that doesn't parse leaves `ok` false.
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    ok = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) == 0;
  }
  ~Parsed() { gnutls_x509_crt_deinit(crt); }
  // The issuer or subject name as text, or an empty string if GnuTLS can't give it. GnuTLS
  // allocates the text, so it is copied and then released with gnutls_free.
  std::string dn(bool issuer) const {
    gnutls_datum_t d{};
    if ((issuer ? gnutls_x509_crt_get_issuer_dn3 : gnutls_x509_crt_get_dn3)(crt, &d, 0) != 0) return {};
    std::string s(reinterpret_cast<char*>(d.data), d.size);
    gnutls_free(d.data);
    return s;
  }
  gnutls_x509_crt_t crt = nullptr;
  bool ok = false;
};

TEST(DirectCertificate, IsASelfSignedV3CertificateWithOneNameAndFixedDates) {
  auto made = make_direct_path_certificate();
  ASSERT_TRUE(made) << made.error().chain();
  Parsed p(made->cert_der);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(gnutls_x509_crt_get_version(p.crt), 3);
  EXPECT_EQ(p.dn(true), p.dn(false));
  // Two failed lookups would both give an empty string and pass the comparison above, so the name
  // must also be non-empty.
  EXPECT_FALSE(p.dn(false).empty());
  // 1826 days after the epoch (5 × 365 plus the leap day of 1972) × 86400 s.
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(p.crt), 157766400);   // 1975-01-01
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(p.crt), 67090118400);  // 4096-01-01

  // Exactly one extension: the non-critical subject alternative name.
  char oid[128];
  std::size_t oid_size = sizeof oid;
  // Starts at 1 so that the 0 expected below can only come from the call.
  unsigned critical = 1;
  ASSERT_EQ(gnutls_x509_crt_get_extension_info(p.crt, 0, oid, &oid_size, &critical), 0);
  EXPECT_STREQ(oid, "2.5.29.17");
  EXPECT_EQ(critical, 0u);
  // The size is the buffer's capacity on the way in and the text's length on the way out, so it
  // has to be restored before the second call.
  oid_size = sizeof oid;
  // Asking for a second extension must fail; this is what proves that there is exactly one.
  EXPECT_EQ(gnutls_x509_crt_get_extension_info(p.crt, 1, oid, &oid_size, &critical),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  char name[64];
  std::size_t name_size = sizeof name;
  // On success the call returns the kind of name, on failure a negative code, so one comparison
  // checks both.
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(p.crt, 0, name, &name_size, nullptr), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(name, name_size), "corvane");

  // Self-signed with ECDSA-SHA256 by its own key.
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(p.crt), GNUTLS_SIGN_ECDSA_SHA256);
  unsigned status = 0;
  // The certificate serves as its own only trust anchor, so the signature has to verify with the
  // key inside it. Time checks are off to keep the result independent of the machine's clock. The
  // return value says only that the check ran; the verdict is in `status`.
  EXPECT_EQ(gnutls_x509_crt_verify(p.crt, &p.crt, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status), 0);
  EXPECT_EQ(status, 0u);

  EXPECT_EQ(made->key_der.size(), 138u);
  EXPECT_EQ(made->fingerprint, certificate_fingerprint(made->cert_der));
}

TEST(DirectCertificate, SerialIsTheHashOfThePublicKeyWithTheTopBitCleared) {
  auto made = make_direct_path_certificate();
  ASSERT_TRUE(made);
  Parsed p(made->cert_der);
  gnutls_datum_t x{}, y{};
  gnutls_ecc_curve_t curve{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(p.crt, &curve, &x, &y), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  // 0x04 marks an uncompressed point: with X and Y at 32 bytes each it comes to 65 bytes, the form
  // the serial is hashed from.
  Bytes point{0x04};
  // GnuTLS's numbers may carry a leading zero or lack leading zeros.
  auto tail = [](const gnutls_datum_t& d) {
    Bytes v(d.data, d.data + d.size);
    while (v.size() > 32 && v.front() == 0) v.erase(v.begin());
    // Pads on the left to 32 bytes: a 31-byte number gets one zero, a 33-byte one has lost its
    // leading zero above. The min keeps the unsigned subtraction from wrapping.
    v.insert(v.begin(), 32 - std::min<std::size_t>(v.size(), 32), 0);
    return v;
  };
  for (const auto& part : {tail(x), tail(y)}) point.insert(point.end(), part.begin(), part.end());
  gnutls_free(x.data);
  gnutls_free(y.data);
  auto want = secure::sha256({point});
  // A set top bit would make the DER integer negative, and a certificate's serial has to be
  // positive.
  want[0] &= 0x7f;
  std::uint8_t serial[40];
  std::size_t serial_size = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(p.crt, serial, &serial_size), 0);
  // A DER integer may carry one leading zero; the value is the 20 bytes.
  Bytes got(serial, serial + serial_size);
  while (got.size() > 20 && got.front() == 0) got.erase(got.begin());
  EXPECT_EQ(got, Bytes(want.begin(), want.begin() + 20));
  // The key document holds the same public point at its end.
  EXPECT_EQ(Bytes(made->key_der.end() - 65, made->key_der.end()), point);
}

TEST(DirectCertificate, TwoCertificatesDifferInKeySerialAndFingerprint) {
  auto a = make_direct_path_certificate();
  auto b = make_direct_path_certificate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_NE(a->key_der, b->key_der);
  Parsed pa(a->cert_der), pb(b->cert_der);
  std::uint8_t sa[40], sb[40];
  std::size_t na = sizeof sa, nb = sizeof sb;
  gnutls_x509_crt_get_serial(pa.crt, sa, &na);
  gnutls_x509_crt_get_serial(pb.crt, sb, &nb);
  EXPECT_NE(Bytes(sa, sa + na), Bytes(sb, sb + nb));
  // The dates are constants, so they agree even when the two certificates are made in different
  // seconds.
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(pa.crt), gnutls_x509_crt_get_expiration_time(pb.crt));
}

TEST(DirectCertificate, PinAcceptsOnlyTheWholeCertificateItNames) {
  auto made = make_direct_path_certificate();
  ASSERT_TRUE(made);
  EXPECT_TRUE(check_pinned_host(made->fingerprint, made->cert_der));
  Bytes changed = made->cert_der;
  // The last byte of a certificate's DER belongs to its signature. Name and key are therefore
  // unchanged here, and the pin must still refuse it.
  changed.back() ^= 1;
  auto r = check_pinned_host(made->fingerprint, changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the direct peer isn't this session's host");
}

// Host and controller endpoints on loopback with the direct settings.
class DirectHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; dial() reads the host's back from its local
    // endpoint.
    auto h = quic::Endpoint::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, Clock::system());
    auto c = quic::Endpoint::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, Clock::system());
    ASSERT_TRUE(h && c);
    host = std::move(*h);
    controller = std::move(*c);
    host_cert = *make_direct_path_certificate();
    controller_cert = *make_direct_path_certificate();
  }

  // Dials the host; the host side's accepted connection lands in `accepted`.
  Result<quic::QuicConn> dial(quic::ClientConfig config) {
    std::optional<Result<quic::QuicConn>> out;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      out = co_await controller.connect({asio::ip::make_address("127.0.0.1"), host.local_endpoint().port()},
                                        std::move(config));
      // Accepting only after a successful connect keeps a refused dial from waiting for a
      // connection that never comes.
      if (*out) {
        auto a = co_await host.accept();
        if (a) accepted = std::move(*a);
      }
    }, asio::detached);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!out && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(50));
    // `out` is set before the host's accept has finished, so the context runs a little longer to
    // let `accepted` be filled in.
    io.run_for(std::chrono::milliseconds(50));
    if (!out) return fail("no result");
    return std::move(*out);
  }

  // Declared before the endpoints and the connection because members are destroyed in reverse
  // order, and the endpoints are bound to this context's executor.
  asio::io_context io;
  quic::Endpoint host, controller;
  DirectCertificate host_cert, controller_cert;
  quic::QuicConn accepted;
};

TEST_F(DirectHandshakeTest, ControllerWithThePinReachesTheHostWhichSeesItsFingerprint) {
  ASSERT_TRUE(host.listen(direct_server_config(host_cert)));
  auto conn = dial(direct_client_config(controller_cert, host_cert.fingerprint));
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_EQ(conn->alpn(), kDirectAlpn);
  EXPECT_EQ(conn->peer_fingerprint(), host_cert.fingerprint);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted.peer_fingerprint(), controller_cert.fingerprint);
}

TEST_F(DirectHandshakeTest, AnotherHostCertificateFailsThePin) {
  ASSERT_TRUE(host.listen(direct_server_config(host_cert)));
  // Pins the controller's own fingerprint: a well-formed one, but not that of the certificate the
  // host presents.
  auto conn = dial(direct_client_config(controller_cert, controller_cert.fingerprint));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().chain().find("the direct peer isn't this session's host"), std::string::npos)
      << conn.error().chain();
}

TEST_F(DirectHandshakeTest, ControllerWithoutACertificateIsRefused) {
  ASSERT_TRUE(host.listen(direct_server_config(host_cert)));
  auto config = direct_client_config(controller_cert, host_cert.fingerprint);
  // In TLS 1.3 the client can finish its handshake before the server has judged the client's
  // certificate. The dial may therefore report success, and only the host's side shows the
  // refusal.
  config.client_certificate.reset();
  (void)dial(std::move(config));
  EXPECT_FALSE(accepted);
}

TEST_F(DirectHandshakeTest, AttemptsTheHostDoesNotAdmitAreRefused) {
  auto config = direct_server_config(host_cert);
  config.admit = [](std::size_t) { return false; };
  ASSERT_TRUE(host.listen(std::move(config)));
  auto conn = dial(direct_client_config(controller_cert, host_cert.fingerprint));
  ASSERT_FALSE(conn);
  // A refused attempt must not stay behind as a counted connection either.
  EXPECT_EQ(host.connection_count(), 0u);
}

}  // namespace
}  // namespace corvane::link::direct
