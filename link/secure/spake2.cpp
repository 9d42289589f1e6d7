/*
 * Runs a SPAKE2 password-authenticated key exchange over Ed25519, in which two sides holding the
 * same password derive the same 32-byte key from one message each. start() turns the password into
 * a scalar, picks a random secret scalar and builds a message holding the public point blinded by
 * a side-specific point. finish() takes the peer's message, removes the peer's blinding and hashes
 * the shared point with the password, identities and both elements. The object carries the secrets
 * between these two calls, and finish() can be called once per start().
 */
#include "link/secure/spake2.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <openssl/bn.h>
#include <sodium.h>

namespace corvane::link::secure {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_new() {
  Bn b(BN_new());
  if (!b) std::abort();
  return b;
}

// Reduces a big-endian number of up to 64 bytes modulo the group order L,
// giving a little-endian scalar.
Bytes32 reduce_big_endian(ByteView big_endian) {
  unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  for (std::size_t i = 0; i < big_endian.size(); ++i) {
    wide[i] = big_endian[big_endian.size() - 1 - i];
  }
  Bytes32 out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  sodium_memzero(wide, sizeof wide);
  return out;
}

// Encodes the neutral point (x = 0, y = 1) as little-endian y, hence a single 1 in the first byte.
const Bytes32& identity_element() {
  static const Bytes32 id = [] {
    Bytes32 b{};
    b[0] = 1;
    return b;
  }();
  return id;
}

}  // namespace

// Derives a point from the seed by trying successive y values, so the same seed gives the same
// point and no known discrete logarithm comes with it.
Bytes32 spake2_arbitrary_element(ByteView seed) {
  ensure_sodium();
  std::uint8_t expanded[48];
  hkdf_sha256({}, seed, as_bytes("SPAKE2 arbitrary element"), expanded);
  // y = expanded (big-endian) mod q, with q = 2^255 - 19.
  Bn q = bn_new(), y = bn_new();
  BN_CTX* ctx = BN_CTX_new();
  if (ctx == nullptr || BN_set_word(q.get(), 1) != 1 || BN_lshift(q.get(), q.get(), 255) != 1 ||
      BN_sub_word(q.get(), 19) != 1 || BN_bin2bn(expanded, 48, y.get()) == nullptr ||
      BN_mod(y.get(), y.get(), q.get(), ctx) != 1) {
    std::abort();
  }
  BN_CTX_free(ctx);
  for (;;) {
    // The candidate point with this y and an even x (sign bit 0). libsodium's
    // addition only checks that its inputs are on the curve, not in the
    // prime-order subgroup, so three doublings multiply any curve point by
    // the cofactor; a y that gives no curve point is refused by it.
    Bytes32 p{};
    if (BN_bn2lebinpad(y.get(), p.data(), 32) != 32) std::abort();
    Bytes32 p2{}, p4{}, p8{};
    if (crypto_core_ed25519_add(p2.data(), p.data(), p.data()) == 0 &&
        crypto_core_ed25519_add(p4.data(), p2.data(), p2.data()) == 0 &&
        crypto_core_ed25519_add(p8.data(), p4.data(), p4.data()) == 0 && p8 != identity_element()) {
      if (crypto_core_ed25519_is_valid_point(p8.data()) != 1) std::abort();  // cofactor cleared
      return p8;
    }
    if (BN_add_word(y.get(), 1) != 1) std::abort();
    // Wrapping at q keeps y below 2^255, so it fits 32 bytes with the sign bit clear.
    if (BN_cmp(y.get(), q.get()) >= 0) BN_zero(y.get());
  }
}

const Bytes32& spake2_m() {
  static const Bytes32 m = spake2_arbitrary_element(as_bytes("M"));
  return m;
}

const Bytes32& spake2_n() {
  static const Bytes32 n = spake2_arbitrary_element(as_bytes("N"));
  return n;
}

Spake2 Spake2::start(Spake2Side side, ByteView password, ByteView id_a, ByteView id_b) {
  ensure_sodium();
  Spake2 s;
  s.side_ = side;
  std::uint8_t expanded[48];
  hkdf_sha256({}, password, as_bytes("SPAKE2 pw"), expanded);
  // Reducing 384 bits modulo a group order of about 2^252 leaves the scalar almost uniform.
  s.pw_scalar_ = reduce_big_endian(ByteView(expanded, 48));
  sodium_memzero(expanded, sizeof expanded);
  s.pw_hash_ = sha256({password});
  s.id_a_hash_ = sha256({id_a});
  s.id_b_hash_ = sha256({id_b});

  for (;;) {
    std::uint8_t random[64];
    random_bytes(random);
    s.scalar_ = reduce_big_endian(ByteView(random, 64));
    sodium_memzero(random, sizeof random);
    Bytes32 xg{}, blind{};
    const Bytes32& my_blinding = side == Spake2Side::A ? spake2_m() : spake2_n();
    // Both multiplications fail only for a zero scalar (probability 2^-252).
    if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), s.scalar_.data()) != 0) continue;
    if (crypto_scalarmult_ed25519_noclamp(blind.data(), s.pw_scalar_.data(), my_blinding.data()) !=
        0) {
      // A zero password scalar times the blinding point is the identity, which libsodium reports
      // as failure, so the result is set by hand.
      blind = identity_element();
    }
    // Byte 0 names the sending side and the 32-byte point follows; finish() parses this same
    // layout.
    s.message_[0] = static_cast<std::uint8_t>(side);
    if (crypto_core_ed25519_add(s.message_.data() + 1, xg.data(), blind.data()) != 0) std::abort();
    break;
  }
  return s;
}

Spake2::Spake2(Spake2&& other) noexcept { *this = std::move(other); }

Spake2& Spake2::operator=(Spake2&& other) noexcept {
  // Without this check, self-assignment would wipe the object's own secrets below.
  if (this == &other) return *this;
  side_ = other.side_;
  scalar_ = other.scalar_;
  pw_scalar_ = other.pw_scalar_;
  pw_hash_ = other.pw_hash_;
  id_a_hash_ = other.id_a_hash_;
  id_b_hash_ = other.id_b_hash_;
  message_ = other.message_;
  finished_ = other.finished_;
  other.wipe_all();
  // The source has lost its scalars, so finish() must refuse to run on it.
  other.finished_ = true;
  return *this;
}

Spake2::~Spake2() { wipe_all(); }

void Spake2::wipe_all() {
  wipe(scalar_);
  wipe(pw_scalar_);
  wipe(pw_hash_);
}

Result<Bytes32> Spake2::finish(ByteView peer_message) {
  if (finished_) return fail("the pairing exchange was already finished");
  // Set before any check, so even a rejected message uses up the exchange and each start() allows
  // a single password guess.
  finished_ = true;
  const auto peer_side = side_ == Spake2Side::A ? Spake2Side::B : Spake2Side::A;
  if (peer_message.size() != kSpake2MessageSize) return fail("bad pairing message length");
  if (peer_message[0] != static_cast<std::uint8_t>(peer_side)) {
    return fail("the pairing message is from the wrong side");
  }
  ByteView element = peer_message.subspan(1);
  if (crypto_core_ed25519_is_valid_point(element.data()) != 1) {
    return fail("the pairing message holds no valid group element");
  }
  // Compares the points alone, because the side byte can differ while the element is still ours.
  if (std::equal(element.begin(), element.end(), message_.begin() + 1)) {
    return fail("the pairing message is our own, reflected");
  }
  // K = scalar · (peer - pw · peer's blinding point)
  const Bytes32& unblinding = side_ == Spake2Side::A ? spake2_n() : spake2_m();
  Bytes32 blind{}, unblinded{}, k{};
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), pw_scalar_.data(), unblinding.data()) != 0) {
    blind = identity_element();
  }
  if (crypto_core_ed25519_sub(unblinded.data(), element.data(), blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.data(), unblinded.data()) != 0) {
    wipe(k);
    return fail("the pairing message gives no usable key");
  }
  ByteView mine(message_.data() + 1, 32);
  // A's element goes first on both sides; ordering by own and peer would give the two sides
  // different keys.
  ByteView x_msg = side_ == Spake2Side::A ? mine : element;
  ByteView y_msg = side_ == Spake2Side::A ? element : mine;
  Bytes32 key = sha256({pw_hash_, id_a_hash_, id_b_hash_, x_msg, y_msg, k});
  wipe(k);
  wipe(scalar_);
  return key;
}

}  // namespace corvane::link::secure
