/*
 * Packs each outgoing audio packet together with recent earlier ones, and on the receiving side
 * picks out the packets not delivered yet. The sender keeps a history across calls: a packet is
 * sent with what the history holds, then joins it for the next calls. The receiver first splits
 * the whole payload into records, then filters them against the last delivered capture time and
 * sequence. Calls must follow packet order, since both sides carry state from one call to the
 * next.
 */
#include "link/audio_redundancy.h"

#include "base/log.h"

namespace corvane::link {

namespace {

constexpr std::size_t kRecordPrefix = 4;
constexpr std::size_t kHeaderLen = 24;
constexpr std::uint8_t kAudioKind = 3;
constexpr std::uint8_t kStreamStart = 1;
constexpr std::size_t kHistoryDepth = 2;

// Each byte is widened before its shift, so a top byte of 0x80 or more doesn't land in the sign
// bit of an int. The caller makes sure that 4 bytes follow `at`.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint64_t read_u64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(read_u32(b, at)) | static_cast<std::uint64_t>(read_u32(b, at + 4)) << 32;
}
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// At least 4 bytes, a header length of 24 or more that the packet holds, kind 3.
bool is_audio_packet(std::span<const std::uint8_t> p) {
  // Must come first: the header length is read from p[3].
  if (p.size() < 4) return false;
  return p[3] >= kHeaderLen && p[3] <= p.size() && p[0] == kAudioKind;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> build_redundant_audio_datagram(AudioHistory& history,
                                                                        std::span<const std::uint8_t> packet) {
  // Clearing keeps packets of an earlier stream from travelling with the new one.
  if (!is_audio_packet(packet) || (packet[1] & kStreamStart) != 0) history.clear();
  if (packet.size() > kMaxRedundantAudioPacket) return std::nullopt;
  // The packet's own length prefix is left out here, as the payload limit is 4 bytes above the
  // packet limit.
  std::size_t budget = kMaxRedundantAudioPacket - packet.size();
  std::size_t taken = 0;
  for (const auto& earlier : history) {
    // Stops at the first packet that doesn't fit, even if an older one would, so the copies sent
    // are the latest ones without a gap.
    if (kRecordPrefix + earlier.size() > budget) break;
    budget -= kRecordPrefix + earlier.size();
    ++taken;
  }
  std::vector<std::uint8_t> payload;
  payload.reserve(kMaxRedundantAudioPayload - budget);
  // The history is newest first, so counting down from taken - 1 to 0 writes the oldest first.
  for (std::size_t i = taken; i-- > 0;) {
    append_u32(payload, static_cast<std::uint32_t>(history[i].size()));
    payload.insert(payload.end(), history[i].begin(), history[i].end());
  }
  append_u32(payload, static_cast<std::uint32_t>(packet.size()));
  payload.insert(payload.end(), packet.begin(), packet.end());
  // Joins after the payload is built, or the packet would be carried as its own earlier copy.
  history.emplace_front(packet.begin(), packet.end());
  if (history.size() > kHistoryDepth) history.resize(kHistoryDepth);
  return payload;
}

std::size_t unpack_redundant_audio_datagram(AudioDeliveryState& state, std::span<const std::uint8_t> payload,
                                            std::deque<std::vector<std::uint8_t>>& out) {
  std::vector<std::span<const std::uint8_t>> records;
  std::size_t at = 0;
  bool malformed = payload.empty();
  while (!malformed && at < payload.size()) {
    if (payload.size() - at < kRecordPrefix) {
      malformed = true;
      break;
    }
    const std::uint32_t len = read_u32(payload, at);
    at += kRecordPrefix;
    // Compared with the bytes left rather than as at + len, so a huge length can't wrap around.
    if (len > kMaxRedundantAudioPacket || len > payload.size() - at) {
      malformed = true;
      break;
    }
    records.push_back(payload.subspan(at, len));
    at += len;
  }
  // Nothing has been delivered or recorded yet, so a bad record at the end also discards the good
  // ones before it.
  if (malformed) {
    log::get("corvane_link::paths")->debug("dropped a malformed audio datagram len={}", payload.size());
    return 0;
  }
  std::size_t recovered = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto r = records[i];
    if (!is_audio_packet(r) || r.size() < kHeaderLen) continue;
    const std::uint32_t seq = read_u32(r, 4);
    const std::uint64_t capture = read_u64(r, 16);
    if (state.last) {
      // The sequence breaks ties in capture time. The signed difference survives wraparound: 0
      // after 0xFFFFFFFF gives 1, so it is newer.
      const bool newer = capture > state.last->capture_us ||
                         (capture == state.last->capture_us &&
                          static_cast<std::int32_t>(seq - state.last->seq) > 0);
      if (!newer) continue;
    }
    // Updated inside the loop, so a record repeated in the same payload is dropped as well.
    state.last = AudioDeliveryState::Last{capture, seq};
    out.emplace_back(r.begin(), r.end());
    // The last record is the datagram's current packet; those before it are copies, and count when
    // delivered.
    if (i + 1 != records.size()) ++recovered;
  }
  return recovered;
}

}  // namespace corvane::link
