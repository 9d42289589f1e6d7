// Sealing and opening of session data with AES-256-GCM (OpenSSL EVP), with a
// counter per channel direction and replay protection on the receiving side.
//
// A sealed unit is the ciphertext in place of the plaintext, then the 16-byte
// GCM tag, then the counter as u64 little-endian (24 bytes of overhead). The
// 12-byte nonce is 4 zero bytes and the counter, little-endian. Nothing in
// front of a unit (a frame's length prefix, a datagram's header) is
// authenticated.
//
// A SealKey belongs to the one task that sends on its channel (or sits behind
// a lock where several share it); an OpenKey to the one task that receives.
// Neither is thread-safe. Both wipe their key schedule when destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "link/secure/primitives.h"

namespace corvane::link::secure {

inline constexpr std::size_t kSealOverhead = 24;  // tag + counter
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kDatagramHeaderSize = 9;
// An audio payload, or a control datagram's payload, fits this.
inline constexpr std::size_t kMaxDatagramPayload = 967;
// A control datagram (header and CBOR) before sealing.
inline constexpr std::size_t kMaxControlDatagramPlain = kDatagramHeaderSize + kMaxDatagramPayload;
// Any sealed datagram; a receiver ignores longer control datagrams unopened.
inline constexpr std::size_t kMaxSealedDatagram = kMaxControlDatagramPlain + kSealOverhead;
static_assert(kMaxSealedDatagram == 1000);

using AeadKey = Bytes32;

namespace detail {
struct CipherCtxFree {
  void operator()(void* ctx) const;
};
using CipherCtx = std::unique_ptr<void, CipherCtxFree>;
}  // namespace detail

class SealKey {
 public:
  explicit SealKey(const AeadKey& key, std::uint64_t next = 0);
  SealKey(SealKey&&) noexcept = default;
  SealKey& operator=(SealKey&&) noexcept = default;

  // Seals buffer[header_len..] in place and appends the tag and the counter.
  // Fails with "nonce counter exhausted" when the counter reached 2^64 - 1
  // (which is never used; the counter stays), or "encryption failed".
  // Leave 24 bytes of spare capacity so that nothing is reallocated.
  Result<void> seal_in_place(std::vector<std::uint8_t>& buffer, std::size_t header_len);

  // The counter the next sealed unit gets.
  std::uint64_t next() const { return next_; }

 private:
  detail::CipherCtx ctx_;
  std::uint64_t next_;
};

enum class ReplayMode : std::uint8_t { Strict, Window };

// Strict: only `next` is accepted next. Window: `top` is one above the highest
// counter accepted; bit d of `seen` is set when counter top - 1 - d was
// accepted; counters more than 128 below `top` are refused.
struct ReplayState {
  ReplayMode mode = ReplayMode::Strict;
  std::uint64_t next = 0;
  std::uint64_t top = 0;
  unsigned __int128 seen = 0;
};

enum class FrameOpenError : std::uint8_t { Short, Reordered, Authentication };

// "Short", "Reordered", "Authentication".
std::string_view debug_name(FrameOpenError error);
// "a session frame is too short" and so on.
std::string_view message(FrameOpenError error);
inline Error to_error(FrameOpenError error) { return Error(std::string(message(error))); }

class OpenKey {
 public:
  OpenKey(const AeadKey& key, ReplayMode mode);
  OpenKey(OpenKey&&) noexcept = default;
  OpenKey& operator=(OpenKey&&) noexcept = default;

  // Opens a sealed unit in place and returns its plaintext (the front of
  // `unit`). On a bad tag the ciphertext bytes are overwritten with zeros;
  // on any failure the replay state is left as it was.
  std::expected<std::span<std::uint8_t>, FrameOpenError> open_in_place(std::span<std::uint8_t> unit);

  const ReplayState& replay() const { return replay_; }
  // For tests and for keys that resume at a known counter.
  void set_replay(const ReplayState& state) { replay_ = state; }

 private:
  detail::CipherCtx ctx_;
  ReplayState replay_;
};

// One channel: the peer's direction to open, one's own to seal.
struct ChannelKeys {
  OpenKey open;
  SealKey seal;
};

// Seals a frame whose first 4 bytes are its length prefix and rewrites the
// prefix to the sealed body's length. "not a frame" under 4 bytes.
Result<void> seal_frame(SealKey& key, std::vector<std::uint8_t>& frame);

// Runs `encode`, which appends one frame (4 placeholder bytes, then the body)
// to an empty buffer, in a buffer with room for the sealing overhead, then
// seals it.
template <class Encoder>
Result<std::shared_ptr<const std::vector<std::uint8_t>>> encode_and_seal_frame(Encoder&& encode,
                                                                               SealKey& key) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>();
  buffer->reserve(128);
  encode(*buffer);
  buffer->reserve(buffer->size() + kSealOverhead);
  if (auto r = seal_frame(key, *buffer); !r) return std::unexpected(std::move(r.error()));
  return buffer;
}

// Seals a whole message with no clear header into a new buffer.
Result<std::vector<std::uint8_t>> seal_message(SealKey& key, ByteView message);

enum class DatagramKind : std::uint8_t { Audio = 0, Control = 1 };

// Writes the 9-byte clear header: session id (u64 little-endian), kind.
void append_datagram_header(std::vector<std::uint8_t>& out, std::uint64_t session_id,
                            DatagramKind kind);

// A sealed audio datagram: header (kind 0), then the sealed payload; exactly
// payload + 33 bytes. Fails with "datagram payload too large" over 967 bytes.
Result<std::vector<std::uint8_t>> seal_audio_datagram(SealKey& key, std::uint64_t session_id,
                                                      ByteView payload);

// Seals a control datagram built in place: `datagram` holds the 9-byte header
// (kind 1) and the CBOR payload. Fails with "datagram payload too large" when
// it is longer than 976 bytes before sealing.
Result<void> seal_control_datagram_in_place(SealKey& key, std::vector<std::uint8_t>& datagram);

struct DatagramHeader {
  std::uint64_t session_id;
  std::uint8_t kind;
};
// The clear header of a received datagram, or nothing under 9 bytes.
std::optional<DatagramHeader> read_datagram_header(ByteView datagram);

// Opens a sealed unit held alone in `buffer` and shortens the buffer to the
// plaintext. For a received datagram, strip its 9-byte header first (or use
// `open_datagram_body`).
std::expected<void, FrameOpenError> open_datagram_in_place(OpenKey& key,
                                                           std::vector<std::uint8_t>& buffer);

// Opens the sealed body behind a received datagram's 9-byte header in place
// and returns the plaintext payload.
std::expected<std::span<std::uint8_t>, FrameOpenError> open_datagram_body(
    OpenKey& key, std::span<std::uint8_t> datagram);

}  // namespace corvane::link::secure
