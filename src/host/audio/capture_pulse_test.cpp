// The capture on the real Linux facility: a private PulseAudio server with a
// null sink, a tone played into it with pacat, captured from the sink's
// monitor, encoded and decoded again.
#include <opus/opus.h>

#include <boost/asio/system_executor.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/pulse_fixture.h"
#include "src/host/audio/capture.h"

namespace corvane::host::audio {
namespace {

using Channel = link::host::MediaPacketChannel;

// An environment variable set (or, with no value, unset) while it lives.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not stay valid once the environment changes. Only the pointer to the name is kept, so the name
  // must outlive this object; string literals do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A variable that didn't exist before is removed again instead of being left empty. Nested
  // scopes on the same name must end in reverse order, or an inner value comes back.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, at the wrong moment.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// PULSE_SERVER names the test's server while it lives, and no cookie is
// made in the home folder.
struct PulseEnv {
  explicit PulseEnv(const std::string& server, const std::string& cookie)
      : server_env("PULSE_SERVER", server), cookie_env("PULSE_COOKIE", cookie) {}
  ScopedEnv server_env;
  ScopedEnv cookie_env;
};

// Members are destroyed in reverse order: the subscription goes before the queue and the registry,
// and the system goes last because the registry holds a raw pointer to it.
struct PulseRig {
  std::unique_ptr<platform::audio::AudioSystem> system = platform::audio::make_pulse_audio_system();
  // start_thread drops the function it is given, so no capture thread competes with the loop the
  // test steps itself.
  AudioRegistry registry{CaptureEnv{.system = system.get(),
                                    .clock = &Clock::system(),
                                    .epoch = Clock::system().now(),
                                    .start_thread = [](std::string, std::function<void()>) {}}};
  std::shared_ptr<Channel> queue = std::make_shared<Channel>(boost::asio::system_executor(), 1024);
  std::unique_ptr<SessionAudio> sub;

  // Subscribes first and reads current() afterwards, so the loop works on the state this
  // subscription belongs to. The subscription is kept in the rig because the shared state turns to
  // stopping when its last subscriber leaves.
  CaptureLoop loop() {
    auto s = registry.subscribe(queue, [](proto::Notice) -> Result<void> { return {}; });
    EXPECT_TRUE(s);
    sub = std::move(*s);
    return CaptureLoop(registry.current(), std::move(*create_audio_encoder()));
  }
};

// Runs the loop with its 5 ms polls until `done` holds or 20 s pass.
template <class F>
bool run_until(CaptureLoop& loop, F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before each step, so one that already holds runs no step. The deadline
  // is looked at only between steps and can't cut a blocking step short.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    const auto next = loop.step();
    // Backoff is treated like Pause, so a failed open is tried again after 200 ms instead of up to
    // 2 s.
    Clock::system().wait_for(next == CaptureLoop::Next::Poll ? kPollPeriod : kReopenPause, {});
  }
  return true;
}

TEST(AudioCapturePulseSlow, ToneInTheDefaultSinkIsCaptured) {
  platform::testing::PulseServer pulse;
  if (!pulse.running()) GTEST_SKIP() << "pulseaudio can't run here";
  // Set before the rig is built and restored after it is gone, so the audio system lives entirely
  // under the test's server.
  PulseEnv env(pulse.server(), pulse.cookie());
  PulseRig rig;
  auto loop = rig.loop();
  // The device must be open before the tone starts, or its beginning would be played unrecorded.
  ASSERT_TRUE(run_until(loop, [&] { return loop.device_open(); }));
  EXPECT_EQ(loop.device_id(), platform::testing::PulseServer::kSink);

  // 2 s of a 1 kHz tone at half scale, played by pacat while the loop runs.
  const std::string file = std::string(::testing::TempDir()) + "corvane-tone-" + std::to_string(::getpid()) + ".raw";
  {
    std::ofstream out(file, std::ios::binary);
    // 96000 frames at 48 kHz are 2 s, and one period is 48 frames: frame 12 is the peak, 0.5. Each
    // value is written twice, for left and right.
    for (int i = 0; i < 96000; ++i) {
      const float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * i / 48000.0));
      out.write(reinterpret_cast<const char*>(&v), 4);
      out.write(reinterpret_cast<const char*>(&v), 4);
    }
  }
  // Played from a second thread so that this one can go on stepping the loop meanwhile.
  std::jthread player([&] {
    pulse.run_tool("pacat --playback --raw --format=float32le --rate=48000 --channels=2 " + file);
  });
  std::vector<std::vector<std::uint8_t>> packets;
  // Empties the queue before every step. 60 packets of 20 ms are 1.2 s, well inside the 2 s tone.
  const bool enough = run_until(loop, [&] {
    while (auto p = rig.queue->try_receive()) packets.push_back(std::move(*p));
    return packets.size() >= 60;
  });
  // pacat must have ended before its file is removed, and the removal comes before the assertion
  // so that a failure leaves no file behind.
  player.join();
  std::remove(file.c_str());
  ASSERT_TRUE(enough) << packets.size() << " packets";
  EXPECT_EQ(packets[0][5] & 1, 1) << "the sound starts a stream";

  int error = 0;
  OpusDecoder* d = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  // 5760 samples per channel are 120 ms at 48 kHz, the longest stretch one Opus packet can hold.
  std::vector<float> pcm, frame(5760 * 2);
  // One decoder takes all packets in order, since Opus carries state from packet to packet.
  for (const auto& p : packets) {
    // The Opus data begins after 28 bytes of packet header. The result counts samples per channel,
    // so 20 ms give 960, and an error is negative.
    const int n = opus_decode_float(d, p.data() + 28, static_cast<opus_int32>(p.size() - 28), frame.data(), 5760, 0);
    ASSERT_EQ(n, 960);
    pcm.insert(pcm.end(), frame.begin(), frame.begin() + n * 2);
  }
  opus_decoder_destroy(d);
  // The middle of the capture: upward zero crossings of the left channel.
  std::size_t crossings = 0, first = 0, last = 0;
  double energy = 0;
  // Leaves out 100 ms at each end. With exactly 60 packets, 57600 frames, the window is 4800 to
  // 52800; starting above 0 also keeps the look back at i - 1 in range.
  const std::size_t from = 4800, to = pcm.size() / 2 - 4800;
  for (std::size_t i = from; i < to; ++i) {
    energy += pcm[2 * i] * pcm[2 * i];
    if (pcm[2 * (i - 1)] < 0 && pcm[2 * i] >= 0) {
      if (crossings++ == 0) first = i;
      last = i;
    }
  }
  ASSERT_GT(crossings, 10u);
  // A number of crossings encloses one period fewer: 1000 crossings lie 999 × 48 = 47952 frames
  // apart, and 48000 × 999 / 47952 is 1000 Hz.
  EXPECT_NEAR(48000.0 * static_cast<double>(crossings - 1) / static_cast<double>(last - first), 1000.0, 10.0);
  // A sine of amplitude 0.5 has an RMS of about 0.354. The tolerance accepts about 0.284 to 0.424,
  // so silence over much more than a third of the window fails.
  EXPECT_NEAR(std::sqrt(energy / static_cast<double>(to - from)), 0.5 / std::sqrt(2.0), 0.07);
}

TEST(AudioCapturePulseSlow, NewDefaultSinkIsFollowed) {
  platform::testing::PulseServer pulse;
  if (!pulse.running()) GTEST_SKIP() << "pulseaudio can't run here";
  PulseEnv env(pulse.server(), pulse.cookie());
  PulseRig rig;
  auto loop = rig.loop();
  // The first sink has to be open already, so that what follows is a change of device and not a
  // first opening.
  ASSERT_TRUE(run_until(loop, [&] { return loop.device_open(); }));
  ASSERT_EQ(pulse.run_tool("pactl load-module module-null-sink sink_name=corvane_second"), 0);
  ASSERT_EQ(pulse.run_tool("pactl set-default-sink corvane_second"), 0);
  // The loop only moves at its periodic look at the default device, then pauses before reopening,
  // so this takes many steps.
  EXPECT_TRUE(run_until(loop, [&] { return loop.device_id() == "corvane_second"; }));
}

TEST(AudioCapturePulse, NoServerIsAFailureWithItsCode) {
  // The socket's folder doesn't exist, so this needs no PulseAudio installed and is never skipped.
  PulseEnv env("unix:/nonexistent/corvane-no-pulse", "/nonexistent/corvane-no-pulse-cookie");
  auto system = platform::audio::make_pulse_audio_system();
  auto device = open_loopback_device(*system);
  ASSERT_FALSE(device);
  // The whole text is compared: the failed step, the server tried, the reason and the code.
  EXPECT_EQ(audio_failure_detail(device.error()),
            "can't create MMDeviceEnumerator: no PulseAudio server at unix:/nonexistent/corvane-no-pulse "
            "(Connection refused): 0x88890010");
}

TEST(AudioCapturePulse, NoServerNamedIsLookedForInTheRuntimeFolder) {
  // Unset even when the surrounding environment names a server; otherwise the runtime folder would
  // not be consulted.
  ScopedEnv no_server("PULSE_SERVER", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent/corvane-runtime");
  ScopedEnv cookie("PULSE_COOKIE", "/nonexistent/corvane-no-pulse-cookie");
  auto system = platform::audio::make_pulse_audio_system();
  auto device = open_loopback_device(*system);
  ASSERT_FALSE(device);
  // The address is the runtime folder set above with "/pulse/native" appended.
  EXPECT_EQ(audio_failure_detail(device.error()),
            "can't create MMDeviceEnumerator: no PulseAudio server at unix:/nonexistent/corvane-runtime/pulse/native "
            "(Connection refused): 0x88890010");
}

}  // namespace
}  // namespace corvane::host::audio
