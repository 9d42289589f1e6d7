/*
 * Checks the microphone first by calling the device directly, then through a served USB/IP
 * connection. The direct tests use a ManualClock that moves only when advanced, so queue lengths
 * are exact; they push numbered samples through a MicrophoneWriter and read them back with
 * iso_in(). The fixture tests wait for the link to attach before relying on status(), because the
 * connection runs on its own thread. Most expected numbers follow from 48 mono samples per 1 ms
 * frame and a queue of 9600.
 */
#include "dock/devices/microphone.h"

#include <gtest/gtest.h>

#include "base/thread.h"

#include <cmath>

#include "base/log.h"
#include "dock/usbip/server.h"
#include "dock/usbip/test_host.h"
#include "tests/support/eventually.h"

namespace corvane::dock::devices {
namespace {

MicrophoneOptions host_options() {
  // Buffer time, rate and channels keep their defaults: 200 ms at 48000 Hz mono, a capacity of
  // 9600 samples.
  MicrophoneOptions o;
  o.manufacturer = "Corvane";
  o.product = "Corvane Microphone";
  o.serial = "DUVOVUDIVA1";
  return o;
}

std::shared_ptr<MicrophoneDevice> make(Clock& clock) {
  auto d = MicrophoneDevice::create(host_options(), clock);
  EXPECT_TRUE(d) << (d ? "" : d.error().display());
  return *d;
}

// Fills the queue with `frames` samples 1, 2, 3 ...
void fill(MicrophoneWriter& w, std::size_t frames, std::int16_t first = 1) {
  // Each sample's value gives its position, so a test can tell from one value how many were
  // dropped before it. One sample is one frame here, as the device is mono.
  w.write(frames, [&](std::span<std::uint8_t> b) {
    for (std::size_t i = 0; i < b.size() / 2; ++i) {
      const auto v = static_cast<std::uint16_t>(first + i);
      b[2 * i] = static_cast<std::uint8_t>(v);
      b[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  });
}

std::int16_t sample(std::span<const std::uint8_t> b, std::size_t i) {
  // The index counts samples, not bytes; the low byte comes first.
  return static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
}

TEST(Microphone, SerialMustBeLettersAndDigits) {
  for (const char* serial : {"DUVO-1", "", "é1"}) {
    auto o = host_options();
    o.serial = serial;
    auto d = MicrophoneDevice::create(o);
    ASSERT_FALSE(d) << serial;
    EXPECT_EQ(d.error().kind, DockErrorKind::InvalidArgument);
    EXPECT_EQ(d.error().display(), "microphone: the serial must be 1-126 ASCII letters and digits");
  }
  auto o = host_options();
  // One character over the limit of 126.
  o.serial = std::string(127, 'a');
  EXPECT_FALSE(MicrophoneDevice::create(o));
}

TEST(Microphone, MonoConfigurationIsTheKnownBlob) {
  // The whole blob is compared, so a moved block or a length that no longer matches its contents
  // fails here. The same bytes must then come back from a created device.
  const std::vector<std::uint8_t> expected{
      0x09, 0x02, 0x6D, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01,
      0x00, 0x00, 0x09, 0x24, 0x01, 0x00, 0x01, 0x27, 0x00, 0x01, 0x01, 0x0C, 0x24, 0x02, 0x01, 0x01,
      0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x09, 0x24, 0x06, 0x02, 0x01, 0x01, 0x03, 0x00, 0x00,
      0x09, 0x24, 0x03, 0x03, 0x01, 0x01, 0x00, 0x02, 0x00, 0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02,
      0x00, 0x00, 0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00, 0x07, 0x24, 0x01, 0x03, 0x01,
      0x01, 0x00, 0x0B, 0x24, 0x02, 0x01, 0x01, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00, 0x09, 0x05, 0x81,
      0x0D, 0x60, 0x00, 0x01, 0x00, 0x00, 0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(build_microphone_descriptors(48000, 1), expected);
  ManualClock clock;
  auto d = make(clock);
  EXPECT_TRUE(std::ranges::equal(d->descriptors().configuration(), expected));
  EXPECT_EQ(d->descriptors().device()[16], 3);  // iSerialNumber
  // 48 frames of 2 bytes, the largest packet at 48000 Hz mono.
  EXPECT_EQ(d->descriptors().endpoint(0x81)->max_packet_size, 96);
  auto stereo = MicrophoneDevice::create([] {
    MicrophoneOptions o;
    o.channels = 2;
    return o;
  }());
  ASSERT_TRUE(stereo);
  EXPECT_EQ((*stereo)->descriptors().configuration().size(), 110u);
}

TEST(Microphone, SkippedFramesDropTheirSamples) {
  ManualClock clock;
  auto d = make(clock);
  MicrophoneWriter w(d);
  fill(w, 9600);
  std::vector<std::uint8_t> packet(96);
  // The first packet drops nothing although its number is 5, because no earlier frame is known
  // yet. It takes samples 1 to 48.
  ASSERT_EQ(d->iso_in(0x81, 5, packet), 96u);
  EXPECT_EQ(sample(packet, 0), 1);
  EXPECT_EQ(d->iso_in(0x81, 10, packet), 96u);
  // Frames 6 to 9 were skipped: 4 × 48 samples dropped before answering.
  EXPECT_EQ(sample(packet, 0), 1 + 48 + 192);
  // Another endpoint gets no bytes and leaves the queue and the frame count untouched.
  EXPECT_EQ(d->iso_in(0x82, 11, packet), 0u);
}

TEST(Microphone, AnEmptyQueueAnswersSilence) {
  ManualClock clock;
  auto d = make(clock);
  log::Capture logs;
  // Prefilled with a nonzero pattern, so the check below proves that silence is written and not
  // merely left in the buffer.
  std::vector<std::uint8_t> packet(96, 0xAA);
  ASSERT_EQ(d->iso_in(0x81, 0, packet), 96u);
  EXPECT_EQ(packet, std::vector<std::uint8_t>(96, 0));
  EXPECT_TRUE(logs.contains("corvane_dock::devices::microphone", log::Level::trace,
                            "microphone ran dry: 48 of 48 samples were silence"));
}

TEST(Microphone, FortyFourPointOneKilohertzAlternatesPacketSizes) {
  ManualClock clock;
  MicrophoneOptions o;
  o.sample_rate = 44100;
  auto d = MicrophoneDevice::create(o, clock);
  ASSERT_TRUE(d);
  // Room for 45 frames of 2 bytes. A smaller buffer would shorten the one long packet and the
  // total would miss 441.
  std::vector<std::uint8_t> packet(90);
  std::size_t total = 0;
  // Nine packets carry 44 frames and the one for frame 9 carries 45. The queue is empty, but
  // silence counts towards the length.
  for (std::uint64_t f = 0; f < 10; ++f) total += (*d)->iso_in(0x81, f, packet);
  EXPECT_EQ(total, 441u * 2);
}

TEST(Microphone, WritesKeepWhatFitsAndTheQueueDrainsWhileNotStreaming) {
  ManualClock clock;
  auto d = make(clock);
  MicrophoneWriter w(d);
  // The clock stands still, so nothing drains between the two writes and 9000 samples are queued
  // when the second arrives.
  fill(w, 9000);
  fill(w, 1000, 9001);  // only 600 frames fit
  std::vector<std::uint8_t> packet(96);
  // A read ends the drain; the newest kept sample is 9600.
  clock.advance(std::chrono::milliseconds(0));
  std::vector<std::int16_t> all;
  // 200 packets of 48 samples take exactly the 9600 queued, so the last value read is the newest
  // one kept.
  for (std::uint64_t f = 0; f < 200; ++f) {
    d->iso_in(0x81, f, packet);
    for (std::size_t i = 0; i < 48; ++i) all.push_back(sample(packet, i));
  }
  EXPECT_EQ(all[9599], 9600);
  EXPECT_EQ(all.back(), 9600);
}

TEST(Microphone, VolumeIsClampedAndMuteKeepsIt) {
  ManualClock clock;
  auto d = make(clock);
  // A class request to the interface: the selector goes in the high value byte, 2 for volume and 1
  // for mute, and index 0x0200 names unit 2 on interface 0.
  const auto set = [&](std::uint8_t selector, std::vector<std::uint8_t> data) {
    std::vector<std::uint8_t> none;
    return d->control({0x21, 0x01, static_cast<std::uint16_t>(selector << 8), 0x0200, static_cast<std::uint16_t>(data.size())},
                      data, none);
  };
  const auto get = [&](std::uint8_t request) {
    std::vector<std::uint8_t> in(2);
    auto r = d->control({0xA1, request, 0x0200, 0x0200, 2}, {}, in);
    EXPECT_EQ(r.kind, ControlResult::Kind::Data);
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
  };
  struct Case {
    std::uint16_t sent, stored;
  };
  // In 1/256 dB: +1 dB is cut to 0, -64 dB is raised to -48 dB, -16 dB is kept, and the silence
  // code passes unclamped. Silence must stay last, as the gain check after the loop relies on it.
  for (const Case c : {Case{0x0100, 0}, Case{0xC000, 0xD000}, Case{0xF000, 0xF000}, Case{0x8000, 0x8000}}) {
    EXPECT_EQ(set(2, {static_cast<std::uint8_t>(c.sent), static_cast<std::uint8_t>(c.sent >> 8)}).kind,
              ControlResult::Kind::Ack);
    EXPECT_EQ(get(0x81), c.stored) << std::hex << c.sent;
  }
  EXPECT_EQ(d->gain(), 0.0f);  // 0x8000 is silent
  set(2, {0x00, 0xF0});        // -16 dB
  EXPECT_NEAR(d->gain(), std::pow(10.0, -16.0 / 20.0), 1e-6);
  set(1, {1});
  EXPECT_EQ(d->gain(), 0.0f);
  // Muting zeroed the gain but not the stored volume, which is what unmuting goes back to.
  EXPECT_EQ(static_cast<std::uint16_t>(d->volume()), 0xF000);
  set(1, {0});
  EXPECT_NEAR(d->gain(), std::pow(10.0, -16.0 / 20.0), 1e-6);
  EXPECT_EQ(get(0x82), 0xD000);
  EXPECT_EQ(get(0x83), 0);
  EXPECT_EQ(get(0x84), 0x0100);
  EXPECT_EQ(set(2, {0x00}).kind, ControlResult::Kind::Stall);  // fewer than 2 bytes
  EXPECT_EQ(set(1, {}).kind, ControlResult::Kind::Stall);
  std::vector<std::uint8_t> rate(3);
  // The same read code sent to endpoint 0x81 asks for the sampling frequency, three bytes with the
  // lowest first: 0x00BB80 is 48000.
  EXPECT_EQ(d->control({0xA2, 0x81, 0x0100, 0x0081, 3}, {}, rate).kind, ControlResult::Kind::Data);
  EXPECT_EQ(rate, (std::vector<std::uint8_t>{0x80, 0xBB, 0x00}));
  std::vector<std::uint8_t> other(2);
  // An audio control the unit does not have is stalled, while the standard request below is
  // reported as not handled.
  EXPECT_EQ(d->control({0xA1, 0x81, 0x0300, 0x0200, 2}, {}, other).kind, ControlResult::Kind::Stall);
  EXPECT_EQ(d->control({0x80, 0x06, 0x0100, 0, 18}, {}, other).kind, ControlResult::Kind::NotHandled);
}

TEST(Microphone, GainScalesSamples) {
  ManualClock clock;
  auto d = make(clock);
  std::vector<std::uint8_t> none;
  // 0xFA00 is -1536, and -1536 / 256 is -6 dB. The factor is about 0.501, so 10000 comes out as
  // 5012.
  std::vector<std::uint8_t> minus6{0x00, 0xFA};  // -6 dB
  d->control({0x21, 0x01, 0x0200, 0x0200, 2}, minus6, none);
  MicrophoneWriter w(d);
  w.write(1, [](std::span<std::uint8_t> b) { b[0] = 0x10, b[1] = 0x27; });  // 10000
  std::vector<std::uint8_t> packet(96);
  d->iso_in(0x81, 0, packet);
  EXPECT_EQ(sample(packet, 0), static_cast<std::int16_t>(std::lround(10000 * std::pow(10.0, -6.0 / 20.0))));
}

// Members are destroyed in reverse order: the served connection first, then the device, then the
// clock both may still use. host points into served and is valid only after import().
struct MicLinkFixture : ::testing::Test {
  void import(std::shared_ptr<MicrophoneDevice> d) {
    device = std::move(d);
    auto started = testing::ServedDevice::start(device);
    ASSERT_TRUE(started) << started.error().chain();
    served = std::move(*started);
    host = &served->host();
  }
  ManualClock clock;  // outlives the connection thread, which reports Disconnected
  std::shared_ptr<MicrophoneDevice> device;
  std::unique_ptr<testing::ServedDevice> served;
  testing::TestHostConnection* host = nullptr;
};

TEST_F(MicLinkFixture, NotStreamingTheQueueDrainsAtTheSampleRate) {
  import(make(clock));
  ASSERT_TRUE(corvane::testing::eventually([&] { return device->link().attached(); }));
  MicrophoneWriter w(device);
  fill(w, 9600);
  auto before = w.status();
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_EQ(before->buffered, 9600u);
  EXPECT_EQ(before->capacity, 9600u);
  // 50 ms at 48 samples per ms is 2400, leaving 7200 of 9600. No interface was selected, so the
  // drain applies at once.
  clock.advance(std::chrono::milliseconds(50));
  auto after = w.status();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->buffered, 7200u);
}

TEST_F(MicLinkFixture, StatusAfterTheConnectionEndedSaysUnplugged) {
  import(make(Clock::system()));
  MicrophoneWriter w(device);
  // Waiting for the attachment first matters: before it, the link is also not attached, and the
  // second wait could pass without any disconnect.
  ASSERT_TRUE(corvane::testing::eventually([&] { return device->link().attached(); }));
  host->close();
  ASSERT_TRUE(corvane::testing::eventually([&] { return !device->link().attached(); }));
  auto s = w.status();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Corvane Microphone was unplugged");
}

// The USB side streams 48 samples per 1 ms packet, in order, at the pace of
// the isochronous requests.
TEST_F(MicLinkFixture, StreamsFortyEightSamplesPerMillisecond) {
  import(make(Clock::system()));
  ASSERT_TRUE(host->enumerate());
  // Standard request 11 selects alternate 1 of interface 1, which marks the device as streaming.
  // It comes before the fill because the system clock is running and an idle device would drain
  // the samples.
  auto streaming = host->control_out_sync(0x01, 11, 1, 1);
  ASSERT_TRUE(streaming);
  ASSERT_EQ(streaming->status, 0);
  MicrophoneWriter w(device);
  fill(w, 4800);
  std::vector<std::int16_t> received;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // The 100 ms stand from the start, 10 requests of 10 packets in a row. A
  // host that lets its requests run out falls behind the frames and loses
  // their samples, as with a real device; a loaded machine could stall this
  // test's host that long between a reply and its next request.
  std::vector<std::uint32_t> requests;
  for (int i = 0; i < 10; ++i) requests.push_back(host->iso_in(0x81, 10, 96));
  for (auto seqnum : requests) {
    auto r = host->wait(seqnum);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 0);
    ASSERT_EQ(r->actual_length, 960u);
    // The first reply comes after its own 10 packets, so nine requests, about 90 ms, lie between
    // the first and last arrival.
    arrivals.push_back(r->arrived);
    for (std::size_t i = 0; i < r->data.size() / 2; ++i) received.push_back(sample(r->data, i));
  }
  ASSERT_EQ(received.size(), 4800u);
  // A lost, repeated or reordered sample, or silence in between, shows at the first index that
  // differs.
  for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], static_cast<std::int16_t>(i + 1)) << i;
  // 100 packets of 1 ms each cannot have been delivered in less than ~90 ms.
  EXPECT_GE(arrivals.back() - arrivals.front(), std::chrono::milliseconds(80));
}

}  // namespace
}  // namespace corvane::dock::devices
