/*
 * Checks the hash wrappers against published vectors and against each other. HKDF and plain
 * BLAKE2s are compared with fixed outputs, while HMAC-BLAKE2s is tested by how its results relate.
 */
#include "link/secure/primitives.h"

#include <gtest/gtest.h>

#include "link/secure/testing/python_peer.h"

namespace corvane::link::secure {
namespace {

using testing::from_hex;
using testing::to_hex;

// RFC 5869, test cases 1 and 3 (empty salt and info).
TEST(Primitives, HkdfSha256MatchesRfc5869) {
  auto ikm = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // 42 bytes take two HMAC blocks, 32 bytes and then 10, so both the chaining and the cut last
  // block are covered.
  std::vector<std::uint8_t> okm(42);
  hkdf_sha256(from_hex("000102030405060708090a0b0c"), ikm, from_hex("f0f1f2f3f4f5f6f7f8f9"), okm);
  EXPECT_EQ(to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // The buffer is reused; the call overwrites all 42 bytes.
  hkdf_sha256({}, ikm, {}, okm);
  EXPECT_EQ(to_hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Primitives, Blake2sAndItsHmac) {
  // BLAKE2s-256("abc") from RFC 7693.
  EXPECT_EQ(to_hex(blake2s({as_bytes("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts hash as their concatenation.
  EXPECT_EQ(blake2s({as_bytes("a"), as_bytes("bc")}), blake2s({as_bytes("abc")}));
  EXPECT_EQ(hmac_blake2s(as_bytes("key"), {as_bytes("da"), as_bytes("ta")}),
            hmac_blake2s(as_bytes("key"), {as_bytes("data")}));
  // Keys differing in one letter must give different MACs.
  EXPECT_NE(hmac_blake2s(as_bytes("key"), {as_bytes("data")}),
            hmac_blake2s(as_bytes("kex"), {as_bytes("data")}));
}

}  // namespace
}  // namespace corvane::link::secure
