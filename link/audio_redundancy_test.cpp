/*
 * Checks the redundant audio datagrams from both ends. The sender tests feed packets through one
 * history and split each payload back into records, to see which earlier packets went along and in
 * what order. The receiver tests pass built or handmade payloads to the unpacker with a delivery
 * state, and look at both the returned count and the packets handed out. Since history and state
 * carry over between calls, the order of calls within a test is part of what it checks.
 */
#include "link/audio_redundancy.h"

#include <gtest/gtest.h>

namespace corvane::link {
namespace {

using Packet = std::vector<std::uint8_t>;

// An audio packet of `size` bytes (at least 24) with its sequence, capture
// time and flags.
Packet audio(std::size_t size, std::uint32_t seq, std::uint64_t capture_us, std::uint8_t flags = 0) {
  // Bytes not set below, 8 to 15 and all after the header, stay 0xab.
  Packet p(size, 0xab);
  p[0] = 3;
  p[1] = flags;
  p[2] = 0;
  p[3] = 24;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  for (int i = 0; i < 8; ++i) p[16 + i] = static_cast<std::uint8_t>(capture_us >> (8 * i));
  return p;
}

// Splits a well-formed payload into its packets. Lengths are taken as they are, so it suits the
// builder's output and not the malformed payloads further down.
std::vector<Packet> records(const Packet& payload) {
  std::vector<Packet> out;
  std::size_t at = 0;
  while (at + 4 <= payload.size()) {
    const std::uint32_t len = payload[at] | payload[at + 1] << 8 | payload[at + 2] << 16 | payload[at + 3] << 24;
    at += 4;
    out.emplace_back(payload.begin() + at, payload.begin() + at + len);
    at += len;
  }
  return out;
}

TEST(RedundantAudio, CarriesUpToTwoEarlierPacketsOldestFirst) {
  AudioHistory history;
  const auto a = audio(100, 1, 10), b = audio(100, 2, 20), c = audio(100, 3, 30), d = audio(100, 4, 40);
  EXPECT_EQ(records(*build_redundant_audio_datagram(history, a)), (std::vector<Packet>{a}));
  EXPECT_EQ(records(*build_redundant_audio_datagram(history, b)), (std::vector<Packet>{a, b}));
  EXPECT_EQ(records(*build_redundant_audio_datagram(history, c)), (std::vector<Packet>{a, b, c}));
  // The history holds two packets, so a has dropped out although there was room for it.
  EXPECT_EQ(records(*build_redundant_audio_datagram(history, d)), (std::vector<Packet>{b, c, d}));
}

TEST(RedundantAudio, BudgetLimitsTheEarlierPacketsNewestFirst) {
  AudioHistory history;
  const auto a = audio(300, 1, 10), b = audio(500, 2, 20), c = audio(459, 3, 30);
  (void)build_redundant_audio_datagram(history, a);
  (void)build_redundant_audio_datagram(history, b);
  // 963 - 459 = 504 = 4 + 500: b fits exactly, a doesn't.
  auto payload = *build_redundant_audio_datagram(history, c);
  EXPECT_EQ(records(payload), (std::vector<Packet>{b, c}));
  // 4 + 500 for b and 4 + 459 for c make exactly 967.
  EXPECT_EQ(payload.size(), kMaxRedundantAudioPayload);
}

TEST(RedundantAudio, OversizedPacketGivesNothingAndLeavesTheHistory) {
  AudioHistory history;
  const auto a = audio(100, 1, 10);
  (void)build_redundant_audio_datagram(history, a);
  // At 963 bytes the budget for copies is 0, so the packet goes alone, but it still joins the
  // history.
  EXPECT_TRUE(build_redundant_audio_datagram(history, audio(963, 2, 20)));
  EXPECT_FALSE(build_redundant_audio_datagram(history, audio(964, 3, 30)));
  // The two are the 963-byte packet in front and a behind it; the 964-byte one was not added.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history.back(), a);
}

TEST(RedundantAudio, StreamStartOrANonAudioPacketEmptiesTheHistory) {
  AudioHistory history;
  (void)build_redundant_audio_datagram(history, audio(100, 1, 10));
  const auto start = audio(100, 2, 20, 1);
  EXPECT_EQ(records(*build_redundant_audio_datagram(history, start)), (std::vector<Packet>{start}));
  // Three bytes are too short for an audio packet, yet they are still sent as a record of their
  // own.
  const Packet odd{1, 2, 3};
  EXPECT_EQ(records(*build_redundant_audio_datagram(history, odd)), (std::vector<Packet>{odd}));
}

TEST(RedundantAudio, ReceiverDeliversOnlyNewerPacketsAndCountsRecoveries) {
  AudioHistory history;
  std::vector<Packet> payloads;
  // Capture times are 20, 40, 60 and 80, and the payloads hold packets 1, then 1 2, then 1 2 3,
  // then 2 3 4.
  for (std::uint32_t s = 1; s <= 4; ++s) payloads.push_back(*build_redundant_audio_datagram(history, audio(60, s, s * 20)));
  AudioDeliveryState state;
  std::deque<Packet> out;
  EXPECT_EQ(unpack_redundant_audio_datagram(state, payloads[0], out), 0u);
  // The datagrams of 2 and 3 are lost; 4 carries copies of both.
  EXPECT_EQ(unpack_redundant_audio_datagram(state, payloads[3], out), 2u);
  // Holds packets 1 to 3, captured at 60 or earlier, while the last delivered one was captured at
  // 80.
  EXPECT_EQ(unpack_redundant_audio_datagram(state, payloads[2], out), 0u);  // stale
  ASSERT_EQ(out.size(), 4u);
  // Byte 4 is the low byte of the sequence, so this checks that 1 to 4 came out in order.
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(out[i][4], i + 1);
}

TEST(RedundantAudio, MalformedPayloadsDeliverNothing) {
  const Packet good = audio(40, 1, 1);
  // The little-endian length 40, matching the size of the good packet.
  Packet with_prefix{40, 0, 0, 0};
  with_prefix.insert(with_prefix.end(), good.begin(), good.end());
  const std::vector<Packet> bad{
      {},
      {1, 0, 0},                          // a short length field
      {50, 0, 0, 0, 1, 2},                // a length beyond the bytes left
      {0xc4, 0x03, 0, 0},                 // a length above 963
  };
  for (const auto& p : bad) {
    // A fresh state each time, so a packet can't be held back merely for being old.
    AudioDeliveryState state;
    std::deque<Packet> out;
    EXPECT_EQ(unpack_redundant_audio_datagram(state, p, out), 0u);
    EXPECT_TRUE(out.empty());
  }
  Packet trailing = with_prefix;
  // One byte is too short for another length field, which makes the whole payload malformed, the
  // good record included.
  trailing.push_back(9);
  AudioDeliveryState state;
  std::deque<Packet> out;
  (void)unpack_redundant_audio_datagram(state, trailing, out);
  EXPECT_TRUE(out.empty());
  (void)unpack_redundant_audio_datagram(state, with_prefix, out);
  // Uses the same state as the malformed payload: had that one been recorded as delivered, this
  // identical packet would no longer be newer and out would stay empty.
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace corvane::link
