/*
 * Turns a finished Noise handshake into session keys in two stages. derive_safety_code checks the
 * handshake and gathers its split keys, hash and peer key into HandshakeSecrets;
 * derive_session_keys then consumes that record and expands it into the channel keys and the files
 * secrets. The role picks which split key is this side's own, so one side's seal key is the
 * other's open key.
 */
#include "link/secure/keys.h"

#include <algorithm>

#include <fmt/format.h>

#include "link/secure/labels.h"

namespace corvane::link::secure {
namespace {

ChannelKeys channel(const HandshakeSecrets& s, std::string_view label, ReplayMode mode) {
  AeadKey open = derive_channel_key(s, label, KeyDirection::Open);
  AeadKey seal = derive_channel_key(s, label, KeyDirection::Seal);
  ChannelKeys keys{OpenKey(open, mode), SealKey(seal)};
  wipe(open);
  wipe(seal);
  return keys;
}

}  // namespace

StaticKeypair generate_static_keypair() {
  StaticKeypair pair{};
  Bytes32 priv{};
  random_bytes(priv);
  Bytes32 pub = x25519_public_key(priv);
  std::copy(priv.begin(), priv.end(), pair.begin());
  std::copy(pub.begin(), pub.end(), pair.begin() + 32);
  wipe(priv);
  return pair;
}

Bytes32 public_key_of(const StaticKeypair& keypair) {
  Bytes32 pub{};
  std::copy_n(keypair.begin() + 32, 32, pub.begin());
  return pub;
}

HandshakeSecrets::HandshakeSecrets(HandshakeSecrets&& other) noexcept { *this = std::move(other); }

// A move copies the byte arrays without emptying them, so the source's secrets are wiped by hand.
// Without the self-check, that wipe would erase the only copy.
HandshakeSecrets& HandshakeSecrets::operator=(HandshakeSecrets&& other) noexcept {
  if (this == &other) return *this;
  safety = std::move(other.safety);
  role = other.role;
  k1 = other.k1;
  k2 = other.k2;
  h = other.h;
  peer_static = other.peer_static;
  wipe(other.k1);
  wipe(other.k2);
  wipe(other.h);
  return *this;
}

HandshakeSecrets::~HandshakeSecrets() {
  wipe(k1);
  wipe(k2);
  wipe(h);
}

std::string format_safety_code(std::uint64_t value) {
  // Keeps the last six decimal digits: 1234567 leaves 234567, shown as 234-567.
  const std::uint64_t r = value % 1000000;
  return fmt::format("{:03}-{:03}", r / 1000, r % 1000);
}

Result<HandshakeSecrets> derive_safety_code(KeyRole role, const NoiseHandshake& handshake) {
  // Checked before split, so a responder that has read nothing yet gets this error and not the
  // unfinished one; it also makes the dereference below valid.
  if (!handshake.remote_static()) return fail("the peer has no static key");
  if (handshake.dh_len() != 32) return fail("bad static key");
  if (handshake.hash_len() != 32) return fail("unexpected handshake hash length");
  auto split = handshake.split();
  if (!split) return std::unexpected(std::move(split.error()));
  HandshakeSecrets s;
  s.role = role;
  s.k1 = split->k1;
  s.k2 = split->k2;
  wipe(split->k1);
  wipe(split->k2);
  s.h = handshake.handshake_hash();
  s.peer_static = *handshake.remote_static();
  Bytes32 out{};
  // The hash is both salt and input, with no split key, so the code is the same for both roles.
  hkdf_sha256(s.h, s.h, as_bytes(labels::kSafetyCode), out);
  std::uint64_t v = 0;
  // Goes from out[7] down so that out[0] ends lowest: bytes 01 02 and six zeros give 513, shown as
  // 000-513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  s.safety = format_safety_code(v);
  return s;
}

std::string video_label(unsigned stream) {
  if (stream == 0) return std::string(labels::kVideo);
  return fmt::format("{} {}", labels::kVideo, stream);
}

std::string file_fetch_label(std::uint32_t fetch) {
  return fmt::format("{}{}", labels::kFileFetch, fetch);
}

AeadKey derive_channel_key(const HandshakeSecrets& secrets, std::string_view label,
                           KeyDirection direction) {
  AeadKey key{};
  // The controller seals with k1, which is the host's peer_split, so the host opens with the same
  // key.
  const Bytes32& ikm = direction == KeyDirection::Seal ? secrets.own_split() : secrets.peer_split();
  hkdf_sha256(secrets.h, ikm, as_bytes(label), key);
  return key;
}

AeadKey derive_file_fetch_key(const Bytes32& secret, std::uint32_t fetch) {
  AeadKey key{};
  hkdf_sha256(secret, secret, as_bytes(file_fetch_label(fetch)), key);
  return key;
}

// Taken by value, so the secrets are wiped once the call is over.
SessionKeys derive_session_keys(HandshakeSecrets secrets) {
  const HandshakeSecrets& s = secrets;
  SessionKeys keys(channel(s, labels::kControlLane, ReplayMode::Strict),
                   channel(s, labels::kBulkLane, ReplayMode::Strict),
                   {channel(s, video_label(0), ReplayMode::Window),
                    channel(s, video_label(1), ReplayMode::Window),
                    channel(s, video_label(2), ReplayMode::Window),
                    channel(s, video_label(3), ReplayMode::Window)},
                   channel(s, labels::kAudio, ReplayMode::Window),
                   channel(s, labels::kControlDatagram, ReplayMode::Window));
  keys.peer_key = s.peer_static;
  keys.safety = s.safety;
  hkdf_sha256(s.h, s.own_split(), as_bytes(labels::kFiles), keys.files_send_secret);
  hkdf_sha256(s.h, s.peer_split(), as_bytes(labels::kFiles), keys.files_receive_secret);
  return keys;
}

}  // namespace corvane::link::secure
