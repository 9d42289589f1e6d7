/*
 * Drives the manager against a simulated display driver and checks the sleep each pass returns,
 * the device, the desktop, the privacy report and the log. In the fixture the environment's
 * manager body is empty, so no passes run behind the test's back, and time moves only through
 * clock.advance(), which makes limits testable to the millisecond. A typical test sets up the
 * machine, registers a session, changes wishes or injects faults, and counts passes, since each
 * takes at most one step. The last test instead lets the state run the manager on a real thread
 * and waits for it to end.
 */
#include "src/host/virtual_display/manager.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/desktop_sim.h"
#include "platform/sim/display_world.h"
#include "src/host/capture/displays.h"
#include "src/host/virtual_display/test_support.h"

namespace corvane::host::virtual_display {
namespace {

using namespace std::chrono_literals;
namespace vdd = platform::vdd;
using PS = proto::PrivacyState;
using platform::sim::SimMonitor;
constexpr std::string_view kManagerLog = "corvane_lib::host::virtual_display::manager";
constexpr std::string_view kBlock = "corvane_lib::host::virtual_display::block";
constexpr auto kVt = platform::sim::SimVirtualDisplayDriver::kVirtualTarget;

// The manager's passes driven one by one on a manual clock, over the
// simulated driver mirrored into a display world.
class ManagerTest : public ::testing::Test {
 protected:
  VirtualDisplayState::Environment env() {
    VirtualDisplayState::Environment e;
    e.clock = &clock;
    e.privacy_mode = [] { return true; };
    e.start_thread = [](std::string, std::function<void()> body) { return std::thread(std::move(body)); };
    e.manager = [](VirtualDisplayState&) {};  // the test runs the passes
    return e;
  }
  // Monitors go in before the layout is restored, and start() comes last, so that the manager
  // reads its isolation record from a finished machine. No pass runs here.
  void machine(std::vector<SimMonitor> locals) {
    for (auto& l : locals) m.driver.add_local_monitor(l);
    m.driver.attach(world);
    m.driver.restore_saved_layout();
    manager.start();
  }
  std::optional<Clock::duration> pass() { return manager.pass(); }
  bool virtual_on_desktop() {
    for (auto& e : m.driver.desktop()) {
      if (e.is_virtual) return true;
    }
    return false;
  }
  std::vector<std::string> display_names() {
    std::vector<std::string> names;
    for (auto& d : capture::list_displays()) names.push_back(d.name);
    return names;
  }
  int installer_calls() { return m.driver.faults().calls("SetupDiCallClassInstaller(DIF_PROPERTYCHANGE)"); }
  PrivacyReport report() { return *state.privacy_watch().get(); }

  testing::VirtualDisplayMachine m;
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics graphics{world};
  // The order of these members matters: env() hands out the address of clock while state is being
  // built, and manager refers to state.
  ManualClock clock;
  VirtualDisplayState state{env()};
  VirtualDisplayManager manager{state};
};

TEST_F(ManagerTest, EachPassLooksFromTheInputDesktop) {
  platform::sim::SimDesktops desktops(clock);
  platform::desk::testing::ScopedDesktops scope(desktops);
  desktops.set_input_desktop(std::u16string(platform::desk::kWinlogonDesktop));
  machine({{.target_id = 1}});
  // A desktop assignment belongs to the thread that makes it, so the pass gets a thread of its own
  // and leaves the test's thread as it was.
  std::thread([&] { (void)pass(); }).join();
  EXPECT_EQ(desktops.switches(), std::vector<std::u16string>{std::u16string(platform::desk::kWinlogonDesktop)});
}

TEST_F(ManagerTest, AHeadlessHostGetsASubstituteWhileControllersAreThere) {
  machine({});
  EXPECT_EQ(pass(), Clock::duration(30s));  // idle
  state.register_session(1, true);
  log::Capture logs;
  // 500 ms means that the pass changed something. The target below is the built-in mode, as no
  // local display was ever seen.
  EXPECT_EQ(pass(), Clock::duration(500ms));
  EXPECT_TRUE(m.driver.device_enabled());
  EXPECT_TRUE(logs.contains(kManagerLog, log::Level::info,
                            "enabling the virtual display target=Mode { width: 1920, height: 1080, hz: 60 }"));
  std::ifstream settings(virtual_display_data_dir() / "vdd_settings.xml");
  EXPECT_TRUE(settings.good());
  EXPECT_EQ(display_names(), std::vector<std::string>{"DISPLAY7"});  // capture can open it
  EXPECT_EQ(pass(), Clock::duration(1s));  // settled
  EXPECT_TRUE(m.driver.device_enabled());

  state.unregister_session(1);
  // A session's wish outlasts its unregistering by 30 s: at 29 s the substitute stays, at 30 s the
  // pass disables it.
  clock.advance(29s);
  pass();
  EXPECT_TRUE(m.driver.device_enabled());
  clock.advance(1s);
  EXPECT_EQ(pass(), Clock::duration(500ms));
  EXPECT_FALSE(m.driver.device_enabled());
  EXPECT_TRUE(display_names().empty());
  EXPECT_EQ(pass(), Clock::duration(30s));
}

TEST_F(ManagerTest, TheSubstituteTakesTheLocalMode) {
  machine({{.target_id = 1, .width = 2560, .height = 1440, .hz = 144}});
  // Needed before the unplugging: without this pass the manager would not learn the local mode and
  // would build the substitute at 1920 × 1080.
  pass();  // sees the local mode
  m.driver.set_connected(1, false);
  // This also keeps the scan from being stale, which would hold the substitute back for 2 s.
  m.driver.restore_saved_layout();  // Windows takes the unplugged display off
  state.register_session(1, true);
  pass();
  ASSERT_TRUE(m.driver.device_enabled());
  std::ifstream settings(virtual_display_data_dir() / "vdd_settings.xml");
  std::string text((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<width>2560</width>\n            <height>1440</height>\n            "
                      "<refresh_rate>144</refresh_rate>"),
            std::string::npos);
  pass();  // settled: the mode is checked
  EXPECT_EQ(m.driver.desktop().at(0).width, 2560u);
}

TEST_F(ManagerTest, AMonitorPluggedIntoTheSubstituteEndsItAndHoldsOff) {
  machine({{.target_id = 1, .connected = false}});
  state.register_session(1, true);
  pass();
  ASSERT_TRUE(m.driver.device_enabled());
  pass();  // remembers that no local target exists
  // The next pass sees the new target at 0 s; 1 s is below the settle time and 2 s reaches it, so
  // the third pass disables the device.
  m.driver.set_connected(1, true);  // available, not yet on the desktop
  pass();
  clock.advance(1s);
  pass();
  EXPECT_TRUE(m.driver.device_enabled());
  clock.advance(1s);
  EXPECT_EQ(pass(), Clock::duration(500ms));
  EXPECT_FALSE(m.driver.device_enabled());
  // The monitor goes again: no substitute for 8 s.
  m.driver.set_connected(1, false);
  m.driver.restore_saved_layout();
  // Disabling at 2 s set the hold-off to 10 s. The loop covers 3 s to 9 s, and the pass after it
  // falls exactly on the limit, which no longer holds back.
  for (int i = 0; i < 7; ++i) {
    clock.advance(1s);
    pass();
    EXPECT_FALSE(m.driver.device_enabled()) << i;
  }
  clock.advance(1s);
  pass();
  EXPECT_TRUE(m.driver.device_enabled());
}

// Walks one full cycle: enable, isolate and settle, then, after the wish ends, disable and
// restore, each in its own pass.
TEST_F(ManagerTest, PrivacyIsolatesTheVirtualDisplayAndRestoresAfterwards) {
  machine({{.target_id = 1}});
  state.register_session(1, true);
  state.set_session_privacy(1, true);
  log::Capture logs;
  EXPECT_EQ(pass(), Clock::duration(500ms));  // enable
  EXPECT_TRUE(manager.input_block_running());
  EXPECT_TRUE(local_input_blocked());
  EXPECT_TRUE(m.driver.device_enabled());
  EXPECT_EQ(report().state, PS::Starting);
  EXPECT_EQ(pass(), Clock::duration(500ms));  // isolate
  EXPECT_TRUE(manager.isolated());
  EXPECT_TRUE(m.driver.registry_value(kRecordsKey, u"Isolated"));
  EXPECT_EQ(display_names(), std::vector<std::string>{"DISPLAY7"});
  // Already isolated, but this pass counted as a change, so the report waits for one that finds
  // the layout stable.
  EXPECT_EQ(report().state, PS::Starting);
  EXPECT_EQ(pass(), Clock::duration(1s));  // settled
  EXPECT_EQ(report().state, PS::On);
  EXPECT_TRUE(logs.contains(kManagerLog, log::Level::info, "privacy mode: only the virtual display stays on the desktop"));
  EXPECT_TRUE(logs.contains(kBlock, log::Level::info, "blocking the local keyboard and mouse"));

  state.set_session_privacy(1, false);
  pass();  // first the virtual display goes
  // Local input returns in the first pass after the wish ends, while the displays need two.
  EXPECT_FALSE(manager.input_block_running());
  EXPECT_FALSE(local_input_blocked());
  EXPECT_FALSE(m.driver.device_enabled());
  EXPECT_TRUE(m.driver.registry_value(kRecordsKey, u"Isolated"));
  pass();  // then the local displays come back
  EXPECT_FALSE(manager.isolated());
  EXPECT_FALSE(m.driver.registry_value(kRecordsKey, u"Isolated"));
  EXPECT_EQ(m.driver.set_calls().back().flags, vdd::kSdcApply | vdd::kSdcUseDatabaseCurrent);
  EXPECT_EQ(display_names(), std::vector<std::string>{"DISPLAY1"});
  EXPECT_EQ(report().state, PS::Off);
  EXPECT_TRUE(logs.contains(kBlock, log::Level::info, "the local keyboard and mouse work again"));
}

TEST_F(ManagerTest, PrivacyFailsWhenTheDisplayNeverShowsUp) {
  machine({{.target_id = 1}});
  // The device can be enabled but its display doesn't become available, which keeps the passes in
  // the waiting branch.
  m.driver.set_virtual_appears(false);
  state.register_session(1, true);
  state.set_session_privacy(1, true);
  log::Capture logs;
  pass();  // enabled
  // The limit must be exceeded, not just reached: exactly 15 s still counts as starting, one
  // millisecond more fails.
  clock.advance(15s);
  pass();
  EXPECT_EQ(report().state, PS::Starting);
  clock.advance(1ms);
  pass();
  EXPECT_EQ(report(), (PrivacyReport{PS::Failed, "the virtual display didn't show up"}));
  EXPECT_TRUE(logs.contains(kManagerLog, log::Level::info, "displays: corvane device node:"));
  EXPECT_TRUE(logs.contains(kManagerLog, log::Level::warn, "privacy mode failed: the virtual display didn't show up"));
  // Recording the failure dropped the privacy wish, so this pass releases the local input.
  pass();
  EXPECT_FALSE(manager.input_block_running());
}

TEST_F(ManagerTest, WindowsPuttingTheLocalDisplaysBackFailsPrivacyOnTheFifthTime) {
  machine({{.target_id = 1}});
  // Each isolation succeeds, yet the next scan finds the local display active again, so the pass
  // applies the layout once more. Four rounds are tolerated.
  m.driver.set_restores_local(true);
  state.register_session(1, true);
  state.set_session_privacy(1, true);
  pass();  // enabled
  for (int i = 0; i < 4; ++i) {
    pass();
    EXPECT_EQ(report().state, PS::Starting) << i;
  }
  pass();
  EXPECT_EQ(report(), (PrivacyReport{PS::Failed, "Windows keeps putting the local displays back"}));
}

TEST_F(ManagerTest, PrivacyFailsAfterFourFailedApplications) {
  machine({{.target_id = 1}});
  state.register_session(1, true);
  state.set_session_privacy(1, true);
  pass();  // enabled
  // With -1 the fault persists over the following calls. 0x8007001F is Win32 error 31 wrapped as
  // an HRESULT, hence the 31 in the message.
  m.driver.faults().fail("SetDisplayConfig", 0x8007001F, -1);
  // Failed applications give up one round earlier than successful ones: three are tolerated, the
  // fourth is reported.
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(report().state, PS::Starting);
  pass();
  EXPECT_EQ(report(), (PrivacyReport{PS::Failed, "SetDisplayConfig failed (31, then 31)"}));
}

TEST_F(ManagerTest, ACrashInPrivacyModeIsRepairedByTheNextRun) {
  // Builds the machine as an earlier process would have left it. machine() won't do here, because
  // start() must run after the record exists.
  m.driver.add_local_monitor({.target_id = 1});
  m.driver.attach(world);
  m.driver.restore_saved_layout();
  ASSERT_TRUE(set_virtual_display_enabled(true));
  ASSERT_TRUE(apply_privacy_topology());
  record_privacy_isolated(true);  // then the process died
  manager.start();
  EXPECT_TRUE(manager.isolated());
  // A session alone would ask for a substitute, but the leftover isolation comes first and turns
  // the device off.
  state.register_session(1, true);
  pass();
  EXPECT_FALSE(m.driver.device_enabled());
  pass();
  EXPECT_FALSE(manager.isolated());
  EXPECT_FALSE(m.driver.registry_value(kRecordsKey, u"Isolated"));
  EXPECT_EQ(display_names(), std::vector<std::string>{"DISPLAY1"});
}

TEST_F(ManagerTest, AFailedDisableIsRetriedAfterTwoSeconds) {
  machine({});
  state.register_session(1, true);
  pass();
  state.unregister_session(1);
  clock.advance(30s);
  // This fault hits a single call. Disabling fails at 30 s, the pass at 31 s makes no installer
  // call, and the one at 32 s reaches the retry time and succeeds.
  m.driver.faults().fail("SetupDiCallClassInstaller(DIF_PROPERTYCHANGE)", 0x80070005);
  log::Capture logs;
  pass();
  EXPECT_TRUE(m.driver.device_enabled());
  EXPECT_TRUE(logs.contains(kManagerLog, log::Level::warn, "disabling the virtual display: "));
  EXPECT_TRUE(logs.contains(kManagerLog, log::Level::warn, ", trying again in a moment"));
  const int calls = installer_calls();
  clock.advance(1s);
  pass();
  EXPECT_EQ(installer_calls(), calls);
  clock.advance(1s);
  pass();
  EXPECT_FALSE(m.driver.device_enabled());
}

TEST_F(ManagerTest, ReadingFailuresBackOffAndAreLoggedEveryTenth) {
  machine({});
  m.driver.faults().fail("QueryDisplayConfig", 0x8007001F, -1);
  log::Capture logs;
  for (int i = 1; i <= 20; ++i) {
    // Failures 1 to 9 are retried after 500 ms, from the tenth on after 5 s; the warnings counted
    // below come from failures 1, 10 and 20.
    EXPECT_EQ(pass(), i < 10 ? Clock::duration(500ms) : Clock::duration(5s)) << i;
  }
  EXPECT_EQ(logs.count(kManagerLog, log::Level::warn, "can't look at the displays: QueryDisplayConfig"), 3u);
  // The device disappears: the manager ends.
  m.driver.set_device_present(false);
  EXPECT_EQ(pass(), std::nullopt);
}

TEST_F(ManagerTest, AnExtensionIsPlacedBesideTheLocalDisplays) {
  machine({{.target_id = 1, .width = 2560, .height = 1440}});
  state.register_session(1, true);
  state.set_session_extension(1, true);
  pass();
  EXPECT_TRUE(m.driver.device_enabled());
  // The driver came up at 1280 × 720: the settled pass sets the extension's mode.
  ASSERT_TRUE(set_virtual_mode({1280, 720, 60}));
  pass();
  auto desktop = m.driver.desktop();
  ASSERT_EQ(desktop.size(), 2u);
  EXPECT_EQ(desktop[1].target_id, kVt);
  // The local display is 2560 wide, so the virtual one begins right at its edge.
  EXPECT_EQ(desktop[1].x, 2560);
  EXPECT_EQ(desktop[1].width, 1920u);
  auto [displays, name] = state.locate_virtual_display_in_list();
  EXPECT_EQ(name, "DISPLAY7");
  EXPECT_EQ(state.track_extension_request(1, true), proto::ExtensionState::On);

  state.set_session_extension(1, false);
  // The session is still there, so disabling depends on the settle time, counted from the first
  // pass, which saw the local display active at 0 s.
  clock.advance(2s);
  pass();
  EXPECT_FALSE(m.driver.device_enabled());
}

TEST_F(ManagerTest, AFailedEnableFailsTheExtensionRequests) {
  machine({{.target_id = 1}});
  state.register_session(1, true);
  state.set_session_extension(1, true);
  m.driver.faults().fail("SetupDiCallClassInstaller(DIF_PROPERTYCHANGE)", 0x80070005);
  pass();
  EXPECT_EQ(state.track_extension_request(1, false), proto::ExtensionState::Failed);
  // A failed request no longer counts as a wish, so later passes don't keep trying to enable the
  // device.
  EXPECT_FALSE(state.read_wishes(clock.now()).extension);
}

TEST_F(ManagerTest, AnUnpluggedDisplayStillOnTheDesktopLeavesOnlyTheVirtualOne) {
  machine({{.target_id = 1}});
  state.register_session(1, true);
  m.driver.set_connected(1, false);  // still on the desktop
  log::Capture logs;
  pass();  // stale: wait
  EXPECT_FALSE(m.driver.device_enabled());
  // At exactly 2 s the grace period is over and the substitute comes on; a further pass then takes
  // the unplugged display off the desktop.
  clock.advance(2s);
  pass();  // enable the substitute
  ASSERT_TRUE(m.driver.device_enabled());
  pass();
  EXPECT_TRUE(logs.contains(kManagerLog, log::Level::info, "the local display was unplugged but is still on the desktop"));
  EXPECT_EQ(display_names(), std::vector<std::string>{"DISPLAY7"});
  EXPECT_FALSE(manager.isolated());
}

// The manager on its own thread and the real clock: the exit wait has it
// disable the virtual display and end.
TEST(VirtualDisplayManagerThread, ProcessExitRestoresAndStops) {
  testing::VirtualDisplayMachine m;
  auto env = VirtualDisplayState::default_environment();
  env.privacy_mode = [] { return true; };
  VirtualDisplayState state(env);
  log::Capture logs;
  state.register_session(1, true);
  // The deadline only bounds the wait in case the device doesn't come on; the assertion after the
  // loop then fails the test.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!m.driver.device_enabled() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(m.driver.device_enabled());
  state.wait_virtual_display_restored();
  EXPECT_FALSE(state.running());
  EXPECT_FALSE(m.driver.device_enabled());
  // The line is sure to be there by now, because finish() logs it before it reports the stop to
  // the state.
  EXPECT_TRUE(logs.contains(kManagerLog, log::Level::info, "virtual display manager stopped"));
}

}  // namespace
}  // namespace corvane::host::virtual_display
