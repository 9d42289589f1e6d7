// The session key schedule: from a finished Noise handshake to the safety
// code and one AES-256-GCM key per channel and direction (HKDF-SHA256 salted
// with the handshake hash), plus the two secrets that file fetch keys are
// derived from. Pure functions, run once per session.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "link/secure/noise.h"
#include "link/secure/primitives.h"
#include "link/secure/seal.h"

namespace corvane::link::secure {

// A new static X25519 key pair: 32 secure random bytes as the private key as
// they stand (X25519 clamps inside the multiplication), then its public key.
StaticKeypair generate_static_keypair();
Bytes32 public_key_of(const StaticKeypair& keypair);

// The host derives with role 0, the controller (the Noise initiator) with 1.
enum class KeyRole : std::uint8_t { Host = 0, Controller = 1 };

enum class KeyDirection : std::uint8_t { Seal, Open };

// What the finished handshake leaves for the key schedule. Its secrets are
// wiped when it is destroyed.
struct HandshakeSecrets {
  std::string safety;  // "ddd-ddd"
  KeyRole role = KeyRole::Host;
  Bytes32 k1{};  // initiator to responder
  Bytes32 k2{};  // responder to initiator
  Bytes32 h{};
  Bytes32 peer_static{};

  HandshakeSecrets() = default;
  HandshakeSecrets(HandshakeSecrets&&) noexcept;
  HandshakeSecrets& operator=(HandshakeSecrets&&) noexcept;
  HandshakeSecrets(const HandshakeSecrets&) = delete;
  HandshakeSecrets& operator=(const HandshakeSecrets&) = delete;
  ~HandshakeSecrets();

  const Bytes32& own_split() const { return role == KeyRole::Controller ? k1 : k2; }
  const Bytes32& peer_split() const { return role == KeyRole::Controller ? k2 : k1; }
};

// Checks the finished handshake ("the peer has no static key", "bad static
// key", "unexpected handshake hash length", "the handshake didn't finish")
// and computes the safety code.
Result<HandshakeSecrets> derive_safety_code(KeyRole role, const NoiseHandshake& handshake);

// The six-digit code shown from the first 8 bytes (u64 little-endian) of the
// safety-code HKDF output: 7 shows as "000-007".
std::string format_safety_code(std::uint64_t value);

// "corvane video" for stream 0, "corvane video n" for 1..3.
std::string video_label(unsigned stream);
// The fetch label followed by the number in decimal.
std::string file_fetch_label(std::uint32_t fetch);

AeadKey derive_channel_key(const HandshakeSecrets& secrets, std::string_view label,
                           KeyDirection direction);
AeadKey derive_file_fetch_key(const Bytes32& secret, std::uint32_t fetch);

inline constexpr unsigned kVideoStreams = 4;

struct SessionKeys {
  ChannelKeys control;                                // Strict
  ChannelKeys bulk;                                   // Strict
  std::array<ChannelKeys, kVideoStreams> video;       // Window
  ChannelKeys audio;                                  // Window
  ChannelKeys control_datagram;                       // Window
  Bytes32 peer_key{};
  Bytes32 files_send_secret{};     // keys of the fetches this side serves
  Bytes32 files_receive_secret{};  // keys of the fetches this side makes
  std::string safety;

  SessionKeys(ChannelKeys control_keys, ChannelKeys bulk_keys,
              std::array<ChannelKeys, kVideoStreams> video_keys, ChannelKeys audio_keys,
              ChannelKeys control_datagram_keys)
      : control(std::move(control_keys)),
        bulk(std::move(bulk_keys)),
        video(std::move(video_keys)),
        audio(std::move(audio_keys)),
        control_datagram(std::move(control_datagram_keys)) {}
  SessionKeys(SessionKeys&&) noexcept = default;
  SessionKeys& operator=(SessionKeys&&) noexcept = default;
  ~SessionKeys() { wipe_file_secrets(); }

  // Overwrites both files secrets with zeros (also done on destruction).
  void wipe_file_secrets() {
    wipe(files_send_secret);
    wipe(files_receive_secret);
  }
};

// Consumes the record: every channel's seal and open keys (counters 0,
// Strict or Window replay state as listed), the files secrets, the peer's
// key and the safety code.
SessionKeys derive_session_keys(HandshakeSecrets secrets);

}  // namespace corvane::link::secure
