/*
 * Checks the ordered release of session state by releasing or dropping holdings built over fakes,
 * then comparing what the fakes recorded. Workers, services and the ending recorder append to one
 * Journal in call order, so a single vector comparison catches a wrong order, a missing step and a
 * repeated one. Virtual displays, power requests and the display-awake count are queried directly,
 * after the release or from hooks that run in the middle of it. The tests start from full_desktop
 * or a small hand-built state and change the part under test before the release runs.
 */
#include "src/host/release.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/sim/power_sim.h"
#include "src/host/power.h"
#include "src/host/session_loop.h"
#include "src/host/virtual_display/state.h"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using Key = std::array<std::uint8_t, 32>;

// What the release did, in order.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so callers can compare or iterate without holding it.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

struct RecordingWorker : SessionWorker {
  RecordingWorker(Journal& j, std::string n) : journal(j), name(std::move(n)) {}
  void request_stop() override {
    stop = true;
    journal.add("stop " + name);
  }
  Journal& journal;
  std::string name;
  // Atomic because a worker thread may poll it while the releasing thread sets it, as in the
  // half-way test.
  std::atomic<bool> stop{false};
};

// The later subsystems; at the gamepad step it also notes what the earlier
// steps left behind.
struct ReleaseRecordingServices : ReleaseServices {
  explicit ReleaseRecordingServices(Journal& j) : journal(j) {}
  void unsubscribe_session_audio(std::uint64_t id) override { journal.add("audio " + std::to_string(id)); }
  void release_clipboard_link(std::uint64_t id) override { journal.add("clipboard " + std::to_string(id)); }
  void release_session_mic(std::uint64_t id) override { journal.add("mic " + std::to_string(id)); }
  void leave_virtual_mic(std::uint64_t id) override {
    journal.add("mic users " + std::to_string(id) + (on_leave_mic ? on_leave_mic() : ""));
  }
  void leave_gamepads(const Key& key, std::uint64_t id) override {
    journal.add("gamepads " + std::to_string(key[0]) + " " + std::to_string(id) + (on_gamepads ? on_gamepads() : ""));
  }
  Journal& journal;
  // Run inside the service call and add their text to its journal line, so state seen in
  // mid-release becomes part of the compared string. An empty hook adds nothing.
  std::function<std::string()> on_leave_mic, on_gamepads;
};

// Receives the report of an EndingGuard: "lost" marks one that was dropped while still armed,
// "clean" an orderly end.
struct EndingRecorder : SessionServices {
  explicit EndingRecorder(Journal& j) : journal(j) {}
  void remove_remote_control(std::uint64_t id, bool clean) override {
    journal.add("remote control " + std::to_string(id) + (clean ? " clean" : " lost"));
  }
  Journal& journal;
};

// Member order matters, since destruction runs backwards: the clock outlives the displays that
// point to it, the simulated power outlives its scope, and the journal outlives the services and
// workers that hold references to it.
struct ReleaseTest : ::testing::Test {
  ManualClock clock;
  virtual_display::VirtualDisplayState displays{[this] {
    virtual_display::VirtualDisplayState::Environment e;
    e.clock = &clock;
    e.privacy_mode = [] { return true; };
    e.start_thread = [](std::string, std::function<void()> body) { return std::thread(std::move(body)); };
    // Does nothing, so requests stay as recorded and the tests read them from the state itself.
    e.manager = [](virtual_display::VirtualDisplayState&) {};
    return e;
  }()};
  platform::sim::SimPowerRequests power;
  platform::power::testing::ScopedPowerRequests power_scope{power};
  boost::asio::io_context io;
  Journal journal;
  std::shared_ptr<ReleaseRecordingServices> services = std::make_shared<ReleaseRecordingServices>(journal);
  std::vector<std::shared_ptr<RecordingWorker>> workers;
  std::unique_ptr<SessionPower> host_power = make_host_power();
  std::vector<std::unique_ptr<SessionVirtualDisplays>> joined;

  // The state takes one count of the shared display-awake request.
  template <class Holdings>
  void hold_display_awake(Holdings& s) {
    // The count is taken through the same SessionPower that the state then points to; the flag
    // tells the release that there is one count to give back.
    host_power->keep_display_awake();
    s.power = host_power.get();
    s.display_awake = true;
  }

  // The holder count lives outside the fixture, and some tests take a hold without returning it.
  // Draining it here lets the next test start from zero, and the members are still alive at this
  // point.
  ~ReleaseTest() override {
    while (testing::display_awake_holders() != 0) release_display_awake();
  }

  // The thread is empty and so not joinable; detaching it unchecked would throw. The extra
  // reference in workers keeps the stop flag readable after the release has dropped the handle.
  WorkerHandle worker(std::string name) {
    workers.push_back(std::make_shared<RecordingWorker>(journal, std::move(name)));
    return WorkerHandle{workers.back(), std::thread()};
  }

  // A desktop session that holds every part: two pipelines, the input
  // thread, sound, clipboard, microphone, a virtual display request, the
  // display-awake request and a registered remote control.
  std::unique_ptr<DesktopHoldings> full_desktop(std::uint64_t id) {
    auto s = std::make_unique<DesktopHoldings>();
    s->session_id = id;
    s->services = services;
    joined.push_back(join_virtual_displays(displays, id, true));
    displays.set_session_extension(id, true);
    // A borrowed pointer: joined owns the entry. It stays valid when joined grows for a second
    // session, because only the unique_ptrs move.
    s->virtual_displays = joined.back().get();
    s->queue = link::SessionSendQueue::create(io.get_executor()).first;
    s->pipelines.push_back(worker("pipeline 0"));
    s->pipelines.push_back(worker("pipeline 1"));
    s->input_thread = worker("input");
    s->audio_subscribed = s->clipboard_linked = s->mic_passthrough = s->mic_user = true;
    hold_display_awake(*s);
    // The state holds the sole reference to this guard, so releasing it ends the guard unless a
    // test copies the pointer first.
    s->guard = std::make_shared<EndingGuard>(std::make_shared<EndingRecorder>(journal));
    s->guard->arm(id);
    // The first byte is 7 and the rest are zero; the journal prints only the first, hence
    // "gamepads 7 5" for session 5.
    s->controller_key = Key{7};
    return s;
  }
};

TEST_F(ReleaseTest, ADesktopStateReleasesInOrderAndLeavesTheGamepadsTheirWait) {
  auto s = full_desktop(5);
  s->gamepad_route.reset();  // the controller used a gamepad: the route moved
  // The hooks pin the order between journaled and silent steps: the display request must still
  // exist here, but both it and the awake hold must be gone at the gamepad step. Any other order
  // changes the text of a line.
  services->on_leave_mic = [&] { return displays.extension_request(5) ? " displays" : ""; };
  services->on_gamepads = [&] {
    return std::string(displays.extension_request(5) ? " displays" : "") +
           (testing::display_awake_holders() != 0 ? " awake" : "");
  };
  release_session_state(*s);
  const std::vector<std::string> expected{
      "stop pipeline 0", "stop pipeline 1", "stop input", "audio 5", "clipboard 5", "mic 5",
      "mic users 5 displays",  // the virtual display manager comes after the microphone
      "remote control 5 lost",  // the last reference of a guard still registered
      "gamepads 7 5",           // after the displays and the display-awake request
  };
  EXPECT_EQ(journal.get(), expected);
  EXPECT_TRUE(power.requests().empty());
  EXPECT_FALSE(s->queue);
}

TEST_F(ReleaseTest, ReleasingAgainOrDroppingAfterwardsDoesNothingMore) {
  auto s = full_desktop(5);
  release_session_state(*s);
  const auto once = journal.get();
  release_session_state(*s);
  s.reset();  // the drop releases too
  EXPECT_EQ(journal.get(), once);
  EXPECT_EQ(testing::display_awake_holders(), 0u);
}

TEST_F(ReleaseTest, PartsReleasedOneByOneAreSkipped) {
  DesktopHoldings s;
  s.session_id = 3;
  s.services = services;
  s.pipelines.push_back(worker("pipeline 0"));
  s.audio_subscribed = false;  // stopped explicitly before
  s.mic_passthrough = false;
  s.mic_user = true;
  release_session_state(s);
  // Parts left at their defaults (input thread, clipboard, displays, guard, controller key) must
  // be skipped as well, so only two lines appear.
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"stop pipeline 0", "mic users 3"}));
}

TEST_F(ReleaseTest, DroppingAStateHalfWayStopsItsPipelinesWithoutWaitingForThem) {
  std::promise<void> allowed_to_end;
  std::atomic<bool> ended{false};
  {
    DesktopHoldings s;
    s.session_id = 4;
    auto handle = worker("pipeline 0");
    // A raw pointer is enough for the thread, since workers keeps the object alive after the state
    // is gone.
    auto* w = workers.back().get();
    // The thread ends only after the release returned: a join would hang.
    handle.thread = std::thread([w, &ended, go = allowed_to_end.get_future()]() mutable {
      while (!w->stop) std::this_thread::yield();
      go.wait();
      ended = true;
    });
    s.pipelines.push_back(std::move(handle));
  }
  // Reached only if the destructor returned while the thread was still blocked on the future.
  EXPECT_TRUE(workers[0]->stop);
  // The loop below must see the thread finish before the test returns, because the detached thread
  // writes to the local variable ended.
  allowed_to_end.set_value();
  while (!ended) std::this_thread::yield();
}

TEST_F(ReleaseTest, ARouteStillInTheStateLeavesTheGamepadRegistryAlone) {
  auto s = full_desktop(6);
  // The controller key is set too, so this shows that a route not yet moved to the registry is
  // enough to suppress the gamepad step.
  s->gamepad_route = link::SessionSendQueue::create(io.get_executor()).first;
  release_session_state(*s);
  for (const auto& line : journal.get()) EXPECT_EQ(line.find("gamepads"), std::string::npos) << line;
}

TEST_F(ReleaseTest, AGuardTheTaskStillHoldsReportsNothingHere) {
  auto s = full_desktop(8);
  const auto task_reference = s->guard;
  release_session_state(*s);
  for (const auto& line : journal.get()) EXPECT_EQ(line.find("remote control"), std::string::npos) << line;
  // The second reference kept the guard alive, and a successful take shows that the release did
  // not use up its registration.
  EXPECT_TRUE(task_reference->take());
}

TEST_F(ReleaseTest, TheLastPrivacyRequesterLeavingHoldsPrivacyFor90Seconds) {
  auto a = full_desktop(1);
  auto b = full_desktop(2);
  // Only session 1 asks for privacy, so its release starts the hold although session 2 remains.
  displays.set_session_privacy(1, true);
  release_session_state(*a);
  clock.advance(89s);
  EXPECT_TRUE(displays.read_wishes(clock.now()).privacy);
  // This makes exactly 90 s since the release, and the hold is already over at that instant.
  clock.advance(1s);
  EXPECT_FALSE(displays.read_wishes(clock.now()).privacy);
  EXPECT_TRUE(displays.read_wishes(clock.now()).sessions);  // session 2 is still there
  release_session_state(*b);
  clock.advance(30s);
  EXPECT_FALSE(displays.read_wishes(clock.now()).sessions);
}

TEST_F(ReleaseTest, AStateWithoutTheDisplayAwakeRequestLeavesTheCountAlone) {
  keep_display_awake();  // another session's hold
  {
    DesktopHoldings without;
    ApplicationHoldings app_without;
  }
  EXPECT_EQ(testing::display_awake_holders(), 1u);
  {
    ApplicationHoldings app;
    hold_display_awake(app);
    // One hold from outside plus one from the state; dropping the state must return just its own,
    // taking the count from 2 to 1 and keeping the shared request alive.
    EXPECT_EQ(testing::display_awake_holders(), 2u);
  }
  EXPECT_EQ(testing::display_awake_holders(), 1u);
  EXPECT_FALSE(power.requests().empty());
}

TEST_F(ReleaseTest, MediaChannelsCloseWithTheirLastSender) {
  auto channel = std::make_shared<link::host::MediaPacketChannel>(io.get_executor(), 2);
  MediaSender pipelines_copy;
  {
    DesktopHoldings s;
    s.media.emplace_back(channel);
    // Copied rather than built from the channel again, because only copies share the record that
    // closes it. The state's sender goes at the end of the block, yet the channel stays open until
    // this copy is reset.
    pipelines_copy = s.media.back();
  }
  EXPECT_FALSE(channel->closed());
  pipelines_copy.reset();
  EXPECT_TRUE(channel->closed());
}

TEST_F(ReleaseTest, AnApplicationStateStopsItsStreamAndReportsItsGuard) {
  {
    ApplicationHoldings s;
    s.stream.push_back(worker("application input"));
    s.stream.push_back(worker("application pipeline"));
    hold_display_awake(s);
    s.guard = std::make_shared<EndingGuard>(std::make_shared<EndingRecorder>(journal));
    s.guard->arm(9);
  }
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"stop application input", "stop application pipeline",
                                                     "remote control 9 lost"}));
  EXPECT_TRUE(power.requests().empty());
}

TEST_F(ReleaseTest, ATerminalStateClearsAndClosesItsOwnRequestIgnoringFailures) {
  keep_display_awake();
  {
    TerminalHoldings s;
    auto request = std::make_shared<TerminalPowerRequest>();
    request->acquire();
    // Moved, so the state has the last reference and dropping it destroys the request even through
    // a void pointer.
    s.system_awake = std::move(request);
    // Set after acquire, so that the failure strikes the clear made during the drop.
    power.faults().fail("PowerClearRequest", 0x80070005);
  }
  EXPECT_EQ(power.faults().calls("PowerClearRequest(1)"), 0);  // the failed clear never got that far
  // The handle must be closed even though the clear failed, or the request would outlive its
  // session.
  EXPECT_EQ(power.faults().calls("CloseHandle"), 1);
  EXPECT_EQ(power.requests().size(), 1u);  // only the shared one
  EXPECT_EQ(testing::display_awake_holders(), 1u);
}

}  // namespace
}  // namespace corvane::host
