/*
 * Runs a session's sound against a simulated audio system, a manual clock and a list of sent
 * messages. The registry starts no thread: a subscription creates the shared state, and the test
 * steps a capture loop on it by hand. Failures then travel through the subscription's watch or a
 * notice, and sound through the sessions' queues. The microphone test instead drives coroutines on
 * its own io_context.
 */
#include "src/host/audio/session_sound.h"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "platform/sim/loopback_sim.h"
#include "proto/rules.h"
#include "src/host/audio/capture.h"

namespace corvane::host::audio {
namespace {

using platform::sim::SimAudioSystem;

// The simulated system and the clock are declared before the registry that points to them, so they
// outlive it.
struct SoundRig {
  SimAudioSystem sim;
  ManualClock clock;
  AudioRegistry registry{CaptureEnv{.system = &sim,
                                    .clock = &clock,
                                    .epoch = clock.now(),
                                    .start_thread = [](std::string, std::function<void()>) {}}};
  std::vector<proto::HostMsg> sent;
  bool refuse = false;
  // The returned function points into this rig, which must therefore stay in place for as long as
  // any sound made with it.
  HostMsgSender sender() {
    return [this](const proto::HostMsg& m) -> Result<void> {
      if (refuse) return fail("the session's queue is full");
      sent.push_back(m);
      return {};
    };
  }
};

TEST(SessionSound, SubscriptionFeedsTheSessionsQueueAndReportsFailures) {
  SoundRig rig;
  auto queue = std::make_shared<link::host::MediaPacketChannel>(boost::asio::system_executor(), 16);
  auto sound = make_session_sound(rig.registry, queue, rig.sender(), 1);
  auto sub = sound->subscribe_audio();
  ASSERT_TRUE(sub);
  auto shared = rig.registry.current();
  ASSERT_NE(shared, nullptr);

  // No device: the capture's failure is what the session's watch holds.
  CaptureLoop loop(shared, std::move(*create_audio_encoder()));
  // No endpoint has been added yet, so opening fails and the failure is published.
  loop.step();
  ASSERT_TRUE(*(*sub)->status().get());
  // The seen version dates from the subscription, and the failure raised the watch's version after
  // it.
  EXPECT_NE((*sub)->seen_version(), (*sub)->status().version()) << "a change after subscribing is the session's to report";

  // A session subscribing now is sent AudioFailed at once.
  auto other_queue = std::make_shared<link::host::MediaPacketChannel>(boost::asio::system_executor(), 16);
  auto other = make_session_sound(rig.registry, other_queue, rig.sender(), 2);
  auto second = other->subscribe_audio();
  ASSERT_TRUE(second);
  // Only one notice: the first session subscribed before there was a failure to tell.
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ((*second)->seen_version(), (*second)->status().version()) << "told at subscription";
  const auto* notice = std::get_if<proto::host_msg::NoticeMsg>(&proto::cbor::variant_base(rig.sent[0]));
  ASSERT_NE(notice, nullptr);
  ASSERT_TRUE(notice->notice.has_value());
  EXPECT_TRUE(std::holds_alternative<proto::notice::AudioFailed>(proto::cbor::variant_base(*notice->notice)));

  // ...and when that can't be queued the session gets the error.
  rig.refuse = true;
  // Subscribes a second time while the earlier subscription is still held, so that one keeps
  // receiving below.
  auto refused = other->subscribe_audio();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "the session's queue is full");
  rig.refuse = false;

  // A device: sound reaches both queues; dropping a subscription removes it.
  rig.sim.add_endpoint("speakers", SimAudioSystem::float_stereo_48k());
  rig.sim.set_default("speakers");
  // The same loop tries again and now finds a device, which clears the published failure.
  loop.step();
  EXPECT_EQ(*(*sub)->status().get(), std::nullopt);
  // 960 stereo frames at 48 kHz are 20 ms, exactly one encoder frame, hence one packet in each
  // queue.
  std::vector<float> tone(960 * 2);
  // i / 2 is the frame number, equal for left and right. Frames 0 to 23 are 0.3 and 24 to 47 are
  // -0.3: a 1 kHz square wave.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 2) % 48 < 24 ? 0.3f : -0.3f;
  std::vector<std::uint8_t> bytes(tone.size() * 4);
  std::memcpy(bytes.data(), tone.data(), bytes.size());
  rig.sim.push_packet("speakers", {bytes, 960, 0, 0});
  loop.step();
  EXPECT_EQ(queue->size(), 1u);
  EXPECT_EQ(other_queue->size(), 1u);
  // Resets the shared pointer inside the result. The one subscriber left afterwards also shows
  // that the refused attempt added none.
  second->reset();
  EXPECT_EQ(shared->subscriber_ids().size(), 1u);
  sub->reset();
  // With the last subscriber gone, the shared state asks its capture to stop.
  EXPECT_TRUE(shared->stopping());
}

// The host's own dock on a machine without the USB/IP driver: the probe and
// the microphone thread's plug both say there is no driver, with the reason.
TEST(SessionSound, WithoutTheDriverTheMicrophoneHasNoDriver) {
  SoundRig rig;
  // A control of the test's own instead of the process-wide default, so no other test's owner
  // shows up here.
  mic::MicControl control;
  auto sound = make_session_sound(rig.registry, nullptr, rig.sender(), 5, control);
  boost::asio::io_context io;
  auto probed = boost::asio::co_spawn(io, sound->probe_mic(), boost::asio::use_future);
  io.run();
  const MicReport no_driver{proto::MicState::NoDriver,
                            std::string("usbip-win2 is not installed (its virtual host controller was not found); "
                                        "install it from https://github.com/vadimgrn/usbip-win2/releases")};
  EXPECT_EQ(probed.get(), no_driver);
  auto started = sound->start_mic();
  ASSERT_TRUE(started && started->passthrough);
  // Starting doesn't wait for the outcome: the first report is Preparing, and the real one arrives
  // through the watch.
  EXPECT_EQ(started->report.state, proto::MicState::Preparing);
  EXPECT_EQ(*control.owner().get(), std::optional<std::uint64_t>(5));
  // The context is stopped once run() has used up its work; without a restart the second run()
  // would return at once.
  io.restart();
  auto reported = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<MicReport> {
        auto& watch = started->passthrough->state();
        // The snapshot pairs the value with its version, and the wait is for a change from that
        // version. It loops because a change may still say Preparing.
        auto snap = watch.snapshot();
        while (snap.value->state == proto::MicState::Preparing) snap = co_await watch.changed(snap.version);
        co_return *snap.value;
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(reported.get(), no_driver);
  // Dropping the passthrough gives up the microphone, so the owner becomes empty.
  started->passthrough.reset();
  EXPECT_EQ(*control.owner().get(), std::nullopt);
}

}  // namespace
}  // namespace corvane::host::audio
