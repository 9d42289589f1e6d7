// SPAKE2 over the Ed25519 group (libsodium's point operations), in the
// construction of the `spake2` Python package, so that either side can talk to
// that implementation:
// - M and N are hashed to the curve from the seeds "M" and "N" (HKDF-SHA256,
//   info "SPAKE2 arbitrary element", then the first y at or above it that
//   gives a curve point, multiplied by the cofactor 8): nobody knows their
//   discrete logarithm with respect to the base point.
// - The password scalar is HKDF-SHA256(password, info "SPAKE2 pw"), 48 bytes
//   read big-endian, reduced modulo the group order.
// - A message is the side letter ('A' or 'B') and the 32-byte element
//   x·G + pw·M (side A) or y·G + pw·N (side B).
// - The key is SHA-256(SHA-256(pw) ‖ SHA-256(idA) ‖ SHA-256(idB) ‖ X ‖ Y ‖ K).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "link/secure/primitives.h"

namespace corvane::link::secure {

inline constexpr std::size_t kSpake2MessageSize = 33;
using Spake2Message = std::array<std::uint8_t, kSpake2MessageSize>;

enum class Spake2Side : std::uint8_t { A = 'A', B = 'B' };

class Spake2 {
 public:
  // Starts one side with a fresh scalar from 64 secure random bytes. The
  // password and identities are copied; the instance is good for one finish.
  static Spake2 start(Spake2Side side, ByteView password, ByteView id_a, ByteView id_b);

  Spake2(Spake2&&) noexcept;
  Spake2& operator=(Spake2&&) noexcept;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  ~Spake2();

  const Spake2Message& message() const { return message_; }
  Spake2Side side() const { return side_; }

  // Checks the peer's 33-byte message (the other side's letter, an element of
  // the prime-order group that is not our own message reflected) and returns
  // the 32-byte shared key. Callable once.
  Result<Bytes32> finish(ByteView peer_message);

 private:
  Spake2() = default;
  void wipe_all();

  Spake2Side side_ = Spake2Side::A;
  Bytes32 scalar_{};
  Bytes32 pw_scalar_{};
  Bytes32 pw_hash_{};
  Bytes32 id_a_hash_{};
  Bytes32 id_b_hash_{};
  Spake2Message message_{};
  bool finished_ = false;
};

// The two blinding points, as compressed Ed25519 elements.
const Bytes32& spake2_m();
const Bytes32& spake2_n();

// Hashes `seed` to an element of the prime-order subgroup as above (exposed
// for tests).
Bytes32 spake2_arbitrary_element(ByteView seed);

}  // namespace corvane::link::secure
