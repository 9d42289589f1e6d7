/*
 * Reduces a trust setting to one RelayTrust and applies it to the DER chain that a server
 * presents. relay_trust_for picks the mode, reading the store for trust on first use, and
 * RelayCertVerifier::verify then takes one of two paths. In web PKI mode OpenSSL validates the
 * chain and the host name, and the slot stays untouched. In the pin and remember modes only the
 * first certificate is hashed, recorded in the slot and compared with the pin, if there is one.
 * The slot therefore has something to read only after verify has run.
 */
#include "link/trust.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"

namespace corvane::link {
namespace {

// `s` without the Unicode white space (the White_Space property) around it.
std::string_view trim_unicode_space(std::string_view s) {
  // Each entry is a whole character, so a match removes all its bytes at once and never leaves
  // half of one behind.
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
      "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
      "\u202f", "\u205f", "\u3000",
  };
  // Passes repeat because removing one space can expose another that stands earlier in the table:
  // in " \tca" the first pass takes the blank, the second the tab, and the third finds nothing and
  // ends the loop.
  for (bool more = true; more;) {
    more = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        more = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        more = true;
      }
    }
  }
  return s;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A character as a quoted, escaped literal: 'x', '\n', '\u{7f}'.
std::string debug_char(std::string_view utf8_char) {
  if (utf8_char.size() == 1) {
    const char c = utf8_char[0];
    switch (c) {
      case '\'': return "'\\''";
      case '\\': return "'\\\\'";
      case '\0': return "'\\0'";
      case '\v': return "'\\u{b}'";
      default:
        // The cast matters where char is signed: a byte of 0x80 or more would be negative there
        // and pass for a control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          return fmt::format("'\\u{{{:x}}}'", static_cast<unsigned>(static_cast<unsigned char>(c)));
        }
        return fmt::format("'{}'", c);
    }
  }
  return fmt::format("'{}'", utf8_char);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null for bytes that don't parse and for a certificate followed by anything else. d2i_X509 moves
// `p` past what it consumed, which is how the leftover is noticed.
X509Ptr parse_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != der.data() + der.size()) return nullptr;  // trailing bytes
  return x;
}

// The system's roots, loaded once and shared (an X509_STORE may serve many
// verifications at once).
X509_STORE* system_roots() {
  // The initializer runs once even when several threads arrive together, and the store is kept for
  // the life of the process. Failing to load the default paths still yields a store; null means
  // that the allocation failed.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr && X509_STORE_set_default_paths(s) != 1) ERR_clear_error();
    return s;
  }();
  return store;
}

}  // namespace

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der) {
  Fingerprint fp{};
  SHA256(der.data(), der.size(), fp.data());
  return fp;
}

std::string hex_encode_fingerprint(const Fingerprint& fingerprint) { return encode_hex(fingerprint); }

// Digits are gathered first and counted last, so separators may even split a byte ("0:0"), and a
// bad character is reported ahead of a wrong length.
Result<std::optional<Fingerprint>> parse_server_fingerprint(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (is_hex(c)) {
      digits += c;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ':') {
      ++i;
      continue;
    }
    // Report the whole UTF-8 character.
    std::size_t len = 1;
    // The lead byte's high bits give the length: 0xc3 & 0xe0 is 0xc0, so "é" (0xc3 0xa9) is
    // reported as two bytes.
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xe0) == 0xc0) len = 2;
    else if ((b & 0xf0) == 0xe0) len = 3;
    else if ((b & 0xf8) == 0xf0) len = 4;
    // A character cut off by the end of the text is reported with the bytes that are there.
    len = std::min(len, text.size() - i);
    return fail("the server certificate fingerprint contains {}: expected 64 hex digits",
                debug_char(text.substr(i, len)));
  }
  if (digits.empty()) return std::optional<Fingerprint>();
  if (digits.size() != 64) {
    return fail("the server certificate fingerprint must be 64 hex digits, got {}", digits.size());
  }
  // Only hex digits were collected and there are 64 of them, which makes the 32 bytes that fill
  // `fp`.
  auto bytes = decode_hex(digits);
  Fingerprint fp{};
  std::copy(bytes->begin(), bytes->end(), fp.begin());
  return std::optional<Fingerprint>(fp);
}

bool is_web_pki_keyword(std::string_view text) {
  std::string t(trim_unicode_space(text));
  std::transform(t.begin(), t.end(), t.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
  return t == "webpki" || t == "ca";
}

// Returns a copy made under the lock, so a later remember can't change what the caller holds.
std::optional<Fingerprint> MemoryTrustStore::remembered(std::string_view server) const {
  std::lock_guard lock(mutex_);
  if (entry_ && entry_->first == server) return entry_->second;
  return std::nullopt;
}

void MemoryTrustStore::remember(std::string_view server, const Fingerprint& fingerprint) {
  std::lock_guard lock(mutex_);
  entry_.emplace(std::string(server), fingerprint);
}

std::string canonical_trust_text(const ServerTrust& trust) {
  if (const auto* pin = std::get_if<PinnedSha256>(&trust)) return hex_encode_fingerprint(pin->fingerprint);
  if (std::holds_alternative<WebPki>(trust)) return "webpki";
  return "";
}

// Only reads the store. Once it holds a fingerprint for `server`, later connections are pinned to
// it, so a changed certificate is refused rather than accepted as new. A missing store counts as
// nothing remembered.
RelayTrust relay_trust_for(const ServerTrust& trust, std::string_view server) {
  if (const auto* pin = std::get_if<PinnedSha256>(&trust)) return RelayTrust::pinned(pin->fingerprint);
  if (std::holds_alternative<WebPki>(trust)) return RelayTrust::web_pki();
  const auto& tofu = std::get<TrustOnFirstUse>(trust);
  if (tofu.store) {
    if (auto fp = tofu.store->load(server)) return RelayTrust::pinned(*fp);
  }
  return RelayTrust::remember();
}

Result<void> PinnedVerifier::verify_server_cert(std::span<const std::uint8_t> end_entity_der) const {
  const Fingerprint fp = certificate_fingerprint(end_entity_der);
  // Recorded before the comparison so that the attempt can still tell which certificate was
  // refused.
  slot_->record(fp);
  if (pin_ && *pin_ != fp) {
    slot_->mismatch = true;
    return fail("{}", kFingerprintMismatch);
  }
  return {};
}

std::string PinnedVerifier::debug_text() const {
  return fmt::format("PinnedVerifier {{ pin: {} }}", pin_ ? hex_encode_fingerprint(*pin_) : "none");
}

Result<void> verify_web_pki_chain(CertChain chain, std::string_view host, CertChain anchors) {
  if (chain.empty()) return fail("the server presented no certificate");
  X509Ptr leaf = parse_der(chain[0]);
  if (!leaf) return fail("the server's certificate can't be parsed");
  // The stack owns its certificates and frees them with itself. They only help to build a path and
  // never count as anchors.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  for (std::size_t i = 1; i < chain.size(); ++i) {
    X509Ptr x = parse_der(chain[i]);
    if (!x) return fail("the server's certificate chain can't be parsed");
    if (sk_X509_push(untrusted.get(), x.get()) == 0) return fail("can't verify the server's certificate");
    // Ownership passes to the stack only after the push succeeded; until then `x` still frees the
    // certificate on an early return.
    x.release();
  }
  // Declared before `ctx` so that it is destroyed after it, as the context keeps using the store.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> own_store(nullptr, X509_STORE_free);
  X509_STORE* store = system_roots();
  // Given anchors replace the system's roots rather than adding to them.
  if (!anchors.empty()) {
    own_store.reset(X509_STORE_new());
    store = own_store.get();
    for (const auto& der : anchors) {
      X509Ptr a = parse_der(der);
      // The store takes its own reference, so `a` may be freed at the end of each round.
      if (!a || store == nullptr || X509_STORE_add_cert(store, a.get()) != 1) {
        ERR_clear_error();
        return fail("can't load a trust anchor");
      }
    }
  }
  if (store == nullptr) return fail("can't load the web PKI roots");
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return fail("can't verify the server's certificate");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const std::string name(host);
  // An IP literal is checked against the certificate's IP addresses.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    // "localhost" isn't an address, so it fails above and is set as a DNS name here. The error is
    // cleared because OpenSSL's queue belongs to the thread, and a leftover entry could mislead a
    // later TLS call on it.
    ERR_clear_error();
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
      ERR_clear_error();
      return fail("invalid TLS server name: {}", host);
    }
  }
  const int ok = X509_verify_cert(ctx.get());
  if (ok != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return fail("invalid peer certificate: {}", X509_verify_cert_error_string(err));
  }
  return {};
}

// `pinned_` must be built from the member `slot_`, since the parameter has been moved from by
// then. This relies on `slot_` being declared before `pinned_` in the class.
RelayCertVerifier::RelayCertVerifier(RelayTrust trust, std::shared_ptr<ServerCertSlot> slot)
    : trust_(trust),
      slot_(std::move(slot)),
      pinned_(slot_, trust.mode == RelayTrust::Mode::Pin ? std::optional<Fingerprint>(trust.pin)
                                                          : std::nullopt) {}

Result<void> RelayCertVerifier::verify(CertChain chain, std::string_view host) const {
  if (trust_.is_web_pki()) {
    if (anchors_.empty()) return verify_web_pki_chain(chain, host);
    // Views into `anchors_`, valid for this call because the verifier outlives it.
    std::vector<std::span<const std::uint8_t>> anchors(anchors_.begin(), anchors_.end());
    return verify_web_pki_chain(chain, host, anchors);
  }
  // chain[0] below needs at least one certificate. `host` plays no part in the pin and remember
  // modes.
  if (chain.empty()) return fail("the server presented no certificate");
  return pinned_.verify_server_cert(chain[0]);
}

}  // namespace corvane::link
