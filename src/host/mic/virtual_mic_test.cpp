#include "src/host/mic/virtual_mic.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/thread.h"
#include "dock/backend/loopback_importer.h"
#include "dock/backend/loopback_mic.h"
#include "dock/devices/hid.h"
#include "platform/sim/audio_endpoints_sim.h"
#include "src/host/ending_test_support.h"
#include "src/host/mic/control.h"
#include "src/host/mic/dock_port.h"
#include "src/host/mic/test_controller.h"
#include "src/host/mic/test_dock.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch_dir.h"

namespace corvane::host::mic {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimAudioDevices;
using proto::MicState;

// The microphone's threads wait on this clock; a test moves time on only
// once they have done what the last step let them do.
using ParkingClock = host::testing::CountingClock;

const std::string kProduct(kMicProduct);

// The microphone with the test dock and simulated endpoints.
struct MicRig {
  explicit MicRig(Clock& clock) : devices(clock), dock(devices), control(MicEnv{&clock, &dock, &devices, {}}) {}
  SimAudioDevices devices;
  testing::TestMicDock dock;
  MicControl control;
};

// A rig on the parking clock, with one session's microphone on.
struct MicThreadTest : ::testing::Test {
  ParkingClock clock;
  MicRig rig{clock};
  std::shared_ptr<SessionMicSink> sink = std::make_shared<SessionMicSink>();
  std::shared_ptr<host::MicPassthrough> mic;
  // Microphone thread and unplug timers waiting on the clock.
  int waiting = 1;

  void plan(std::optional<Clock::duration> after, bool disabled = false) {
    rig.devices.plan(virtual_mic_instance_id(), {after, kProduct, disabled});
  }
  void start(std::uint64_t session = 1) {
    auto started = rig.control.start_session_mic(session, sink);
    ASSERT_TRUE(started.passthrough);
    mic = started.passthrough;
    ASSERT_TRUE(clock.wait_blocked(waiting));
  }
  // A known device whose endpoint is there at once, opened for `session`.
  void open_known(std::uint64_t session = 1) {
    rig.devices.mark_known(virtual_mic_instance_id());
    plan(0s);
    start(session);
    until(MicState::Ready, 1s);
  }
  // The microphone turned off; its thread ends.
  void turn_off() {
    mic.reset();
    ASSERT_TRUE(clock.wait_blocked(0));
  }
  MicReport status() { return *mic->state().get(); }
  void step(Clock::duration d) {
    clock.advance(d);
    ASSERT_TRUE(clock.wait_blocked(waiting));
  }
  // Moves on 5 ms at a time until the status is `state`; how long it took.
  Clock::duration until(MicState state, Clock::duration limit = 60s) {
    Clock::duration spent{};
    while (status().state != state && spent < limit) {
      step(5ms);
      spent += 5ms;
    }
    EXPECT_EQ(status().state, state) << (status().detail ? *status().detail : "");
    return spent;
  }
};

TEST_F(MicThreadTest, AFirstPlugSettlesFourSecondsAfterTheEndpointIsActive) {
  log::Capture capture;
  plan(1s);
  start();
  EXPECT_EQ(status().state, MicState::Preparing);
  const auto opened = until(MicState::Ready);
  // The endpoint is listed a second after the plug; the device opens 4 s later.
  EXPECT_GE(opened, 5s);
  EXPECT_LE(opened, 5s + 200ms);
  EXPECT_TRUE(capture.contains("corvane_lib::host::mic::usb", log::Level::info,
                               "this computer hasn't seen the virtual microphone before, Windows is setting it up"));
  EXPECT_TRUE(capture.contains("corvane_lib::host::mic", log::Level::info,
                               "the virtual microphone is open fmt=Format { sample: I16, channels: 1, rate: 48000, "
                               "block_align: 2 }"));
  EXPECT_EQ(rig.dock.plugs(), 1u);
}

TEST_F(MicThreadTest, AFirstPlugListedDisabledSettlesHalfASecondOnceEnabled) {
  plan(0s, true);
  start();
  step(1s);
  EXPECT_EQ(status().state, MicState::Preparing);
  rig.devices.set_disabled(virtual_mic_instance_id(), false);
  const auto opened = until(MicState::Ready);
  // The next check (200 ms at most) sees it active, the first check 500 ms
  // after that opens it.
  EXPECT_LE(opened, 200ms + 600ms);
  EXPECT_GE(opened, 500ms);
}

TEST_F(MicThreadTest, AKnownDeviceThatIsDisabledFailsAtOnceAndOpensWhenEnabledWithoutAReplug) {
  rig.devices.mark_known(virtual_mic_instance_id());
  plan(0s, true);
  start();
  until(MicState::Failed);
  EXPECT_EQ(status().detail, kProduct + " is disabled in the Windows sound settings");
  rig.devices.set_disabled(virtual_mic_instance_id(), false);
  until(MicState::Ready, 2s);
  EXPECT_EQ(rig.dock.plugs(), 1u);
}

TEST_F(MicThreadTest, AnEndpointThatNeverComesIsReportedAfterTwentySeconds) {
  plan(std::nullopt);
  start();
  const auto failed = until(MicState::Failed);
  EXPECT_GE(failed, 20s);
  EXPECT_LE(failed, 20s + 200ms);
  EXPECT_EQ(status().detail, "Windows hasn't set up " + kProduct + " yet");
}

TEST_F(MicThreadTest, APlugFailureIsCachedForFiveSeconds) {
  const dock::DockError missing{dock::DockErrorKind::BackendUnavailable, "the usbip-win2 driver isn't installed", {}};
  rig.dock.fail_plugs(missing);
  start();
  until(MicState::NoDriver, 1s);
  EXPECT_EQ(status().detail, "the usbip-win2 driver isn't installed");
  step(4900ms);
  EXPECT_EQ(rig.dock.plugs(), 1u);
  rig.dock.fail_plugs(std::nullopt);
  rig.devices.mark_known(virtual_mic_instance_id());
  plan(0s);
  until(MicState::Ready, 2s);
  EXPECT_EQ(rig.dock.plugs(), 2u);
}

TEST_F(MicThreadTest, ADeviceTheSystemDroppedIsReportedThenPluggedAgain) {
  open_known();
  rig.dock.drop();
  until(MicState::Failed);
  EXPECT_EQ(status().detail, kProduct + " was unplugged");
  until(MicState::Ready, 2s);
  EXPECT_EQ(rig.dock.plugs(), 2u);
  EXPECT_EQ(rig.dock.unplugs(), 1u);
}

TEST_F(MicThreadTest, ASecondSessionIsBusyUntilTheFirstTurnsItOff) {
  auto other = std::make_shared<SessionMicSink>();
  start(1);
  auto busy = rig.control.start_session_mic(2, other);
  EXPECT_FALSE(busy.passthrough);
  EXPECT_EQ(busy.report, (MicReport{MicState::Busy, std::nullopt}));
  EXPECT_EQ(rig.control.probe_virtual_mic_backend(2).state, MicState::Busy);
  EXPECT_EQ(rig.control.probe_virtual_mic_backend(1).state, MicState::Ready);
  const auto seen = rig.control.owner().version();
  mic.reset();
  EXPECT_GT(rig.control.owner().version(), seen);
  EXPECT_EQ(*rig.control.owner().get(), std::nullopt);
  // The new thread joins the old one before it runs.
  auto second = rig.control.start_session_mic(2, other);
  ASSERT_TRUE(second.passthrough);
  EXPECT_EQ(second.report.state, MicState::Preparing);
  EXPECT_EQ(*rig.control.owner().get(), std::optional<std::uint64_t>(2));
  ASSERT_TRUE(clock.wait_blocked(1));
  second.passthrough.reset();
}

// Unplugging: 30 s after the last user left, at once after a goodbye, and
// not when a session started the microphone meanwhile.
TEST_F(MicThreadTest, TheVirtualMicrophoneIsUnpluggedWhenTheLastUserIsGone) {
  open_known();
  turn_off();
  waiting = 1;                   // the unplug timer
  rig.control.leave_mic_users(1);
  ASSERT_TRUE(clock.wait_blocked(1));
  step(29s);
  EXPECT_EQ(rig.dock.unplugs(), 0u);
  // A session that turns the microphone on meanwhile keeps it plugged.
  waiting = 2;
  start(2);
  clock.advance(1s);
  ASSERT_TRUE(corvane::testing::eventually([&] { return rig.control.pending_timers() == 0; }));
  waiting = 1;
  ASSERT_TRUE(clock.wait_blocked(1));
  EXPECT_EQ(rig.dock.unplugs(), 0u);
  EXPECT_TRUE(rig.dock.plugged());
  // Its goodbye unplugs at once.
  turn_off();
  rig.control.leave_mic_users(2);
  rig.control.end_mic_use(2);
  ASSERT_TRUE(corvane::testing::eventually([&] { return rig.dock.unplugs() == 1; }));
  EXPECT_FALSE(rig.dock.plugged());
}

TEST_F(MicThreadTest, AfterALostConnectionTheUnplugWaitsThirtySeconds) {
  open_known();
  turn_off();
  rig.control.leave_mic_users(1);
  rig.control.end_mic_use(2);  // not the last user: changes nothing
  ASSERT_TRUE(clock.wait_blocked(1));
  step(29900ms);
  EXPECT_TRUE(rig.dock.plugged());
  clock.advance(100ms);
  ASSERT_TRUE(corvane::testing::eventually([&] { return rig.dock.unplugs() == 1; }));
  EXPECT_FALSE(rig.dock.plugged());
}

TEST_F(MicThreadTest, AThreadThatCantStartFailsTheStartAndFreesTheMicrophone) {
  MicControl control(MicEnv{&clock, &rig.dock, &rig.devices,
                            [](std::function<void()>) -> std::thread {
                              throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                            }});
  log::Capture capture;
  auto started = control.start_session_mic(3, sink);
  EXPECT_FALSE(started.passthrough);
  EXPECT_EQ(started.report, (MicReport{MicState::Failed, std::nullopt}));
  EXPECT_EQ(*control.owner().get(), std::nullopt);
  EXPECT_TRUE(capture.contains("corvane_lib::host::mic", log::Level::warn, "can't start the microphone thread"));
  // The sink has no queue: packets are dropped.
  sink->push_packet({3, 0, 0, 24});
  waiting = 0;
}

// Packets wait for a thread busy plugging the device, 32 at most; a sink
// without a queue, or a queue it let go of, drops them; letting go wakes the
// thread's wait.
TEST(MicSink, KeepsThirtyTwoPacketsAndClosesTheQueueItLetsGo) {
  ManualClock clock;
  auto sink = std::make_shared<SessionMicSink>();
  sink->push_packet({1});
  auto queue = std::make_shared<MicPacketQueue>();
  sink->set_queue(queue);
  for (std::uint8_t i = 0; i < 40; ++i) sink->push_packet({i});
  EXPECT_EQ(queue->size(), MicPacketQueue::kCapacity);
  bool closed = false;
  EXPECT_EQ(queue->take(clock, kPacketWait, closed), (MicPacket{0}));
  // A wait that the sink's letting go ends, with the packets still there.
  std::thread waiter([&] {
    bool c = false;
    for (std::size_t n = 1; n < MicPacketQueue::kCapacity; ++n) EXPECT_TRUE(queue->try_take(c));
    EXPECT_FALSE(queue->take(clock, 1h, c));
    EXPECT_TRUE(c);
  });
  ASSERT_TRUE(corvane::testing::eventually([&] { return queue->size() == 0; }));
  sink->set_queue(nullptr);
  waiter.join();
  sink->push_packet({9});
  EXPECT_FALSE(queue->try_take(closed));
  EXPECT_TRUE(closed);
}

TEST(VirtualMicNames, TheProductOrANumberedCopyOfItMatches) {
  const std::pair<const char*, bool> cases[] = {
      {"Corvane Microphone", true},        {"2- Corvane Microphone", true}, {"12- Corvane Microphone", true},
      {"X- Corvane Microphone", false},    {"- Corvane Microphone", false}, {"2- Corvane Microphone 2", false},
      {"Corvane Microphone (USB)", false}, {"2 Corvane Microphone", false}, {"", false},
  };
  for (const auto& [name, matches] : cases) EXPECT_EQ(endpoint_name_matches(name, kMicProduct), matches) << name;
}

// Where the first 12,480 samples of unbroken tone start in `s`, if there are
// that many: the tone's samples are never quiet (|v| <= 1000) for more than a
// sample or two at a zero crossing, so 8 quiet samples in a row are a gap
// (a packet that came too late for the microphone's buffer).
std::optional<std::size_t> unbroken_tone(const std::vector<std::int16_t>& s) {
  constexpr std::size_t kWanted = 480 + 12000;
  std::optional<std::size_t> start;
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool loud = std::abs(s[i]) > 1000;
    quiet = loud ? 0 : quiet + 1;
    if (quiet >= 8) start.reset();
    if (loud && !start) start = i;
    if (start && i + 1 - *start >= kWanted) return start;
  }
  return std::nullopt;
}

// Plays the controller's tone into `control` for session 1 and checks what
// the test host read (`samples`) at 48 kHz. The controller sends a packet
// every 20 ms until the test host has read half a second of unbroken sound:
// on a busy machine the test's own sender can fall behind now and then, and
// the gap it leaves is the sender's, not the microphone's.
void expect_tone_heard(MicControl& control, const std::function<std::vector<std::int16_t>()>& samples) {
  auto sink = std::make_shared<SessionMicSink>();
  auto started = control.start_session_mic(1, sink);
  ASSERT_TRUE(started.passthrough);
  testing::Controller controller;
  std::uint32_t seq = 0;
  const auto sounding = [&] { return unbroken_tone(samples()).has_value(); };
  auto next = std::chrono::steady_clock::now();
  const auto limit = next + 20s;
  while (!sounding() && std::chrono::steady_clock::now() < limit) {
    ++seq;
    sink->push_packet(controller.packet(seq, seq == 1 ? 1 : 0));
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  ASSERT_TRUE(sounding());
  EXPECT_EQ(started.passthrough->state().get()->state, MicState::Ready);
  // The sound's part: 0.25 s, from 10 ms after its start.
  auto s = samples();
  const auto first = s.begin() + static_cast<std::ptrdiff_t>(*unbroken_tone(s));
  const std::vector<std::int16_t> tone(first + 480, first + 480 + 12000);
  int crossings = 0;
  double energy = 0;
  for (std::size_t i = 1; i < tone.size(); ++i) {
    if ((tone[i - 1] < 0) != (tone[i] < 0)) ++crossings;
    energy += static_cast<double>(tone[i]) * tone[i];
  }
  // 1 kHz at 48 kHz: 500 crossings in 12,000 samples; amplitude 0.5.
  EXPECT_NEAR(crossings, 500, 10);
  const double rms = std::sqrt(energy / static_cast<double>(tone.size())) / 32767.0;
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.08);
  started.passthrough.reset();
}

// The controller's tone, through the sink, the microphone thread, the
// virtual microphone and a USB/IP connection, read by the test host's
// isochronous requests at 48 kHz.
TEST(VirtualMicSlow, TheControllersToneReachesTheTestHostAtFortyEightKilohertz) {
  MicRig rig(Clock::system());
  rig.devices.mark_known(virtual_mic_instance_id());
  rig.devices.plan(virtual_mic_instance_id(), {0s, kProduct, false});
  expect_tone_heard(rig.control, [&] { return rig.dock.samples(); });
}

// The same tone through the host's own port: the dock plugs the device and
// its back end (the loopback importer, standing in for the driver) imports
// it; the test host streams from that import as the system's audio driver
// would. Once the last user leaves after a goodbye the dock unplugs it.
TEST(VirtualMicSlow, TheControllersToneReachesTheTestHostThroughTheDocksPlug) {
  auto importer = std::make_shared<dock::backend::LoopbackImporter::Shared>();
  auto opened = dock::open_dock(dock::backend::loopback_dock_setup(importer));
  ASSERT_TRUE(opened) << opened.error().display();
  const std::shared_ptr<dock::Dock> own_dock = *opened;
  DeviceDockPort port({[own_dock] { return dock::DockResult<std::shared_ptr<dock::Dock>>(own_dock); },
                       [] { return dock::BackendProbe{true, dock::DockErrorKind::Io, "loopback"}; }});
  SimAudioDevices devices(Clock::system());
  devices.mark_known(virtual_mic_instance_id());
  devices.plan(virtual_mic_instance_id(), {0s, kProduct, false});
  std::unique_ptr<testing::MicCapture> capture;
  {
    MicControl control(MicEnv{&Clock::system(), &port, &devices, {}});
    EXPECT_EQ(control.probe_virtual_mic_backend(1).state, MicState::Ready);
    // Plays the system: once the back end has imported the device, its
    // endpoint arrives and the audio driver streams from it.
    expect_tone_heard(control, [&] {
      if (!capture) {
        std::shared_ptr<dock::testing::TestHostConnection> imported;
        {
          std::lock_guard lock(importer->mutex);
          if (!importer->connections.empty()) imported = importer->connections.begin()->second;
        }
        if (!imported) return std::vector<std::int16_t>{};
        capture = std::make_unique<testing::MicCapture>(std::move(imported));
        devices.arrive(virtual_mic_instance_id());
      }
      return capture->samples();
    });
    ASSERT_TRUE(capture && capture->streaming());
    {
      std::lock_guard lock(importer->mutex);
      EXPECT_EQ(importer->attaches, 1);
    }
    control.leave_mic_users(1);
    control.end_mic_use(1);
    ASSERT_TRUE(corvane::testing::eventually([&] {
      std::lock_guard lock(importer->mutex);
      return importer->detaches == 1;
    }));
  }
  capture.reset();
  EXPECT_TRUE(wait_detached_threads_ended(std::chrono::seconds(10)));
}

// The 16-bit samples of a raw little-endian file.
std::vector<std::int16_t> read_samples(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return {};
  // Little-endian, as this machine.
  std::vector<std::int16_t> samples(size / 2);
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  return samples;
}

// The loopback microphone system that the host's setting turns on: the
// dock's back end itself imports the microphone over the dock's server,
// streams it into the samples file at 48 kHz and lists its capture
// endpoint, so the controller's tone reaches the file with nothing of the
// test's own in between. Unplugging ends the stream and the endpoint.
TEST(VirtualMicSlow, TheLoopbackMicSystemWritesTheControllersToneToItsFile) {
  const corvane::testing::ScratchDir folder("corvane-loopback-mic");
  const auto file = folder.path() / "mic.raw";
  dock::backend::LoopbackMicSystem system(file, Clock::system());
  auto opened = dock::open_dock(system.dock_setup());
  ASSERT_TRUE(opened) << opened.error().display();
  const std::shared_ptr<dock::Dock> own_dock = *opened;
  DeviceDockPort port({[own_dock] { return dock::DockResult<std::shared_ptr<dock::Dock>>(own_dock); },
                       [&system] { return system.probe(); }});
  {
    MicControl control(MicEnv{&Clock::system(), &port, &system.audio_devices(), {}});
    EXPECT_EQ(control.probe_virtual_mic_backend(1).state, MicState::Ready);
    expect_tone_heard(control, [&] { return read_samples(file); });
    EXPECT_TRUE(system.audio_devices().device_instance_known(virtual_mic_instance_id()));
    control.leave_mic_users(1);
    control.end_mic_use(1);
    // The unplug ends the stream: the file stops growing and the endpoint goes.
    ASSERT_TRUE(corvane::testing::eventually([&] {
      auto listed = system.audio_devices().create_enumerator();
      if (!listed) return false;
      auto endpoints = (*listed)->capture_endpoints(platform::audio::kDeviceStateActive);
      return endpoints && (*endpoints)->count() && *(*endpoints)->count() == 0;
    }));
  }
  const auto size = std::filesystem::file_size(file);
  EXPECT_EQ(size % 2, 0u);
  EXPECT_EQ(std::filesystem::file_size(file), size);
  EXPECT_TRUE(wait_detached_threads_ended(std::chrono::seconds(10)));
}

// Anything but a microphone is refused, so keyboard, mouse and pads keep
// their fallbacks; and a samples file that can't be opened fails the plug.
TEST(VirtualMicSlow, TheLoopbackMicSystemRefusesOtherDevicesAndAFileItCantOpen) {
  const corvane::testing::ScratchDir folder("corvane-loopback-mic");
  {
    dock::backend::LoopbackMicSystem system(folder.path() / "mic.raw", Clock::system());
    auto opened = dock::open_dock(system.dock_setup());
    ASSERT_TRUE(opened) << opened.error().display();
    auto plugged = (*opened)->plug(std::make_shared<dock::devices::KeyboardMouseDevice>());
    ASSERT_FALSE(plugged);
    EXPECT_EQ(plugged.error().kind, dock::DockErrorKind::AttachFailed);
    EXPECT_NE(plugged.error().display().find("imports microphones only"), std::string::npos) << plugged.error().display();
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "mic.raw"));
  }
  {
    dock::backend::LoopbackMicSystem system(folder.path() / "missing" / "mic.raw", Clock::system());
    auto opened = dock::open_dock(system.dock_setup());
    ASSERT_TRUE(opened) << opened.error().display();
    auto mic = dock::devices::MicrophoneDevice::create(virtual_mic_options(), Clock::system());
    ASSERT_TRUE(mic);
    auto plugged = (*opened)->plug(*mic);
    ASSERT_FALSE(plugged);
    EXPECT_NE(plugged.error().display().find("can't open"), std::string::npos) << plugged.error().display();
  }
  EXPECT_TRUE(wait_detached_threads_ended(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace corvane::host::mic
