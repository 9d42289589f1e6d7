/*
 * Tests the trust texts, the in-memory store, the choice of mode and the certificate decision,
 * first by direct calls and then through TLS handshakes. The direct tests mostly loop over tables
 * of cases and give each certificate check a fresh slot, because a mismatch, once set, is never
 * cleared. The TlsHookTest cases run a client against a local listener and check that the decision
 * and the fingerprint reach the caller of the connect functions.
 */
#include "link/trust.h"

#include <gtest/gtest.h>

#include "link/ws/connect.h"
#include "link/ws/test_support.h"
#include "link/ws/tls.h"

namespace corvane::link {
namespace {

using ws::testing::test_cert;

// Unwraps the Result and then the optional, so `hex` must be text that yields a fingerprint;
// errors and digitless text are tested through the parser itself.
Fingerprint fp_of(std::string_view hex) { return **parse_server_fingerprint(hex); }

// Holds the letters a to f in lower case, so that the upper-case form below differs from it and
// the encoder's case is checked too.
constexpr std::string_view kDigits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ServerFingerprintText, Forms) {
  // Upper-case pairs joined by colons, "00:11:22" and so on: 64 digits and 31 colons. Encoding the
  // result must give back the plain lower-case form.
  std::string colons;
  for (std::size_t i = 0; i < kDigits.size(); i += 2) {
    if (i) colons += ':';
    colons += static_cast<char>(std::toupper(kDigits[i]));
    colons += static_cast<char>(std::toupper(kDigits[i + 1]));
  }
  EXPECT_EQ(fp_of(colons), fp_of(kDigits));
  EXPECT_EQ(hex_encode_fingerprint(fp_of(colons)), kDigits);

  struct Case {
    std::string text;
    std::string error;  // empty: parses
    bool some = false;
  };
  // Lengths 63 and 65 sit on either side of the valid one. "00-11" is too short as well, but the
  // bad character is reported first. The vertical tab is refused here although the keyword check
  // trims it.
  const std::vector<Case> cases = {
      {"", "", false},
      {" : \t:\r\n\f ", "", false},
      {std::string(kDigits), "", true},
      {std::string(kDigits.substr(1)), "the server certificate fingerprint must be 64 hex digits, got 63", false},
      {std::string(kDigits) + "a", "the server certificate fingerprint must be 64 hex digits, got 65", false},
      {"00-11", "the server certificate fingerprint contains '-': expected 64 hex digits", false},
      {"00\v11", "the server certificate fingerprint contains '\\u{b}': expected 64 hex digits", false},
      {"webpki2", "the server certificate fingerprint contains 'w': expected 64 hex digits", false},
  };
  for (const auto& c : cases) {
    auto r = parse_server_fingerprint(c.text);
    if (c.error.empty()) {
      // Stops the test on a failed parse, as the next line reads the value.
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->has_value(), c.some) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().chain(), c.error);
    }
  }
}

TEST(ServerTrust, WebPkiKeywordIgnoresWhiteSpaceAndAsciiCase) {
  struct Case {
    std::string_view text;
    bool keyword;
  };
  // Space is trimmed only at the ends, so "web pki" and the "ca" with a no-break space inside are
  // refused, and a lone no-break space trims to nothing and matches neither keyword.
  const Case cases[] = {
      {" WebPKI ", true},
      {"CA", true},
      {"\t\r\nca\v\f", true},
      {"\u00a0webpki\u3000", true},         // no-break space, ideographic space
      {"\u2003\u2028CA\u0085\u202f", true},  // em space, line separator, next line
      {"webpki2", false},
      {"web pki", false},
      {"\u200bwebpki", false},  // a zero-width space isn't white space
      {"\u00a0", false},
      {"c\u00a0a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_pki_keyword(c.text), c.keyword) << c.text;
}

TEST(MemoryTrustStore, KeepsOnlyTheLastEntryAndComparesExactly) {
  MemoryTrustStore store;
  store.remember("a:1", fp_of(kDigits));
  // Differs from the first fingerprint, so the lookup of "b:1" can't pass with the value stored
  // for "a:1".
  Fingerprint other{};
  other[0] = 9;
  store.remember("b:1", other);
  EXPECT_FALSE(store.remembered("a:1"));
  EXPECT_EQ(store.remembered("b:1"), other);
  // Neither case nor surrounding space is normalized in the key.
  EXPECT_FALSE(store.remembered("B:1"));
  EXPECT_FALSE(store.remembered(" b:1"));
}

TEST(RelayTrustFor, EachSettingGivesItsMode) {
  const Fingerprint pin = fp_of(kDigits);
  EXPECT_EQ(relay_trust_for(PinnedSha256{pin}, "r:1"), RelayTrust::pinned(pin));
  EXPECT_EQ(relay_trust_for(WebPki{}, "r:1"), RelayTrust::web_pki());
  // The same store is asked before and after remember: the mode changes from Remember to Pin
  // because the store is read at each call.
  auto store = std::make_shared<MemoryTrustStore>();
  EXPECT_EQ(relay_trust_for(TrustOnFirstUse{store}, "r:1"), RelayTrust::remember());
  store->remember("r:1", pin);
  EXPECT_EQ(relay_trust_for(TrustOnFirstUse{store}, "r:1"), RelayTrust::pinned(pin));
  // The address text is the key exactly as configured.
  EXPECT_EQ(relay_trust_for(TrustOnFirstUse{store}, "wss://r:1"), RelayTrust::remember());
  EXPECT_EQ(relay_trust_for(TrustOnFirstUse{store}, "R:1"), RelayTrust::remember());
}

TEST(PinnedVerifier, RecordsTheFingerprintThenCompares) {
  const auto& cert = test_cert();
  Fingerprint wrong = cert.fingerprint;
  // Flips one bit of the last byte, so only a comparison of all 32 bytes can refuse it.
  wrong[31] ^= 1;
  struct Case {
    std::optional<Fingerprint> pin;
    bool accepted;
  };
  // No pin, the right pin and a wrong pin, in that order.
  for (const Case& c : {Case{std::nullopt, true}, Case{cert.fingerprint, true}, Case{wrong, false}}) {
    auto slot = std::make_shared<ServerCertSlot>();
    PinnedVerifier v(slot, c.pin);
    auto r = v.verify_server_cert(cert.der);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) {
      EXPECT_EQ(r.error().chain(), "server certificate fingerprint mismatch");
    }
    // Holds for the refused certificate too, since recording comes before the comparison.
    EXPECT_EQ(slot->fingerprint(), cert.fingerprint);
    EXPECT_EQ(slot->mismatch.load(), !c.accepted);
  }
  EXPECT_EQ(PinnedVerifier(std::make_shared<ServerCertSlot>(), std::nullopt).debug_text(),
            "PinnedVerifier { pin: none }");
  EXPECT_EQ(PinnedVerifier(std::make_shared<ServerCertSlot>(), fp_of(kDigits)).debug_text(),
            fmt::format("PinnedVerifier {{ pin: {} }}", kDigits));
}

TEST(RelayCertVerifier, WebPkiChecksAnchorAndNameAndRecordsNothing) {
  const auto& cert = test_cert();  // self-signed for localhost and 127.0.0.1
  const std::vector<std::span<const std::uint8_t>> chain = {cert.der};
  struct Case {
    std::string host;
    bool anchored;
    bool accepted;
  };
  // Each refusal isolates one check. The two wrong hosts have a valid anchor and fail on the name,
  // one as a DNS name and one as an IP address; the last case has the right name but no anchor.
  for (const Case& c : {Case{"localhost", true, true}, Case{"127.0.0.1", true, true},
                        Case{"example.org", true, false}, Case{"127.0.0.2", true, false},
                        Case{"localhost", false, false}}) {
    auto slot = std::make_shared<ServerCertSlot>();
    RelayCertVerifier v(RelayTrust::web_pki(), slot);
    // Left out, the verifier falls back to the system's roots, which don't include the self-signed
    // test certificate.
    if (c.anchored) v.set_web_pki_anchors({cert.der});
    auto r = v.verify(chain, c.host);
    EXPECT_EQ(r.has_value(), c.accepted) << c.host << (r ? "" : r.error().chain());
    // Web PKI mode never reaches the pinned verifier, so even a refusal leaves the slot empty and
    // without a mismatch.
    EXPECT_FALSE(slot->fingerprint());
    EXPECT_FALSE(slot->mismatch);
  }
  // Garbage from the network is refused, never trusted.
  const std::vector<std::uint8_t> junk = {0x30, 0x03, 0x01, 0x02};
  const std::vector<std::span<const std::uint8_t>> bad = {junk};
  // Stops when the leaf is parsed, before any store is involved; the empty chain on the next line
  // is refused earlier still.
  EXPECT_FALSE(verify_web_pki_chain(bad, "localhost"));
  EXPECT_FALSE(verify_web_pki_chain({}, "localhost"));
}

TEST(RelayCertVerifier, PinModesLookAtTheEndEntityOnly) {
  const auto& cert = test_cert();
  auto other = ws::make_self_signed_cert({"elsewhere"});
  ASSERT_TRUE(other);
  // The end entity decides; whatever follows it is not examined.
  const std::vector<std::span<const std::uint8_t>> chain = {cert.der, other->der};
  auto slot = std::make_shared<ServerCertSlot>();
  RelayCertVerifier pin(RelayTrust::pinned(cert.fingerprint), slot);
  // The host matches no name in the certificate, yet the pin alone is enough.
  EXPECT_TRUE(pin.verify(chain, "any.name"));
  auto slot2 = std::make_shared<ServerCertSlot>();
  // Pins the second certificate of the chain. Being present there isn't enough: the first one is
  // compared, and its fingerprint is what the slot keeps.
  RelayCertVerifier pin_other(RelayTrust::pinned(other->fingerprint), slot2);
  EXPECT_FALSE(pin_other.verify(chain, "localhost"));
  EXPECT_TRUE(slot2->mismatch);
  EXPECT_EQ(slot2->fingerprint(), cert.fingerprint);
}

// The same decision as the OpenSSL hook of the WebSocket path.
class TlsHookTest : public ws::testing::LinkTest {
 protected:
  // Makes one connection and returns the client's result. It closes the listener, so a test can
  // call it once.
  Result<ws::WssConnected> attempt(RelayTrust trust, CertMismatchFlag flag) {
    auto server = start(listener->accept());
    auto client = start(ws::open_wss_link(listener->local_endpoint(), "localhost", server_text(),
                                          trust, flag, clock));
    auto c = wait(client);
    listener->close();
    // The client's outcome is what the tests examine, so an exception from the server side must
    // not replace it.
    try {
      (void)wait(server);
    } catch (...) {
    }
    return c;
  }
};

TEST_F(TlsHookTest, PinMatchReturnsTheFingerprint) {
  auto flag = make_cert_mismatch_flag();
  auto c = attempt(RelayTrust::pinned(test_cert().fingerprint), flag);
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ(c->fingerprint, test_cert().fingerprint);
  // The flag is the caller's view of a mismatch, and a matching pin must leave it alone.
  EXPECT_FALSE(*flag);
}

TEST_F(TlsHookTest, RememberReturnsTheFingerprintSeen) {
  auto c = attempt(RelayTrust::remember(), make_cert_mismatch_flag());
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ(c->fingerprint, test_cert().fingerprint);
}

TEST_F(TlsHookTest, PinMismatchFailsTheHandshakeAndSetsTheFlag) {
  auto flag = make_cert_mismatch_flag();
  Fingerprint wrong{};
  // Taken before the attempt, which closes the listener.
  const std::string where = ws::endpoint_text(listener->local_endpoint());
  auto c = attempt(RelayTrust::pinned(wrong), flag);
  ASSERT_FALSE(c);
  // The verifier's own message must come through the TLS library unchanged, behind the endpoint's
  // text.
  EXPECT_EQ(c.error().chain(),
            fmt::format("TLS handshake with {} failed: server certificate fingerprint mismatch", where));
  EXPECT_TRUE(*flag);
}

TEST_F(TlsHookTest, WebPkiRefusesAnUnknownRootWithoutMismatch) {
  auto flag = make_cert_mismatch_flag();
  auto c = attempt(RelayTrust::web_pki(), flag);
  ASSERT_FALSE(c);
  // Only the prefix is checked, because the reason after it is worded by OpenSSL.
  EXPECT_NE(c.error().chain().find("TLS handshake with"), std::string::npos);
  // An untrusted root is not a fingerprint mismatch; only a differing pin may set the flag.
  EXPECT_FALSE(*flag);
}

TEST_F(TlsHookTest, WebPkiAcceptsAKnownRootAndReportsNoFingerprint) {
  // RelayTrust has no place for test anchors, so this test builds the client configuration from a
  // verifier of its own instead of using attempt. The anchors must be set before the verifier is
  // moved into it.
  RelayCertVerifier verifier(RelayTrust::web_pki(), std::make_shared<ServerCertSlot>());
  verifier.set_web_pki_anchors({test_cert().der});
  auto tls = ws::relay_tls_client_config(std::move(verifier), "localhost", ws::kWssAlpn);
  ASSERT_TRUE(tls);
  auto server = start(listener->accept());
  auto client = start(ws::connect_wss_link(listener->local_endpoint(), *tls, "localhost",
                                           server_text(), clock));
  auto c = wait(client);
  ASSERT_TRUE(c) << c.error().chain();
  // Here the handshake has to succeed on both sides, so the server's result is checked as well.
  auto s = wait(server);
  ASSERT_TRUE(s);
  // Read after the handshake, when the verifier has had its chance to write to the slot.
  EXPECT_FALSE(tls->slot->fingerprint());
}

}  // namespace
}  // namespace corvane::link
