// Redundant audio datagrams where a peer's bytes meet them: the host's
// microphone path and the controller's sound path unpack whatever a
// datagram holds, and the sender builds payloads from packets of any shape.
//
// The input is used twice:
//  - as one received payload, unpacked twice with one delivery state: the
//    second time delivers nothing, and no delivered packet is over 963 bytes;
//  - cut into packets (a length byte, then that many bytes), each built into
//    a payload with one history: every payload is at most 967 bytes and ends
//    with the packet itself as its last record.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include "link/audio_redundancy.h"

namespace {

using namespace corvane::link;
using Packet = std::vector<std::uint8_t>;

[[noreturn]] void audio_fault(const char* what) {
  std::fprintf(stderr, "redundant audio: %s\n", what);
  std::abort();
}

// The records of a payload we built ourselves, which must parse.
std::vector<Packet> records(const Packet& payload) {
  std::vector<Packet> out;
  std::size_t at = 0;
  while (at < payload.size()) {
    if (payload.size() - at < 4) audio_fault("a built payload ends inside a length");
    const std::size_t len = payload[at] | payload[at + 1] << 8 | payload[at + 2] << 16 |
                            static_cast<std::size_t>(payload[at + 3]) << 24;
    at += 4;
    if (len > payload.size() - at) audio_fault("a built record runs past its payload");
    out.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(at),
                     payload.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  AudioDeliveryState state;
  std::deque<Packet> out;
  (void)unpack_redundant_audio_datagram(state, input, out);
  const std::size_t delivered = out.size();
  (void)unpack_redundant_audio_datagram(state, input, out);
  if (out.size() != delivered) audio_fault("a repeated datagram delivered packets again");
  for (const auto& p : out) {
    if (p.size() > kMaxRedundantAudioPacket) audio_fault("a delivered packet is over 963 bytes");
  }

  AudioHistory history;
  std::size_t at = 0;
  while (at < input.size()) {
    // Lengths up to 1,020 so that oversized packets come up too.
    const std::size_t declared = input[at++] * 4u;
    const std::size_t n = std::min(declared, input.size() - at);
    const auto packet = input.subspan(at, n);
    at += n;
    auto payload = build_redundant_audio_datagram(history, packet);
    if (!payload) {
      if (packet.size() <= kMaxRedundantAudioPacket) audio_fault("a packet that fits gave no payload");
      continue;
    }
    if (payload->size() > kMaxRedundantAudioPayload) audio_fault("a payload over 967 bytes");
    const auto recs = records(*payload);
    if (recs.empty() || recs.size() > 3 || !std::equal(recs.back().begin(), recs.back().end(), packet.begin(), packet.end())) {
      audio_fault("a payload doesn't end with its packet");
    }
    if (history.size() > 2) audio_fault("the history keeps more than two packets");
  }
  return 0;
}
