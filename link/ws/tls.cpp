#include "link/ws/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace asio = boost::asio;

namespace corvane::link::ws {
namespace {

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

}  // namespace

struct TlsClientConfig::Verify {
  link::RelayCertVerifier verifier;
  std::string host;
  std::mutex mutex;
  std::optional<Error> rejection;
};

namespace {

std::vector<std::uint8_t> to_der(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Replaces OpenSSL's own chain verification with the relay's certificate
// decision, whatever the trust mode. The handshake signature is still
// verified by TLS with the end-entity certificate's key.
int verify_relay_certificate(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<TlsClientConfig::Verify*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return 0;
  std::vector<std::vector<std::uint8_t>> ders;
  ders.push_back(to_der(leaf));
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* c = sk_X509_value(rest, i);
      if (X509_cmp(c, leaf) != 0) ders.push_back(to_der(c));
    }
  }
  for (const auto& d : ders) {
    if (d.empty()) return 0;
  }
  std::vector<std::span<const std::uint8_t>> chain(ders.begin(), ders.end());
  auto verdict = state->verifier.verify(chain, state->host);
  if (!verdict) {
    {
      std::lock_guard lock(state->mutex);
      state->rejection = verdict.error();
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

Result<void> apply_common(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return fail("can't set up TLS: {}", openssl_error_text());
  }
  return {};
}

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void*) {
  static const unsigned char kWanted[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kWanted, sizeof kWanted, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::optional<Error> TlsClientConfig::rejection() const {
  if (!verify) return std::nullopt;
  std::lock_guard lock(verify->mutex);
  return verify->rejection;
}

Result<TlsClientConfig> relay_tls_client_config(link::RelayCertVerifier verifier, std::string host,
                                                std::string_view alpn) {
  TlsClientConfig cfg;
  try {
    cfg.context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return fail("can't set up TLS: {}", e.what());
  }
  cfg.slot = verifier.slot();
  cfg.web_pki = verifier.trust().is_web_pki();
  SSL_CTX* ctx = cfg.context->native_handle();
  if (auto r = apply_common(ctx); !r) return std::unexpected(r.error());
  std::vector<unsigned char> wire;
  wire.push_back(static_cast<unsigned char>(alpn.size()));
  wire.insert(wire.end(), alpn.begin(), alpn.end());
  if (SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned>(wire.size())) != 0) {
    return fail("can't set up TLS: {}", openssl_error_text());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The state lives as long as the context that points to it.
  cfg.verify = std::shared_ptr<TlsClientConfig::Verify>(
      new TlsClientConfig::Verify{std::move(verifier), std::move(host), {}, std::nullopt});
  SSL_CTX_set_cert_verify_callback(ctx, verify_relay_certificate, cfg.verify.get());
  cfg.context = std::shared_ptr<asio::ssl::context>(
      cfg.context.get(), [owner = cfg.context, state = cfg.verify](asio::ssl::context*) {});
  return cfg;
}

Result<TlsClientConfig> make_tls_client_config(const RelayTrust& trust, std::string host,
                                               std::string_view alpn) {
  return relay_tls_client_config(link::RelayCertVerifier(trust, std::make_shared<CertSlot>()),
                                 std::move(host), alpn);
}

Result<std::shared_ptr<asio::ssl::context>> make_tls_server_context(std::string_view cert_pem,
                                                                    std::string_view key_pem) {
  std::shared_ptr<asio::ssl::context> context;
  try {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(cert_pem.data(), cert_pem.size()));
    context->use_private_key(asio::buffer(key_pem.data(), key_pem.size()),
                             asio::ssl::context::pem);
  } catch (const std::exception& e) {
    return fail("can't load the server certificate: {}", e.what());
  }
  SSL_CTX* ctx = context->native_handle();
  if (auto r = apply_common(ctx); !r) return std::unexpected(r.error());
  SSL_CTX_set_alpn_select_cb(ctx, select_http11, nullptr);
  return context;
}

Result<SelfSignedCert> make_self_signed_cert(const std::vector<std::string>& names, int days) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return fail("can't make a certificate key: {}", openssl_error_text());
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return fail("can't make a certificate: {}", openssl_error_text());
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("can't make a certificate: {}", openssl_error_text());
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(days) * 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(x.get());
  const std::string cn = names.empty() ? std::string("localhost") : names.front();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), subject);
  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  if (!san.empty()) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    if (ext == nullptr) return fail("can't make a certificate: {}", openssl_error_text());
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) {
    return fail("can't sign a certificate: {}", openssl_error_text());
  }
  SelfSignedCert out;
  auto to_pem = [](auto write) -> std::string {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
  };
  out.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x.get()); });
  out.key_pem = to_pem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  if (len <= 0) return fail("can't encode a certificate: {}", openssl_error_text());
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  out.fingerprint = certificate_fingerprint(out.der);
  return out;
}

}  // namespace corvane::link::ws
