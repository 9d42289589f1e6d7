// Our Noise protocol framework, for the three handshakes a session can start
// with: Noise_IK, Noise_XX and Noise_XXpsk3, each over X25519, ChaCha20-Poly1305
// and BLAKE2s. X25519 and ChaChaPoly come from libsodium, BLAKE2s and HMAC from
// OpenSSL; the state machine follows the Noise specification (revision 34).
//
// A `NoiseHandshake` is used by one task at a time. After a failed read or
// write it refuses every further step: a Noise handshake cannot be resumed.
// Every secret it holds is wiped when it is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "link/secure/primitives.h"

namespace corvane::link::secure {

enum class NoisePattern : std::uint8_t { IK, XX, XXpsk3 };

// "Noise_IK_25519_ChaChaPoly_BLAKE2s" and so on.
std::string_view noise_protocol_name(NoisePattern pattern);

// Every Noise message, and every payload, fits this buffer.
inline constexpr std::size_t kNoiseBufferSize = 16384;
inline constexpr std::size_t kNoiseDhLen = 32;
inline constexpr std::size_t kNoiseHashLen = 32;

// A static X25519 key pair: the 32-byte private key, then the public key.
using StaticKeypair = std::array<std::uint8_t, 64>;

class NoiseHandshake {
 public:
  // `remote_static` is required for IK (the responder's key the initiator
  // already holds) and ignored otherwise.
  static Result<NoiseHandshake> initiator(NoisePattern pattern, const StaticKeypair& local_static,
                                          ByteView prologue,
                                          std::optional<Bytes32> remote_static = std::nullopt);
  static Result<NoiseHandshake> responder(NoisePattern pattern, const StaticKeypair& local_static,
                                          ByteView prologue);

  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
  NoiseHandshake(const NoiseHandshake&) = delete;
  NoiseHandshake& operator=(const NoiseHandshake&) = delete;
  ~NoiseHandshake();

  // Installs the pre-shared key of a psk pattern; it must come before the
  // message that holds the psk token. A key of another length than 32 bytes
  // is refused.
  Result<void> set_psk(ByteView psk);

  // Writes the next message with `payload`. Fails when it is not this side's
  // turn, the handshake is finished or failed, or the message would exceed
  // kNoiseBufferSize bytes.
  Result<std::vector<std::uint8_t>> write_message(ByteView payload);
  // Reads the peer's next message and returns its payload. Any failure
  // (a short message, a bad tag, a bad public key) fails the handshake.
  Result<std::vector<std::uint8_t>> read_message(ByteView message);

  bool is_finished() const { return finished_; }
  bool is_initiator() const { return initiator_; }
  NoisePattern pattern() const { return pattern_; }
  // True when the next step is a write of this side.
  bool is_my_turn() const;

  // The handshake hash h; final once the handshake is finished.
  const Bytes32& handshake_hash() const { return h_; }
  // The peer's static public key once a message has carried it (or, with IK,
  // the initiator's pre-known responder key).
  const std::optional<Bytes32>& remote_static() const { return rs_; }
  std::size_t dh_len() const { return kNoiseDhLen; }
  std::size_t hash_len() const { return kNoiseHashLen; }

  struct SplitKeys {
    Bytes32 k1;  // initiator to responder
    Bytes32 k2;  // responder to initiator
  };
  // Noise's Split() of the final chaining key; only once finished.
  Result<SplitKeys> split() const;

  // A handshake pattern's token; the patterns are spelled out in noise.cpp.
  enum class Token : std::uint8_t;

 private:
  NoiseHandshake() = default;
  static Result<NoiseHandshake> create(NoisePattern pattern, bool initiator,
                                       const StaticKeypair& local_static, ByteView prologue,
                                       std::optional<Bytes32> remote_static);

  void mix_hash(ByteView data);
  void mix_key(ByteView ikm);
  void mix_key_and_hash(ByteView ikm);
  Result<void> encrypt_and_hash(ByteView plaintext, std::vector<std::uint8_t>& out);
  Result<void> decrypt_and_hash(ByteView ciphertext, std::vector<std::uint8_t>& out);
  Result<void> dh_mix(const Bytes32& private_key, const Bytes32& public_key);
  Result<void> mix_key_token(Token token);
  void wipe_all();

  NoisePattern pattern_ = NoisePattern::XX;
  bool initiator_ = false;
  bool finished_ = false;
  bool failed_ = false;
  std::size_t step_ = 0;  // index of the next message in the pattern

  Bytes32 h_{};
  Bytes32 ck_{};
  Bytes32 k_{};
  bool has_k_ = false;
  std::uint64_t n_ = 0;

  Bytes32 s_priv_{};
  Bytes32 s_pub_{};
  Bytes32 e_priv_{};
  Bytes32 e_pub_{};
  bool has_e_ = false;
  std::optional<Bytes32> rs_;
  std::optional<Bytes32> re_;
  Bytes32 psk_{};
  bool has_psk_ = false;
};

// X25519 public key of `private_key` (clamped inside the multiplication).
Bytes32 x25519_public_key(const Bytes32& private_key);

}  // namespace corvane::link::secure
