/*
 * Checks the sound path from a simulated output device to the packets in the subscribers' queues.
 * Most capture tests push sound into the simulated device, move a manual clock, call the capture
 * loop's step by hand and then parse what the queues hold, so timing is exact and no thread runs.
 * Others call the sample converter, the encoder or the failure watch directly. The last test runs
 * the real thread on the system clock and therefore waits for conditions instead of stepping.
 */
#include "src/host/audio/audio.h"

#include <opus/opus.h>

#include <boost/asio/system_executor.hpp>
#include <cmath>
#include <cstring>
#include <numbers>
#include <system_error>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "platform/sim/loopback_sim.h"
#include "src/host/audio/capture.h"
#include "tests/support/eventually.h"

namespace corvane::host::audio {
namespace {

namespace pa = platform::audio;
using platform::sim::SimAudioSystem;
using Channel = link::host::MediaPacketChannel;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Reads least significant byte first. The top byte is widened to unsigned before its shift, since
// 0x80 or more moved up by 24 doesn't fit a signed int.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
// The low half comes first. The high half has to be widened before the shift, as moving a 32-bit
// value by 32 is undefined.
std::uint64_t u64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return u32(b, at) | (std::uint64_t{u32(b, at + 4)} << 32);
}

// One packet as a subscriber's queue holds it.
struct Got {
  std::uint32_t seq;
  bool start;
  std::uint64_t capture_us;
  std::vector<std::uint8_t> opus;
};

// Offsets here are those of the media header plus 4 for the length prefix: the sequence number at
// 4 + 4 = 8, the time at 16 + 4 = 20, the Opus bytes at 24 + 4 = 28.
Got parse(const std::vector<std::uint8_t>& p) {
  EXPECT_GE(p.size(), 28u);
  EXPECT_EQ(u32(p, 0), p.size() - 4);  // the queue's length prefix
  EXPECT_EQ(p[4], 3);                  // audio
  EXPECT_EQ(p[5] & ~1, 0);             // only the start bit
  EXPECT_EQ(p[6], 0);                  // Opus
  EXPECT_EQ(p[7], 24);
  for (std::size_t i = 12; i < 20; ++i) EXPECT_EQ(p[i], 0) << "width, height, stream, reserved at " << i;
  EXPECT_LE(p.size() - 28, kMaxOpusPacket);
  return Got{u32(p, 8), (p[5] & 1) != 0, u64(p, 20), std::vector<std::uint8_t>(p.begin() + 28, p.end())};
}

// Empties the queue, so a later call returns just the packets that came after this one.
std::vector<Got> drain(Channel& queue) {
  std::vector<Got> out;
  while (auto p = queue.try_receive()) out.push_back(parse(*p));
  return out;
}

// Decodes packets in order with libopus, as the page does.
std::vector<float> decode(const std::vector<Got>& packets) {
  int error = 0;
  // One decoder serves the whole run because Opus carries state from packet to packet; a fresh one
  // for each would break the tone at the frame borders.
  OpusDecoder* d = opus_decoder_create(48000, 2, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<float> pcm;
  // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can last, so the
  // buffer is big enough even if the 960 expected below were wrong.
  std::vector<float> frame(5760 * 2);
  for (const auto& g : packets) {
    const int n = opus_decode_float(d, g.opus.data(), static_cast<opus_int32>(g.opus.size()), frame.data(), 5760, 0);
    EXPECT_EQ(n, 960);
    // `n` counts samples per channel, hence n * 2 floats.
    if (n > 0) pcm.insert(pcm.end(), frame.begin(), frame.begin() + n * 2);
  }
  opus_decoder_destroy(d);
  return pcm;
}

// Frequency (from upward zero crossings of the left channel) and RMS level.
std::pair<double, double> tone_of(const std::vector<float>& pcm, std::size_t skip_samples) {
  std::size_t crossings = 0, first = 0, last = 0;
  double energy = 0;
  std::size_t count = 0;
  // Starts one past the skipped part because the loop also looks at the sample before `i`.
  for (std::size_t i = skip_samples + 1; i < pcm.size() / 2; ++i) {
    const float a = pcm[(i - 1) * 2], b = pcm[i * 2];
    energy += b * b;
    ++count;
    if (a < 0 && b >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // A frequency needs at least one full period between two crossings; without it the division
  // below would have a zero divisor.
  if (crossings < 2 || count == 0) return {0, 0};
  // n crossings enclose n - 1 periods. A 1 kHz tone crosses every 48 samples, so 11 crossings span
  // 480 samples and give 48000 * 10 / 480 = 1000.
  return {48000.0 * static_cast<double>(crossings - 1) / static_cast<double>(last - first),
          std::sqrt(energy / static_cast<double>(count))};
}

// Interleaved stereo float bytes of a sine tone, continuing at `phase`.
std::vector<std::uint8_t> tone_bytes(std::size_t frames, double hz, double rate, float level, double& phase) {
  std::vector<float> f(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    f[2 * i] = f[2 * i + 1] = level * static_cast<float>(std::sin(phase));
    // The caller's phase moves along with the samples, so the next packet goes on where this one
    // ended. At 1 kHz and 48 kHz a step is 1/48 of a turn.
    phase += kTwoPi * hz / rate;
  }
  std::vector<std::uint8_t> b(f.size() * 4);
  std::memcpy(b.data(), f.data(), b.size());
  return b;
}

// A capture on the synthetic source, driven step by step on a manual clock:
// the registry's thread starter records the start and runs nothing.
struct Rig {
  SimAudioSystem sim;
  ManualClock clock;
  std::vector<std::string> threads;
  // Declared after `sim`, `clock` and `threads`: its initialiser takes the addresses of the first
  // two and reads the clock, and its thread starter appends to the third. The epoch is the clock's
  // value at construction, so capture times count from the start of the test.
  AudioRegistry registry{CaptureEnv{
      .system = &sim,
      .clock = &clock,
      .epoch = clock.now(),
      .start_thread = [this](std::string name, std::function<void()>) { threads.push_back(std::move(name)); },
  }};
  double phase = 0;

  Rig() {
    sim.add_endpoint("speakers", SimAudioSystem::float_stereo_48k());
    sim.set_default("speakers");
  }

  // The default capacity is well above the 50 packets of the longest run here, so a drop happens
  // just where a test asks for a small queue.
  std::shared_ptr<Channel> queue(std::size_t capacity = 256) {
    return std::make_shared<Channel>(boost::asio::system_executor(), capacity);
  }
  // The notice sender accepts whatever it gets and keeps it if the caller passed a list. A failed
  // subscription is reported and comes back as null.
  std::unique_ptr<SessionAudio> subscribe(const std::shared_ptr<Channel>& q, std::vector<proto::Notice>* notices = nullptr) {
    auto sub = registry.subscribe(q, [&](proto::Notice n) -> Result<void> {
      if (notices) notices->push_back(std::move(n));
      return {};
    });
    EXPECT_TRUE(sub.has_value());
    return sub ? std::move(*sub) : nullptr;
  }
  // Needs a living subscription: the registry holds its capture weakly, so without one current()
  // is null.
  CaptureLoop loop() {
    auto encoder = create_audio_encoder();
    EXPECT_TRUE(encoder.has_value());
    return CaptureLoop(registry.current(), std::move(*encoder));
  }
  // Queues `frames` of tone whose first frame was played `age` ago.
  void play(std::size_t frames, std::chrono::microseconds age = std::chrono::microseconds(0), float level = 0.5f,
            std::uint32_t flags = 0) {
    // The counter runs in units of 100 ns. An age in microseconds is therefore multiplied by 10
    // below: 40 ms are 40,000 us or 400,000 units before now.
    const std::int64_t counter = clock.now().time_since_epoch().count() / 100;
    sim.set_performance_counter(counter);
    const auto bytes = tone_bytes(frames, 1000, 48000, level, phase);
    sim.push_packet("speakers", {bytes, static_cast<std::uint32_t>(frames), flags,
                                 static_cast<std::uint64_t>(counter - age.count() * 10)});
  }
  // Carries no bytes, just a frame count and the silent flag, so what comes out depends on the
  // flag alone. The tone's phase stays where it was.
  void silence(std::size_t frames) {
    sim.set_performance_counter(clock.now().time_since_epoch().count() / 100);
    sim.push_packet("speakers", {{}, static_cast<std::uint32_t>(frames), pa::kBufferFlagsSilent,
                                 static_cast<std::uint64_t>(clock.now().time_since_epoch().count() / 100)});
  }
};

// Follows a tone through capture, encoding, fan-out and decoding, and compares pitch and level
// instead of samples, since Opus is lossy.
TEST(AudioCapture, ToneThroughTheFanOutDecodesAsTheTone) {
  Rig rig;
  auto q = rig.queue();
  auto sub = rig.subscribe(q);
  ASSERT_EQ(rig.threads, std::vector<std::string>{"corvane-audio"});
  auto loop = rig.loop();
  // 1 s of a 1 kHz tone in 10 ms packets.
  rig.clock.advance(std::chrono::seconds(1));
  // 100 packets of 480 samples are 48,000 samples, or 50 frames of 960. The clock stands still
  // meanwhile, so the packets share one counter value.
  for (int i = 0; i < 100; ++i) rig.play(480);
  EXPECT_EQ(loop.step(), CaptureLoop::Next::Poll);
  auto got = drain(*q);
  ASSERT_EQ(got.size(), 50u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seq, i + 1);
    EXPECT_EQ(got[i].start, i == 0);
  }
  // The spacing has to follow the number of samples: the packets' equal stamps alone would put the
  // frames at the same time.
  EXPECT_EQ(got[1].capture_us - got[0].capture_us, 20'000u);
  EXPECT_EQ(got[49].capture_us - got[0].capture_us, 49u * 20'000u);

  const auto pcm = decode(got);
  // Leaves out the first 960 samples, 20 ms, in which the codec is still settling.
  const auto [hz, rms] = tone_of(pcm, 960);
  EXPECT_NEAR(hz, 1000.0, 5.0);
  // A sine with a peak of 0.5 has an RMS level of 0.5 / sqrt(2), about 0.354.
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.05);
}

// Checks both sources of a packet's time: the device's counter when it is usable, and the time of
// the pass when it isn't.
TEST(AudioCapture, CaptureTimeComesFromTheCounter) {
  Rig rig;
  auto q = rig.queue();
  auto sub = rig.subscribe(q);
  auto loop = rig.loop();
  // Moves away from the epoch first; a sound played 40 ms before it would be clamped to 0 and
  // prove nothing.
  rig.clock.advance(std::chrono::seconds(1));
  rig.play(960, std::chrono::milliseconds(40));
  loop.step();
  auto got = drain(*q);
  ASSERT_EQ(got.size(), 1u);
  // 1 s minus 40 ms is 960 ms, less the encoder's look-ahead: with one of 6.5 ms the packet would
  // say 953,500 us.
  const auto want = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(1) -
                                                                          std::chrono::milliseconds(40) -
                                                                          loop.encoder().lookahead);
  EXPECT_EQ(got[0].capture_us, static_cast<std::uint64_t>(want.count()));

  // A packet flagged with a timestamp error (or older than 5 s) is dated
  // backwards from now: the frame ended as the pass ended.
  Rig rig2;
  auto q2 = rig2.queue();
  auto sub2 = rig2.subscribe(q2);
  auto loop2 = rig2.loop();
  rig2.clock.advance(std::chrono::seconds(10));
  // The stamp lies at 4 s on a clock that shows 10 s, so it is a valid time and is refused for its
  // age alone. The second packet has a fresh stamp but is flagged.
  rig2.play(960, std::chrono::seconds(6));
  rig2.play(960, std::chrono::seconds(0), 0.5f, pa::kBufferFlagsTimestampError);
  loop2.step();
  got = drain(*q2);
  ASSERT_EQ(got.size(), 2u);
  // The two frames last 40 ms together and end at 10 s, so the first began at 9.96 s, again less
  // the look-ahead.
  const auto want2 = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(10) -
                                                                           std::chrono::milliseconds(40) -
                                                                           loop2.encoder().lookahead);
  EXPECT_EQ(got[0].capture_us, static_cast<std::uint64_t>(want2.count()));
}

// The start flag belongs to the listener and not to the packet, so one encoded frame can reach two
// sessions with different flags.
TEST(AudioCapture, StartFlagsArePerSubscriber) {
  Rig rig;
  auto qa = rig.queue();
  auto a = rig.subscribe(qa);
  auto loop = rig.loop();
  rig.play(960 * 3);
  loop.step();
  ASSERT_EQ(drain(*qa).size(), 3u);

  // B joins: its first packet starts a stream, A's copy of the same frame doesn't.
  auto qb = rig.queue();
  auto b = rig.subscribe(qb);
  EXPECT_EQ(rig.threads.size(), 1u) << "the second subscriber joins the running capture";
  EXPECT_EQ(rig.registry.current()->subscriber_ids(), (std::vector<std::uint64_t>{a->sub(), b->sub()}));
  rig.play(960 * 2);
  loop.step();
  auto ga = drain(*qa), gb = drain(*qb);
  ASSERT_EQ(ga.size(), 2u);
  ASSERT_EQ(gb.size(), 2u);
  EXPECT_EQ(ga[0].seq, gb[0].seq);
  EXPECT_FALSE(ga[0].start);
  EXPECT_TRUE(gb[0].start);
  EXPECT_FALSE(gb[1].start);
  // Sequence number and Opus bytes agree while the flag differs: the fan-out builds two headers
  // around one payload.
  EXPECT_EQ(ga[0].opus, gb[0].opus) << "one encoding for every subscriber";

  // B turns sound off and on: a new id, the old entry gone, a start flag.
  const auto old_id = b->sub();
  // Leaving comes before the new subscription, which shows the old entry is gone and not just
  // doubled. A is still listed, so the capture goes on meanwhile.
  b.reset();
  b = rig.subscribe(qb);
  EXPECT_NE(b->sub(), old_id);
  EXPECT_EQ(rig.registry.current()->subscriber_ids(), (std::vector<std::uint64_t>{a->sub(), b->sub()}));
  rig.play(960);
  loop.step();
  gb = drain(*qb);
  ASSERT_EQ(gb.size(), 1u);
  EXPECT_TRUE(gb[0].start);
  EXPECT_FALSE(drain(*qa)[0].start);

  // A full queue loses the packet and still clears the start flag.
  auto qc = rig.queue(1);
  // Fills the single slot, so the next packet finds the queue full. These bytes are no media
  // packet and are taken out again before drain, which would try to parse them.
  ASSERT_EQ(qc->try_send({1, 2, 3}), Channel::TrySend::sent);
  auto c = rig.subscribe(qc);
  rig.play(960);
  loop.step();
  (void)qc->try_receive();
  rig.play(960);
  loop.step();
  auto gc = drain(*qc);
  ASSERT_EQ(gc.size(), 1u);
  // C joined with its flag set, but the dropped packet used it up, so the first one to arrive has
  // none.
  EXPECT_FALSE(gc[0].start);
}

// 23 frames go in. Of the 20 silent ones 15 pass and 5 are held back, which leaves 18 packets,
// with the second start flag on the last, at index 17.
TEST(AudioCapture, SilenceGateSendsFifteenSilentFramesAfterSound) {
  Rig rig;
  auto q = rig.queue();
  auto sub = rig.subscribe(q);
  auto loop = rig.loop();
  rig.play(960 * 2);
  rig.silence(960 * 20);
  rig.play(960);
  loop.step();
  auto got = drain(*q);
  // 2 sound + 15 silent + 1 sound.
  ASSERT_EQ(got.size(), 18u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].start, i == 0 || i == 17) << i;
  // seq counts only encoded packets.
  EXPECT_EQ(got.back().seq, 18u);
}

// Drives the encoder directly, without a capture loop, because the capture has already been told
// to stop.
TEST(AudioCapture, SeqAdvancesWithoutSubscribers) {
  Rig rig;
  auto q = rig.queue();
  auto sub = rig.subscribe(q);
  // Kept here because the registry's pointer is weak: with the subscription gone, this is what
  // holds the state for the encoder calls below.
  auto shared = rig.registry.current();
  sub.reset();
  EXPECT_TRUE(shared->stopping()) << "the last subscriber left";
  EXPECT_EQ(rig.registry.current(), nullptr);
  auto encoder = create_audio_encoder();
  ASSERT_TRUE(encoder);
  // Well above the silence level; a frame of zeros would be gated before it got a number.
  encoder->frame.fill(0.25f);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(encode_audio_frame(*encoder, rig.clock.now(), *shared));
  // The number advances although the subscriber list is empty.
  EXPECT_EQ(encoder->seq, 3u);
  // A subscription now starts a new capture with a new thread.
  auto again = rig.subscribe(q);
  EXPECT_NE(rig.registry.current(), shared);
  EXPECT_EQ(rig.threads.size(), 2u);
}

TEST(AudioCapture, IdleFlushPadsThePartialFrameAndResetsTheGate) {
  Rig rig;
  auto q = rig.queue();
  auto sub = rig.subscribe(q);
  auto loop = rig.loop();
  // 1440 samples make one full frame and leave 480 waiting for the rest of theirs.
  rig.play(960 + 480);
  loop.step();
  EXPECT_EQ(drain(*q).size(), 1u);
  EXPECT_EQ(loop.pending_samples(), 480u);
  // Stops exactly on the limit, so the two steps around it show that the comparison is strict: 60
  // ms do nothing, 61 ms flush.
  rig.clock.advance(std::chrono::milliseconds(60));
  loop.step();
  EXPECT_TRUE(drain(*q).empty()) << "60 ms is not yet more than 60 ms";
  rig.clock.advance(std::chrono::milliseconds(1));
  loop.step();
  auto got = drain(*q);
  // The padded partial frame and one frame of zeros while the gate still sends.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].capture_us - got[0].capture_us, 20'000u);
  EXPECT_EQ(loop.pending_samples(), 0u);
  // The next sound starts a new stream.
  rig.play(960);
  loop.step();
  got = drain(*q);
  ASSERT_EQ(got.size(), 1u);
  // One silent frame has been sent by now, far fewer than the 15 that close the gate by count, so
  // the flag proves that the flush itself closes it.
  EXPECT_TRUE(got[0].start);
}

TEST(AudioCapture, FortyFourKilohertzMixIsResampledContinuously) {
  Rig rig;
  // The endpoint is told not to convert, so opening it has to fall back to its own 16-bit format
  // at 44.1 kHz and leave the resampling to the converter.
  rig.sim.add_endpoint("usb", SimAudioSystem::mix_format(2, 44100, 16, false), /*converts=*/false);
  rig.sim.set_default("usb");
  auto device = open_loopback_device(rig.sim);
  ASSERT_TRUE(device) << device.error().chain();
  EXPECT_EQ(rig.sim.initialized_format(), SimAudioSystem::mix_format(2, 44100, 16, false));
  EXPECT_EQ((*device)->converter.rate, 44100u);
  EXPECT_EQ((*device)->converter.kind, SampleKind::I16);

  // 1 s of a ramp-like tone in packets of uneven sizes, against one call.
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 44100; ++i) {
    const auto v = static_cast<std::int16_t>(20000 * std::sin(kTwoPi * 440 * i / 44100.0));
    for (int ch = 0; ch < 2; ++ch) {
      // Low byte first, as 16-bit PCM is laid out. Both channels get the same sample, so a frame
      // takes 4 bytes.
      all.push_back(static_cast<std::uint8_t>(v & 0xFF));
      all.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
  }
  // Both runs begin with a copy of the unused converter; a shared one would bring the first run's
  // position into the second.
  MixConverter whole = (*device)->converter;
  std::vector<float> once;
  whole.convert({all, 44100, 0, 0}, once);
  MixConverter pieces = (*device)->converter;
  std::vector<float> chunked;
  std::size_t at = 0;
  for (std::size_t n : {1u, 7u, 441u, 1000u, 3u}) {
    for (; at + n <= 44100 && at < 30000; at += n) {
      pieces.convert({std::span(all).subspan(at * 4, n * 4), static_cast<std::uint32_t>(n), 0, 0}, chunked);
    }
  }
  // The remaining frames go in as one large packet, so the packet size changes within the stream.
  pieces.convert({std::span(all).subspan(at * 4), static_cast<std::uint32_t>(44100 - at), 0, 0}, chunked);
  ASSERT_EQ(once.size(), chunked.size());
  // Equal values on both sides of a packet border need the converter to keep its position and last
  // input sample from call to call.
  for (std::size_t i = 0; i < once.size(); ++i) ASSERT_NEAR(once[i], chunked[i], 1e-6) << i;
  // One second in is one second out: 44,100 * 48,000 / 44,100 = 48,000 stereo samples, give or
  // take one at the end.
  EXPECT_NEAR(static_cast<double>(once.size() / 2), 48000.0, 1.0);
  EXPECT_FLOAT_EQ(once[0], read_mix_sample(all, 0, SampleKind::I16)) << "the first output sample is the first input";
}

TEST(AudioCapture, DownMixFoldsChannels) {
  // Channel n carries n + 1 tenths.
  struct Case {
    std::uint16_t channels;
    StereoPair want;
  };
  // 1 / sqrt(2), the weight of a channel that is folded into left or right.
  constexpr float c = 0.70710677f;
  // Each sum is divided by its total weight, so full scale stays full scale: 1 + c with the centre
  // alone, 1 + 2c for six channels, 1 + 3c for eight. With three channels the left side is (0.1 +
  // 0.2121) / 1.7071, about 0.183. Mono goes to both sides unchanged.
  const Case cases[] = {
      {1, {0.1f, 0.1f}},
      {2, {0.1f, 0.2f}},
      {3, {(0.1f + c * 0.3f) / 1.7071068f, (0.2f + c * 0.3f) / 1.7071068f}},
      {6, {(0.1f + c * 0.3f + c * 0.5f) / 2.4142137f, (0.2f + c * 0.3f + c * 0.6f) / 2.4142137f}},
      {8, {(0.1f + c * 0.3f + c * 0.5f + c * 0.7f) / 3.1213205f, (0.2f + c * 0.3f + c * 0.6f + c * 0.8f) / 3.1213205f}},
  };
  for (const auto& k : cases) {
    // The rate is already 48 kHz, so one frame in gives one stereo pair out and the numbers show
    // the fold alone.
    auto conv = MixConverter::from_mix_format(SimAudioSystem::mix_format(k.channels, 48000, 32, true));
    ASSERT_TRUE(conv) << k.channels;
    std::vector<float> frame;
    for (int i = 0; i < k.channels; ++i) frame.push_back(0.1f * static_cast<float>(i + 1));
    std::vector<std::uint8_t> bytes(frame.size() * 4);
    std::memcpy(bytes.data(), frame.data(), bytes.size());
    std::vector<float> out;
    conv->convert({bytes, 1, 0, 0}, out);
    ASSERT_EQ(out.size(), 2u) << k.channels;
    EXPECT_FLOAT_EQ(out[0], k.want[0]) << k.channels;
    EXPECT_FLOAT_EQ(out[1], k.want[1]) << k.channels;
    // A silent packet is zeros whatever its bytes hold.
    out.clear();
    conv->convert({bytes, 1, pa::kBufferFlagsSilent, 0}, out);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f}));
  }
  // The 5.1 low-frequency channel (3) is dropped.
  auto conv = MixConverter::from_mix_format(SimAudioSystem::mix_format(6, 48000, 32, true));
  // Full scale on the channel at index 3 and zeros elsewhere: the smallest share of it in the
  // result would show.
  std::vector<float> lfe{0, 0, 0, 1.0f, 0, 0};
  std::vector<std::uint8_t> bytes(24);
  std::memcpy(bytes.data(), lfe.data(), 24);
  std::vector<float> out;
  conv->convert({bytes, 1, 0, 0}, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f}));
  // Pass-through silence too.
  auto pass = MixConverter::pass_through();
  // convert appends to its output, so the vector is emptied between the checks.
  out.clear();
  // 16 bytes are two stereo float frames. None of their values is 0, so four zeros can come just
  // from the silent flag.
  std::vector<std::uint8_t> junk(16, 0x7F);
  pass.convert({junk, 2, pa::kBufferFlagsSilent, 0}, out);
  EXPECT_EQ(out, std::vector<float>(4, 0.0f));
}

TEST(AudioCapture, ReadsEachSampleKind) {
  struct Case {
    SampleKind kind;
    std::vector<std::uint8_t> bytes;  // channel 1 of a two-channel frame
    float want;
  };
  // The first channel is zero, so reading the wrong one gives 0 and fails. Values are
  // little-endian and divided by the full scale of their width: 0x4000 is 16384 / 32768 = 0.5,
  // 0xC0000000 is -2^30 / 2^31 = -0.5. The 24-bit 0xFFFFFF has to be sign-extended to -1 before
  // its division by 8,388,608.
  const Case cases[] = {
      {SampleKind::I16, {0, 0, 0x00, 0x80}, -1.0f},
      {SampleKind::I16, {0, 0, 0x00, 0x40}, 0.5f},
      {SampleKind::I24, {0, 0, 0, 0x00, 0x00, 0x80}, -1.0f},
      {SampleKind::I24, {0, 0, 0, 0xFF, 0xFF, 0xFF}, -1.0f / 8388608.0f},
      {SampleKind::I32, {0, 0, 0, 0, 0x00, 0x00, 0x00, 0xC0}, -0.5f},
      {SampleKind::F32, {0, 0, 0, 0, 0x00, 0x00, 0x40, 0x3F}, 0.75f},
  };
  for (const auto& k : cases) EXPECT_FLOAT_EQ(read_mix_sample(k.bytes, 1, k.kind), k.want) << sample_kind_name(k.kind);
}

TEST(AudioCapture, MixFormatsItCannotUseFailClearly) {
  // Starts from a format that works, stereo 32-bit float at 48 kHz, and lets the case spoil it, so
  // the error can be put down to that change.
  auto format = [](auto change) {
    auto f = SimAudioSystem::mix_format(2, 48000, 32, true);
    change(f);
    return f;
  };
  struct Case {
    pa::WaveFormat format;
    std::string error;
  };
  // The text names what was refused: the tag when the tag or its extension is unusable, the
  // sub-format when that is unknown, the bits when the width doesn't fit. A block alignment of 7
  // contradicts two channels of 4 bytes, which need 8.
  const Case cases[] = {
      {format([](auto& f) { f.tag = 0x55; }), "unsupported mix format 0x55"},
      {format([](auto& f) { f.extension_size = 10; }), "unsupported mix format 0xfffe"},
      {format([](auto& f) { f.sub_format = "00000092-0000-0010-8000-00aa00389b71"; }),
       "unsupported mix format 00000092-0000-0010-8000-00aa00389b71"},
      {format([](auto& f) { f.bits_per_sample = 16; }), "unsupported sample format (16 bits, float=true)"},
      {format([](auto& f) {
         f.sub_format = std::string(pa::kSubtypePcm);
         f.bits_per_sample = 8;
       }),
       "unsupported sample format (8 bits, float=false)"},
      {format([](auto& f) { f.channels = 0; }), "invalid mix format"},
      {format([](auto& f) { f.samples_per_sec = 0; }), "invalid mix format"},
      {format([](auto& f) { f.block_align = 7; }), "invalid mix format"},
  };
  for (const auto& k : cases) {
    auto c = MixConverter::from_mix_format(k.format);
    ASSERT_FALSE(c) << k.error;
    EXPECT_EQ(c.error().chain(), k.error);
  }
  // Through the open: the refused request falls back to the mix format,
  // whose error is the open's.
  Rig rig;
  // The endpoint refuses to convert, which makes the open read this broken format.
  rig.sim.add_endpoint("odd", format([](auto& f) { f.tag = 0x55; }), false);
  rig.sim.set_default("odd");
  auto device = open_loopback_device(rig.sim);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().chain(), "unsupported mix format 0x55");
}

// Follows the failure text through its life: set by a failed open, left alone by the same failure,
// replaced by another and cleared by success.
TEST(AudioCapture, FailureWatchFollowsTheDevice) {
  Rig rig;
  rig.sim.set_default(std::nullopt);
  std::vector<proto::Notice> notices;
  auto q = rig.queue();
  auto first = rig.subscribe(q);
  auto shared = rig.registry.current();
  auto loop = rig.loop();
  EXPECT_EQ(loop.step(), CaptureLoop::Next::Backoff);
  const std::string detail = "no default audio output device: GetDefaultAudioEndpoint: no render endpoint: 0x80070490";
  EXPECT_EQ(*shared->failure().get(), detail);
  // Remembered to tell "written again" from "left alone": the text would look the same either way,
  // the version doesn't.
  const auto version = shared->failure().version();
  EXPECT_EQ(loop.step(), CaptureLoop::Next::Backoff);
  EXPECT_EQ(shared->failure().version(), version) << "the same failure again wakes nobody";
  // The loop counts failed passes, also those that leave the published text unchanged.
  EXPECT_EQ(loop.failures(), 2);

  // A session subscribing now is told at once.
  auto second = rig.subscribe(q, &notices);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], proto::Notice{proto::notice::AudioFailed{detail}});

  // A different failure is a change; the first failing call gives its HRESULT.
  rig.sim.faults().fail("CoCreateInstance", pa::kAudclntEServiceNotRunning);
  loop.step();
  EXPECT_EQ(*shared->failure().get(), "can't create MMDeviceEnumerator: CoCreateInstance: 0x88890010");

  // A device comes: capture opens and the failure clears.
  rig.sim.set_default("speakers");
  EXPECT_EQ(loop.step(), CaptureLoop::Next::Poll);
  EXPECT_TRUE(loop.device_open());
  EXPECT_EQ(*shared->failure().get(), std::nullopt);
  // Success starts the count again, so a later failure is counted from the beginning.
  EXPECT_EQ(loop.failures(), 0);
}

TEST(AudioCapture, PublishingWakesOnlyOnChange) {
  Rig rig;
  auto q = rig.queue();
  auto sub = rig.subscribe(q);
  // A plain reference is enough because `sub` keeps the capture alive until the test ends.
  auto& shared = *rig.registry.current();
  struct Step {
    std::optional<std::string> value;
    bool changes;
  };
  // The rows build on one another, as each is compared with the value the row before left. The
  // first shows that a new capture already holds "none".
  const Step steps[] = {{std::nullopt, false}, {"a", true}, {"a", false}, {"b", true}, {std::nullopt, true}, {std::nullopt, false}};
  for (const auto& s : steps) {
    const auto before = shared.failure().version();
    publish_audio_failure(shared, s.value);
    EXPECT_EQ(shared.failure().version() != before, s.changes) << s.value.value_or("none");
  }
}

TEST(AudioCapture, InterruptionAndDeviceChangeReopen) {
  Rig rig;
  auto q = rig.queue();
  auto sub = rig.subscribe(q);
  auto loop = rig.loop();
  // 1060 samples: one full frame, and 100 samples that wait and must not be lost when the device
  // goes.
  rig.play(960 + 100);
  ASSERT_EQ(loop.step(), CaptureLoop::Next::Poll);
  EXPECT_EQ(drain(*q).size(), 1u);

  // An interrupted device flushes what is pending, closes and pauses.
  rig.sim.faults().fail("GetNextPacketSize", pa::kAudclntEDeviceInvalidated);
  EXPECT_EQ(loop.step(), CaptureLoop::Next::Pause);
  EXPECT_FALSE(loop.device_open());
  EXPECT_EQ(rig.sim.running_clients(), 0);
  EXPECT_EQ(drain(*q).size(), 2u) << "the padded remainder and one frame of zeros";
  // The fault didn't end the loop: its next step opens the device again.
  ASSERT_EQ(loop.step(), CaptureLoop::Next::Poll);
  EXPECT_TRUE(loop.device_open());

  // A new default device is noticed at the check after more than 1 s.
  rig.sim.add_endpoint("headphones", SimAudioSystem::float_stereo_48k());
  rig.sim.set_default("headphones");
  rig.clock.advance(std::chrono::seconds(1));
  // Exactly 1 s after the last check nothing is looked up yet; one more millisecond makes the loop
  // notice, close and pause, and the step after that opens the new device.
  EXPECT_EQ(loop.step(), CaptureLoop::Next::Poll);
  rig.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(loop.step(), CaptureLoop::Next::Pause);
  EXPECT_EQ(loop.step(), CaptureLoop::Next::Poll);
  // One client, not two: the old device was closed before the new one was opened.
  EXPECT_EQ(rig.sim.running_clients(), 1);
  // Pushed by hand because the rig's play feeds "speakers", which isn't being captured any more.
  rig.sim.push_packet("headphones", {tone_bytes(960, 1000, 48000, 0.5f, rig.phase), 960, 0, 0});
  loop.step();
  auto got = drain(*q);
  ASSERT_EQ(got.size(), 1u);
  // The sound before and after a change of device isn't continuous, so listeners are told of a new
  // stream.
  EXPECT_TRUE(got[0].start);

  // The device vanishing is a change too.
  rig.sim.remove_endpoint("headphones");
  rig.clock.advance(std::chrono::milliseconds(1001));
  EXPECT_EQ(loop.step(), CaptureLoop::Next::Pause);
}

TEST(AudioCapture, SubscriptionFailuresAreTheSessions) {
  Rig rig;
  // A thread that can't start fails the subscription, not the process.
  AudioRegistry failing(CaptureEnv{.system = &rig.sim,
                                   .clock = &rig.clock,
                                   .epoch = rig.clock.now(),
                                   .start_thread = [](std::string, std::function<void()>) {
                                     // Stands in for a system that is out of threads; subscribe
                                     // catches this type and turns it into an error.
                                     throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                                   }});
  auto q = rig.queue();
  auto sub = failing.subscribe(q, [](proto::Notice) -> Result<void> { return {}; });
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().chain().starts_with("can't start the audio thread: ")) << sub.error().chain();
  // No half-started capture stays behind for a later session to join.
  EXPECT_EQ(failing.current(), nullptr);

  // A notice that can't be queued undoes the subscription.
  auto ok = rig.subscribe(q);
  auto shared = rig.registry.current();
  // Without a stored failure the next subscribe would have no notice to send, and its sender
  // couldn't refuse.
  publish_audio_failure(*shared, "no device");
  auto refused = rig.registry.subscribe(q, [](proto::Notice) -> Result<void> { return fail("the queue is full"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "the queue is full");
  // The refused session was already listed when its notice failed; destroying its handle took the
  // entry out again, and the first one kept the capture going.
  EXPECT_EQ(shared->subscriber_ids(), std::vector<std::uint64_t>{ok->sub()});
}

// The real thread on the real clock: started by the first subscriber, shared
// by the second, ended by the last one leaving.
TEST(AudioCaptureSlow, ThreadLivesWhileSomebodySubscribes) {
  SimAudioSystem sim;
  sim.add_endpoint("speakers", SimAudioSystem::float_stereo_48k());
  sim.set_default("speakers");
  std::atomic<int> started{0};
  AudioRegistry registry(CaptureEnv{.system = &sim,
                                    .clock = &Clock::system(),
                                    .epoch = Clock::system().now(),
                                    .start_thread = [&](std::string name, std::function<void()> body) {
                                      ++started;
                                      start_detached_thread(std::move(name), std::move(body));
                                    }});
  // Both subscriptions use this one queue, so a single encoded frame puts two packets in it.
  auto q = std::make_shared<Channel>(boost::asio::system_executor(), 64);
  auto ok = [](proto::Notice) -> Result<void> { return {}; };
  auto a = registry.subscribe(q, ok);
  auto b = registry.subscribe(q, ok);
  ASSERT_TRUE(a && b);
  // Held past both subscriptions, so the flags can still be read after the last one has left.
  auto shared = (*a)->shared();
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(corvane::testing::eventually([&] { return sim.running_clients() == 1; }));
  double phase = 0;
  // A packet read while the capture is still placing its start on the
  // counter's clock can be dropped on a busy machine: the tone goes on, one
  // packet at a time, until one reaches the subscribers.
  EXPECT_TRUE(corvane::testing::eventually([&] {
    // Pushes when neither the device nor the queue holds anything, which keeps the loop from
    // piling up sound while the thread catches up.
    if (q->size() == 0 && sim.queued("speakers") == 0) {
      sim.push_packet("speakers", {tone_bytes(960, 1000, 48000, 0.5f, phase), 960, 0, 0});
    }
    return q->size() >= 2;
  })) << "one packet for each subscriber";
  // One subscriber is still listed, so the capture must not be told to stop yet.
  a->reset();
  EXPECT_FALSE(shared->stopping());
  b->reset();
  EXPECT_TRUE(shared->stopping());
  // The stop flag is set at once, but the thread sees it on its own time, hence the wait. It also
  // keeps `sim` and the registry on the stack until the thread has finished with them.
  EXPECT_TRUE(corvane::testing::eventually([&] { return !shared->thread_running(); }));
  // Read after the thread's end, when it can no longer open or close a device.
  EXPECT_EQ(sim.running_clients(), 0);
}

}  // namespace
}  // namespace corvane::host::audio
