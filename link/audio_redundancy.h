// Redundant audio datagrams: each sound datagram carries the current packet
// and, where they fit, up to two earlier ones, so a single lost datagram
// costs no sound. The payload is one to three records [u32 little-endian
// length][audio packet], oldest first, the current packet last; each packet
// at most 963 bytes, the whole payload at most 967 bytes.
//
// An audio packet is a media packet of kind 3: the 24-byte media header
// (kind at 0, flags at 1, header length at 3, sequence at 4..7, capture time
// in microseconds at 16..23), then the Opus payload.
//
// The history and the delivery state belong to one loop each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace corvane::link {

inline constexpr std::size_t kMaxRedundantAudioPacket = 963;
inline constexpr std::size_t kMaxRedundantAudioPayload = 967;

// The sender's earlier packets, most recent first, at most two.
using AudioHistory = std::deque<std::vector<std::uint8_t>>;

// The payload for `packet`, or nothing when it is over 963 bytes (the
// history is then left alone). A packet that is not a plain audio packet,
// or that starts a new sound stream (flags bit 0), empties the history
// first. The packet joins the history.
std::optional<std::vector<std::uint8_t>> build_redundant_audio_datagram(AudioHistory& history,
                                                                        std::span<const std::uint8_t> packet);

// The receiver's last delivered packet: capture time and sequence.
struct AudioDeliveryState {
  struct Last {
    std::uint64_t capture_us = 0;
    std::uint32_t seq = 0;
  };
  std::optional<Last> last;
};

// Appends to `out`, oldest first, the packets of `payload` that are newer
// than the last one delivered; answers how many of them were the earlier
// copies. A malformed payload adds nothing ("dropped a malformed audio
// datagram", debug).
std::size_t unpack_redundant_audio_datagram(AudioDeliveryState& state, std::span<const std::uint8_t> payload,
                                            std::deque<std::vector<std::uint8_t>>& out);

}  // namespace corvane::link
