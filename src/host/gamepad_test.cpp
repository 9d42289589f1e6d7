/*
 * Runs the gamepad manager against a loopback importer and a manual clock, so that plugs, rumble,
 * retries and the 30 s keep time can be checked without a driver or real waiting. Events go in
 * through `handle_gamepad_events`, the manager thread plugs pads, and a test reads a pad's reports
 * from the importer's connection; rumble written to that connection comes back through the
 * session's `send` into a `Sent`. The registry, the environment and the support report are
 * process-wide, so the fixture resets them after its tests.
 */
#include "src/host/gamepad.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/thread.h"
#include "dock/backend/loopback_importer.h"
#include "src/host/dock.h"
#include "tests/support/eventually.h"

namespace corvane::host::gamepad {
namespace {

using corvane::testing::eventually;
namespace ie = proto::input_event;

struct Sent {
  std::mutex mutex;
  std::vector<proto::host_msg::Rumble> rumbles;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return rumbles.size();
  }
};

struct Gamepads : ::testing::Test {
  void SetUp() override {
    auto d = dock::open_dock(dock::backend::loopback_dock_setup(importer));
    ASSERT_TRUE(d);
    the_dock = *d;
    // `opens` is raised before the `dock_down` check, so it counts failed attempts too. The
    // function holds `this` and the environment points at `clock`, which is why TearDown has to
    // replace it before the fixture goes.
    set_gamepad_env(GamepadEnv{[this]() -> dock::DockResult<std::shared_ptr<dock::Dock>> {
                                 ++opens;
                                 if (dock_down) return dock::dock_fail(dock::DockErrorKind::BackendUnavailable, "usbip-win2 is not installed");
                                 return the_dock;
                               },
                               &clock});
  }
  void TearDown() override {
    // Keep timers still sleeping on the test clock end now.
    EXPECT_TRUE(eventually([&] {
      // Advanced anew on every poll: a timer that starts its sleep after one advance counts its 30
      // s from the new time and needs another.
      clock.advance(kKeepPads);
      return keep_timers_running() == 0;
    }));
    reset_gamepad_registry();
    // Threads may still use the fixture's clock and dock, so they have to end before the
    // environment is replaced and the members are destroyed.
    EXPECT_TRUE(wait_detached_threads_ended(std::chrono::seconds(10)));
    set_gamepad_env(GamepadEnv{});
    the_dock.reset();
    publish_gamepad_support(proto::GamepadSupport::Unsupported, std::nullopt);
  }
  // Sessions given the same `controller` byte get the same 32-byte identity and so share pads;
  // `id` tells them apart. `sent` is held by reference, and `std::get` throws on a message other
  // than rumble.
  SessionGamepads session(std::uint8_t controller, std::uint64_t id, Sent& sent) {
    SessionGamepads s;
    s.identity.fill(controller);
    s.session_id = id;
    s.pad_session = PadSession{id, [&sent](const proto::HostMsg& m) -> Result<void> {
                                 std::lock_guard lock(sent.mutex);
                                 sent.rumbles.push_back(std::get<proto::host_msg::Rumble>(m));
                                 return {};
                               }};
    return s;
  }
  // Devices are numbered from 1 in the order they were plugged, not by pad number: pad 2 plugged
  // first is device 1. Plugging runs on the manager thread, so this polls; after a timeout the
  // result is null and the caller has to check it.
  std::shared_ptr<dock::testing::TestHostConnection> pad_connection(std::uint16_t dev) {
    std::shared_ptr<dock::testing::TestHostConnection> c;
    EXPECT_TRUE(eventually([&] { return (c = importer->connection(fmt::format("{}-{}", the_dock->bus(), dev))) != nullptr; }));
    return c;
  }
  static ie::Gamepad pad_event(std::uint8_t pad, std::uint16_t buttons) {
    ie::Gamepad g;
    g.pad = pad;
    g.buttons = buttons;
    g.left_trigger = 7;
    return g;
  }

  std::shared_ptr<dock::backend::LoopbackImporter::Shared> importer =
      std::make_shared<dock::backend::LoopbackImporter::Shared>();
  std::shared_ptr<dock::Dock> the_dock;
  ManualClock clock;
  std::atomic<int> opens{0};
  std::atomic<bool> dock_down{false};
};

TEST_F(Gamepads, AGamepadEventPlugsAPadAndBecomesATwentyByteReport) {
  Sent sent;
  auto s = session(1, 10, sent);
  attach_session_to_gamepads(s);
  handle_gamepad_events(s, {pad_event(2, 0x1000)});
  auto connection = pad_connection(1);
  ASSERT_TRUE(connection);
  auto first = connection->wait(connection->interrupt_in(0x81, 32));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->data.size(), 20u);
  EXPECT_EQ(first->data[3], 0x10);  // the state was applied before the plug finished
  EXPECT_EQ(first->data[4], 7);
  // The read is queued before the event is sent, so that it completes with the changed state:
  // buttons 0x2000 give 0x20, their high byte, in byte 3.
  const auto next = connection->interrupt_in(0x81, 32);
  handle_gamepad_events(s, {pad_event(2, 0x2000)});
  auto r = connection->wait(next);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data[3], 0x20);
  wait_gamepad_requests_done();
  EXPECT_EQ(opens.load(), 1);  // later events only update the state
  EXPECT_EQ(gamepad_support().get()->state, proto::GamepadSupport::Ready);
  handle_gamepad_events(s, {pad_event(4, 1)});  // pads above 3 are ignored
  EXPECT_EQ(importer->attaches, 1);
}

TEST_F(Gamepads, RumbleGoesToTheLastAttachedSession) {
  Sent first_sent, second_sent;
  auto a = session(1, 10, first_sent);
  auto b = session(1, 11, second_sent);
  attach_session_to_gamepads(a);
  attach_session_to_gamepads(b);
  // The event comes from `a` although `b` attached last: which session plugs a pad has no bearing
  // on which one gets its rumble.
  handle_gamepad_events(a, {pad_event(0, 0)});
  auto connection = pad_connection(1);
  ASSERT_TRUE(connection);
  // Bytes 3 and 4 of the output report are the two motors: 0xFF and 0x80 arrive as 255 and 128,
  // after the pad number 0.
  ASSERT_TRUE(connection->wait(connection->interrupt_out(0x01, {0x00, 0x08, 0x00, 0xFF, 0x80, 0x00, 0x00, 0x00})));
  ASSERT_TRUE(eventually([&] { return second_sent.count() == 1; }));
  EXPECT_EQ(second_sent.rumbles[0], (proto::host_msg::Rumble{0, 255, 128}));
  EXPECT_EQ(first_sent.count(), 0u);
  detach_session_from_gamepads(b);
  ASSERT_TRUE(connection->wait(connection->interrupt_out(0x01, {0x00, 0x08, 0x00, 0x10, 0x00})));
  ASSERT_TRUE(eventually([&] { return first_sent.count() == 1; }));
  EXPECT_EQ(first_sent.rumbles[0], (proto::host_msg::Rumble{0, 16, 0}));
  // An LED change passes on the motors alone.
  ASSERT_TRUE(connection->wait(connection->interrupt_out(0x01, {0x01, 0x03, 0x02})));
  ASSERT_TRUE(eventually([&] { return first_sent.count() == 2; }));
  EXPECT_EQ(first_sent.rumbles[1], (proto::host_msg::Rumble{0, 16, 0}));
}

TEST_F(Gamepads, AFailedPlugIsRetriedOnTheFirstEventFiveSecondsLater) {
  dock_down = true;
  log::Capture logs;
  Sent sent;
  auto s = session(1, 10, sent);
  handle_gamepad_events(s, {pad_event(0, 1)});
  wait_gamepad_requests_done();
  EXPECT_TRUE(logs.contains("corvane_lib::host::gamepad::imp", log::Level::warn,
                            "can't plug a virtual gamepad: usbip-win2 is not installed pad=0"));
  const auto support = gamepad_support().get();
  EXPECT_EQ(support->state, proto::GamepadSupport::NoDriver);
  EXPECT_EQ(support->detail, "usbip-win2 is not installed");
  // The retry time is 5000 ms: at 4999 ms an event must not open the dock again, and one more
  // millisecond lets the next event do so.
  clock.advance(std::chrono::milliseconds(4999));
  handle_gamepad_events(s, {pad_event(0, 2)});
  wait_gamepad_requests_done();
  EXPECT_EQ(opens.load(), 1);
  dock_down = false;
  clock.advance(std::chrono::milliseconds(1));
  handle_gamepad_events(s, {pad_event(0, 3)});
  wait_gamepad_requests_done();
  EXPECT_EQ(opens.load(), 2);
  EXPECT_TRUE(pad_connection(1));
}

TEST_F(Gamepads, AControllerKeepsItsPadsForThirtySeconds) {
  log::Capture logs;
  Sent sent;
  auto first = session(1, 10, sent);
  attach_session_to_gamepads(first);
  handle_gamepad_events(first, {pad_event(1, 0x1000)});
  auto connection = pad_connection(1);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->wait(connection->interrupt_in(0x81, 32)));
  // Queued while 0x1000 is still pressed, so what completes it is the neutral report that the
  // detach causes.
  const auto neutral = connection->interrupt_in(0x81, 32);
  detach_session_from_gamepads(first);
  auto report = connection->wait(neutral);  // nothing stays pressed while the controller is away
  ASSERT_TRUE(report);
  EXPECT_EQ(report->data[3], 0);
  // Back within 30 s: the same pad, still plugged.
  clock.advance(std::chrono::seconds(29));
  auto second = session(1, 11, sent);
  attach_session_to_gamepads(second);
  EXPECT_TRUE(logs.contains("corvane_lib::host::gamepad::imp", log::Level::info,
                            "the controller is back, it keeps its virtual gamepads session_id=11"));
  clock.advance(std::chrono::seconds(2));  // the first timer fires and finds the controller back
  // The clock stands at 29 + 2 = 31 s, past the first timer's 30 s. Waiting for that timer to end
  // gives the next check its meaning, since before that the pad would be plugged in either case.
  ASSERT_TRUE(eventually([&] { return keep_timers_running() == 0; }));
  EXPECT_FALSE(connection->wait_closed(std::chrono::milliseconds(0)));
  // Away for good: the second timer unplugs 30 s after the second departure.
  detach_session_from_gamepads(second);
  ASSERT_TRUE(eventually([&] {
    clock.advance(std::chrono::seconds(1));
    return connection->wait_closed(std::chrono::milliseconds(0));
  }));
  EXPECT_TRUE(eventually([&] {
    return logs.contains("corvane_lib::host::gamepad::imp", log::Level::info,
                         "the controller didn't come back, unplugging its virtual gamepads count=1");
  }));
  EXPECT_EQ(controller_entries(), 0u);
}

TEST_F(Gamepads, AnEndThatWasAskedForUnplugsAtOnce) {
  log::Capture logs;
  Sent sent;
  auto s = session(1, 10, sent);
  attach_session_to_gamepads(s);
  handle_gamepad_events(s, {pad_event(0, 0), pad_event(3, 0)});
  auto a = pad_connection(1);
  auto b = pad_connection(2);
  ASSERT_TRUE(a && b);
  detach_session_from_gamepads(s);
  // Takes the session's id after the detach, so the registry has to find the departed controller
  // by it. The clock isn't moved, so the 30 s timer can't be what closes the two connections.
  unplug_departed_controller_pads(10);
  EXPECT_TRUE(a->wait_closed());
  EXPECT_TRUE(b->wait_closed());
  EXPECT_TRUE(logs.contains("corvane_lib::host::gamepad::imp", log::Level::info,
                            "the controller disconnected, unplugging its virtual gamepads count=2"));
}

TEST_F(Gamepads, RemovingAPadUnplugsIt) {
  Sent sent;
  auto s = session(1, 10, sent);
  handle_gamepad_events(s, {pad_event(0, 0)});
  auto a = pad_connection(1);
  ASSERT_TRUE(a);
  handle_gamepad_events(s, {ie::GamepadRemoved{0}});
  EXPECT_TRUE(a->wait_closed());
}

// Needs no fixture, as the two report functions work from the probe alone. A refused permission
// has its own gamepad state but is a plain failure for the microphone, and the probe's text is
// passed on as the gamepad detail only when the backend is unavailable.
TEST(GamepadProbe, ReportsByKind) {
  struct Case {
    dock::BackendProbe probe;
    proto::GamepadSupport support;
    proto::MicState mic;
  };
  for (const auto& c : {Case{{true, dock::DockErrorKind::Io, "usbip-win2 (0.9.8.1 or 0.9.8.2+ request layout)"},
                             proto::GamepadSupport::Ready, proto::MicState::Ready},
                        Case{{false, dock::DockErrorKind::BackendUnavailable, "missing"}, proto::GamepadSupport::NoDriver,
                             proto::MicState::NoDriver},
                        Case{{false, dock::DockErrorKind::PermissionDenied, "denied"}, proto::GamepadSupport::NoPermission,
                             proto::MicState::Failed},
                        Case{{false, dock::DockErrorKind::DriverIncompatible, "old"}, proto::GamepadSupport::Failed,
                             proto::MicState::Failed}}) {
    EXPECT_EQ(gamepad_report_of(c.probe).state, c.support) << c.probe.detail;
    EXPECT_EQ(mic_report_of(c.probe).state, c.mic) << c.probe.detail;
    EXPECT_EQ(gamepad_report_of(c.probe).detail, c.probe.available ? std::nullopt : std::optional(c.probe.detail));
  }
  // This machine has no usbip-win2 driver.
  const auto probe = dock::probe_dock_backend();
  EXPECT_FALSE(probe.available);
  EXPECT_EQ(probe.kind, dock::DockErrorKind::BackendUnavailable);
}

}  // namespace
}  // namespace corvane::host::gamepad
