/*
 * Feeds a MicPlayout with packets from the test Controller and checks which ones it takes, how
 * lost ones are concealed, and when the queue is trimmed or held back. Sound is pulled out with
 * fill_mic_usb_buffer, which needs a resampler made for the device's rate. Each case starts from a
 * new controller and playout, because both carry state from packet to packet. Queue lengths are 48
 * kHz mono samples: 48 are a millisecond, and a default packet adds 960.
 */
#include "src/host/mic/playout.h"

#include "src/host/mic/test_controller.h"

#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include <gtest/gtest.h>

namespace corvane::host::mic {
namespace {

using testing::Controller;

MicPlayout playout() {
  auto p = MicPlayout::create();
  EXPECT_TRUE(p);
  return std::move(*p);
}

TEST(MicPlayout, MalformedPacketsAreIgnored) {
  Controller c;
  auto p = playout();
  receive_mic_packet(p, c.packet(10));
  auto header_too_long = c.packet(11);
  // Byte 3 holds the header's length, here one more than the whole packet. The cap keeps it within
  // a byte, so the case relies on a packet shorter than 255 bytes.
  header_too_long[3] = static_cast<std::uint8_t>(std::min<std::size_t>(header_too_long.size() + 1, 255));
  std::vector<std::vector<std::uint8_t>> bad = {
      c.packet(11, 0, 960, 23),  // a 23-byte header
      header_too_long,
      c.packet(11, 0, 960, 24, 1),  // kind 1
      {3, 0, 0},                    // shorter than 4 bytes
  };
  // Had one of these been accepted, last_seq would leave 10 or the queue would grow past the first
  // packet's 960.
  for (const auto& b : bad) {
    receive_mic_packet(p, b);
    EXPECT_EQ(p.last_seq(), 10u);
    EXPECT_EQ(p.queued(), 960u);
  }
}

TEST(MicPlayout, ConcealsOneToThreeLostPackets) {
  struct Case {
    std::uint32_t second;
    std::uint8_t flags;
    std::size_t concealed;
  };
  // Each case follows packet 10. 12 leaves a gap of one, so 960 * 3 are queued; 14 leaves three,
  // so 960 * 5. 15 leaves four, which is too many to conceal, and flag 1 on 13 turns concealment
  // off. A repeated or older number is still decoded and becomes last_seq.
  const Case cases[] = {{11, 0, 0}, {12, 0, 1}, {14, 0, 3}, {15, 0, 0}, {13, 1, 0}, {10, 0, 0}, {9, 0, 0}};
  for (const auto& k : cases) {
    Controller c;
    auto p = playout();
    receive_mic_packet(p, c.packet(10));
    EXPECT_EQ(p.queued(), 960u) << "the first packet conceals nothing";
    receive_mic_packet(p, c.packet(k.second, k.flags));
    EXPECT_EQ(p.queued(), 960u * (2 + k.concealed)) << k.second << " flags " << int{k.flags};
    EXPECT_EQ(p.last_seq(), k.second);
  }
  // Wrapping sequence numbers count across the wrap.
  Controller c;
  // Only 0 is missing between 0xFFFFFFFF and 1: the unsigned difference is 2, so one packet is
  // concealed and three are queued.
  auto p = playout();
  receive_mic_packet(p, c.packet(0xFFFFFFFF));
  receive_mic_packet(p, c.packet(1));
  EXPECT_EQ(p.queued(), 960u * 3);
}

TEST(MicPlayout, TrimsToSixtyMillisecondsPastTwoHundred) {
  Controller c;
  auto p = playout();
  // Ten packets make 9600, exactly the limit. The 120 samples of the next one make 9720, which
  // cuts the queue to 2880.
  for (std::uint32_t seq = 1; seq <= 10; ++seq) receive_mic_packet(p, c.packet(seq));
  EXPECT_EQ(p.queued(), 9600u) << "200 ms is not more than 200 ms";
  receive_mic_packet(p, c.packet(11, 0, 120));
  EXPECT_EQ(p.queued(), 2880u);
}

TEST(MicPlayout, BuffersSixtyMillisecondsBeforePlayingAndAfterRunningDry) {
  Controller c;
  auto p = playout();
  const MicFormat format;
  auto r = MicResampler::for_rate(format.rate);
  std::vector<std::uint8_t> out(2 * 48);
  auto all_zero = [&] { return std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }); };
  receive_mic_packet(p, c.packet(1));
  receive_mic_packet(p, c.packet(2));
  receive_mic_packet(p, c.packet(3, 0, 480));
  receive_mic_packet(p, c.packet(4, 0, 240));
  // 960 + 960 + 480 + 240 + 120 = 2760, one 120-sample packet short of the 2880 that start
  // playback.
  receive_mic_packet(p, c.packet(5, 0, 120));  // 2760 queued
  fill_mic_usb_buffer(format, r, p, out);
  EXPECT_TRUE(all_zero());
  EXPECT_TRUE(p.buffering());
  EXPECT_EQ(p.queued(), 2760u);
  receive_mic_packet(p, c.packet(6, 0, 120));  // 2880
  fill_mic_usb_buffer(format, r, p, out);
  EXPECT_FALSE(p.buffering());
  EXPECT_EQ(p.queued(), 2880u - 48u) << "one queued sample a frame at 48 kHz";
  // Drained: silence until 60 ms are queued again.
  std::vector<std::uint8_t> rest(2 * 2832);
  // 2832 frames are just what 2880 - 48 left, so this read empties the queue without running
  // short; the next one finds nothing.
  fill_mic_usb_buffer(format, r, p, rest);
  EXPECT_EQ(p.queued(), 0u);
  fill_mic_usb_buffer(format, r, p, out);
  EXPECT_TRUE(p.buffering());
  fill_mic_usb_buffer(format, r, p, out);
  EXPECT_TRUE(all_zero());
}

TEST(MicPlayout, FillsWholeFramesOnly) {
  Controller c;
  auto p = playout();
  for (std::uint32_t seq = 1; seq <= 3; ++seq) receive_mic_packet(p, c.packet(seq));
  auto r = MicResampler::for_rate(48000);
  // Five bytes hold two 2-byte frames. The odd byte must keep its 0xAB, and only two samples may
  // leave the queue.
  std::vector<std::uint8_t> out(5, 0xAB);
  fill_mic_usb_buffer(MicFormat{}, r, p, out);
  EXPECT_EQ(out[4], 0xAB);
  EXPECT_EQ(p.queued(), 2880u - 2u);

  // Every channel of a frame gets the value, in either sample format.
  auto r2 = MicResampler::for_rate(48000);
  // 20 frames of 12 bytes: two floats, then 4 spare bytes. The 0xAB filling shows whether those
  // are really written.
  std::vector<std::uint8_t> f32(3 * 8 * 10, 0xAB);
  fill_mic_usb_buffer(MicFormat{SampleFormat::F32, 2, 48000, 12}, r2, p, f32);
  for (std::size_t at = 0; at < f32.size(); at += 12) {
    float a, b;
    std::memcpy(&a, &f32[at], 4);
    std::memcpy(&b, &f32[at + 4], 4);
    EXPECT_EQ(a, b);
    EXPECT_EQ(f32[at + 8], 0) << "the rest of the frame is zeroed";
  }
}

TEST(MicPlayout, DeviceAt44kConsumesMoreThanItProduces) {
  Controller c;
  auto p = playout();
  // 7680 samples are enough to start playing and still under the 9600 that would trim the queue.
  for (std::uint32_t seq = 1; seq <= 8; ++seq) receive_mic_packet(p, c.packet(seq));
  auto r = MicResampler::for_rate(44100);
  EXPECT_DOUBLE_EQ(r.step, 48000.0 / 44100.0);
  std::vector<std::uint8_t> out(2 * 4410);  // 100 ms at 44.1 kHz
  fill_mic_usb_buffer(MicFormat{SampleFormat::I16, 1, 44100, 2}, r, p, out);
  // 4410 frames * 48000 / 44100 = 4800 samples taken from the queue.
  EXPECT_NEAR(static_cast<double>(7680 - p.queued()), 4800.0, 2.0);
}

TEST(MicPlayout, ToneArrivesAsTheTone) {
  Controller c;
  auto p = playout();
  const MicFormat format;
  auto r = MicResampler::for_rate(format.rate);
  std::vector<std::int16_t> played;
  // 1 s of packets, the device reading 1 ms at a time as they come.
  for (std::uint32_t seq = 1; seq <= 50; ++seq) {
    receive_mic_packet(p, c.packet(seq, seq == 1 ? 1 : 0));
    // Twenty 1 ms reads use up one packet. Playing starts with the third, and from then on the
    // queue swings between 2880 and 1920, neither dry nor trimmed.
    for (int ms = 0; ms < 20; ++ms) {
      std::vector<std::uint8_t> out(96);
      fill_mic_usb_buffer(format, r, p, out);
      for (std::size_t i = 0; i < out.size(); i += 2) played.push_back(static_cast<std::int16_t>(out[i] | (out[i + 1] << 8)));
    }
  }
  std::size_t crossings = 0, first = 0, last = 0;
  double energy = 0;
  const std::size_t from = 4800;  // past the 60 ms of buffering and the decoder's start
  for (std::size_t i = from; i < played.size(); ++i) {
    energy += (played[i] / 32767.0) * (played[i] / 32767.0);
    // Only rising crossings count, one for each period of the tone.
    if (played[i - 1] < 0 && played[i] >= 0) {
      if (crossings++ == 0) first = i;
      last = i;
    }
  }
  ASSERT_GT(crossings, 100u);
  // N crossings span N - 1 periods; at 1 kHz these are 48 samples each. The assertion above also
  // keeps the divisor from being zero.
  EXPECT_NEAR(48000.0 * static_cast<double>(crossings - 1) / static_cast<double>(last - first), 1000.0, 5.0);
  EXPECT_NEAR(std::sqrt(energy / static_cast<double>(played.size() - from)), 0.5 / std::sqrt(2.0), 0.07);
}

}  // namespace
}  // namespace corvane::host::mic
