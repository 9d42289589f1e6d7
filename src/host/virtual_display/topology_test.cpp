/*
 * Runs the topology functions against a simulated display driver. The planning tests feed in
 * hand-made paths and modes, which allows layouts such as missing modes or shared sources. The
 * others add monitors, restore the saved layout and enable the virtual display, then compare the
 * driver's desktop and its recorded calls with what was asked for. Failures are injected under the
 * name of the Windows function that should fail.
 */
#include "src/host/virtual_display/topology.h"

#include <gtest/gtest.h>

#include "platform/sim/display_world.h"
#include "src/host/capture/displays.h"
#include "src/host/virtual_display/test_support.h"

namespace corvane::host::virtual_display {
namespace {

namespace vdd = platform::vdd;
namespace gfx = platform::gfx;
using platform::sim::SimDesktopEntry;
using platform::sim::SimVirtualDisplayDriver;
using testing::VirtualDisplayMachine;

constexpr auto kLocal = SimVirtualDisplayDriver::kLocalAdapter;
constexpr auto kVirtual = SimVirtualDisplayDriver::kVirtualAdapter;
constexpr std::uint32_t kVirtualTarget = SimVirtualDisplayDriver::kVirtualTarget;
constexpr std::uint32_t kNone = vdd::kModeIdxInvalid;

// Source and target are on the same adapter, and paths have no modes unless indexes are given. The
// rate of 60000 / 1001 isn't a whole number, so the primary mode test can see the rounding.
vdd::PathInfo path(gfx::Luid adapter, std::uint32_t source, std::uint32_t target, bool active, bool available,
                   std::uint32_t source_mode = kNone, std::uint32_t target_mode = kNone) {
  vdd::PathInfo p;
  p.source = {adapter, source, source_mode, 0};
  p.target.adapter = adapter;
  p.target.id = target;
  p.target.mode_index = target_mode;
  p.target.available = available;
  p.target.refresh_rate = {60000, 1001};
  p.flags = active ? vdd::kPathActive : 0;
  return p;
}
// Only source modes carry a position; the planners move these and copy target modes unchanged.
vdd::ModeInfo source(gfx::Luid adapter, std::uint32_t id, std::uint32_t w, std::uint32_t h, std::int32_t x,
                     std::int32_t y) {
  vdd::ModeInfo m;
  m.type = vdd::ModeType::Source;
  m.id = id;
  m.adapter = adapter;
  m.source = {w, h, vdd::kPixelFormat32bpp, x, y};
  return m;
}
// Its rate differs from the one in path(), but primary_local_mode reads the path's rate.
vdd::ModeInfo target(gfx::Luid adapter, std::uint32_t id, std::uint32_t w, std::uint32_t h) {
  vdd::ModeInfo m;
  m.type = vdd::ModeType::Target;
  m.id = id;
  m.adapter = adapter;
  m.target = {w, h, {60000, 1000}};
  return m;
}

// Holds a machine with the simulated driver, plus the configuration and lookup that the builders
// take.
class TopologyTest : public ::testing::Test {
 protected:
  // Installs the layout in the driver and reads it back through query_display_config, so the
  // system functions and the test work on the same data. EXPECT doesn't stop the test, hence the
  // empty configuration after a failure.
  Configuration fixed(std::vector<vdd::PathInfo> paths, std::vector<vdd::ModeInfo> modes) {
    m.driver.set_fixed_config(std::move(paths), std::move(modes));
    auto config = query_display_config(vdd::kQdcAllPaths);
    EXPECT_TRUE(config);
    return config ? *config : Configuration{};
  }
  // Two local displays: 1920 × 1080 at (0, 0), primary; 2560 × 1440 at
  // (1920, −200); the virtual display available but off.
  void two_locals_and_a_free_virtual(std::int32_t x1 = 0, std::int32_t y1 = 0, std::int32_t x2 = 1920,
                                     std::int32_t y2 = -200) {
    // The last two numbers of a local path index the mode list: modes 0 and 1 belong to the first
    // display, 2 and 3 to the second. The virtual path has none.
    config = fixed({path(kLocal, 0, 1, true, true, 0, 1), path(kLocal, 1, 2, true, true, 2, 3),
                    path(kVirtual, 0, kVirtualTarget, false, true)},
                   {source(kLocal, 0, 1920, 1080, x1, y1), target(kLocal, 1, 1920, 1080),
                    source(kLocal, 1, 2560, 1440, x2, y2), target(kLocal, 2, 2560, 1440)});
  }

  // Must be declared before lookup: members are initialised in order, and locate_virtual_display
  // needs the simulated system that m installs.
  VirtualDisplayMachine m;
  Configuration config;
  // Keeps its cached answers for the whole test. A test that changes devices or wants a new answer
  // must locate again.
  VirtualDisplayLookup lookup = locate_virtual_display();
};

TEST_F(TopologyTest, ExtendPlacesTheVirtualDisplayRightOfTheRightmost) {
  two_locals_and_a_free_virtual();
  auto plan = build_extend_plan(config, lookup, {1920, 1080, 60});
  ASSERT_TRUE(plan && *plan) << (plan ? "" : plan.error().chain());
  const DisplayPlan& p = **plan;
  EXPECT_EQ(p.flags, vdd::kSdcApply | vdd::kSdcUseSuppliedDisplayConfig);
  ASSERT_EQ(p.paths.size(), 3u);
  // Four local modes and the virtual display's source mode; it gets no target mode.
  ASSERT_EQ(p.modes.size(), 5u);
  const auto& v = p.paths[2];
  EXPECT_TRUE(v.active());
  EXPECT_EQ(v.target.id, kVirtualTarget);
  EXPECT_EQ(v.target.mode_index, kNone);
  EXPECT_EQ(v.target.refresh_rate, (vdd::Rational{0, 0}));
  EXPECT_EQ(v.target.scaling, vdd::kScalingPreferred);
  const auto& vm = p.modes[v.source.mode_index].source;
  // The second display ends at 1920 + 2560 = 4480 and starts at y -200. The virtual display takes
  // its top edge, not that of the primary.
  EXPECT_EQ(vm.x, 4480);
  EXPECT_EQ(vm.y, -200);
  EXPECT_EQ(vm.width, 1920u);
  EXPECT_EQ(vm.height, 1080u);
  // The local modes stay where they were.
  EXPECT_EQ(p.modes[p.paths[1].source.mode_index].source.x, 1920);
  // The indexes are renumbered in the plan, so this checks that a target index still leads to a
  // target mode.
  EXPECT_EQ(p.modes[p.paths[1].target.mode_index].type, vdd::ModeType::Target);
}

// No local display is at (0, 0), so everything shifts left by the first one's x of 1920. The right
// edge is 3840 + 2560 = 6400, which puts the virtual display at 4480.
TEST_F(TopologyTest, ExtendMovesTheLocalsToTheOriginWhenNoneIsThere) {
  two_locals_and_a_free_virtual(1920, 0, 3840, 0);  // the primary was the virtual display
  auto plan = build_extend_plan(config, lookup, {1920, 1080, 60});
  ASSERT_TRUE(plan && *plan);
  const DisplayPlan& p = **plan;
  EXPECT_EQ(p.modes[p.paths[0].source.mode_index].source.x, 0);
  EXPECT_EQ(p.modes[p.paths[1].source.mode_index].source.x, 1920);
  EXPECT_EQ(p.modes[p.paths[2].source.mode_index].source.x, 4480);
}

TEST_F(TopologyTest, SharedModesAreCopiedOnce) {
  // Two paths that name the same target mode (Windows does this for clones
  // on one adapter; here two sources share it).
  config = fixed({path(kLocal, 0, 1, true, true, 0, 1), path(kLocal, 1, 2, true, true, 2, 1),
                  path(kVirtual, 0, kVirtualTarget, false, true)},
                 {source(kLocal, 0, 1920, 1080, 0, 0), target(kLocal, 1, 1920, 1080),
                  source(kLocal, 1, 1920, 1080, 1920, 0)});
  auto plan = build_extend_plan(config, lookup, {1920, 1080, 60});
  ASSERT_TRUE(plan && *plan);
  // Three modes from the configuration and one for the virtual display. Copying the shared mode
  // per path would make five.
  EXPECT_EQ((*plan)->modes.size(), 4u);
  EXPECT_EQ((*plan)->paths[0].target.mode_index, (*plan)->paths[1].target.mode_index);
}

// Each case reaches a different check or reaches it another way. A free virtual source is looked
// for first, then local displays, then their source modes; a bad target index shows up only while
// modes are being copied.
TEST_F(TopologyTest, ExtendRefusesLayoutsItCantBuildOn) {
  struct Case {
    const char* name;
    std::vector<vdd::PathInfo> paths;
    std::vector<vdd::ModeInfo> modes;
    std::string error;
  } cases[] = {
      {"the virtual display's only path clones a local source",
       {path(kLocal, 0, 1, true, true, 0, 1), path(kVirtual, 0, kVirtualTarget, false, true)},
       {source(kVirtual, 0, 1920, 1080, 0, 0), target(kLocal, 1, 1920, 1080)},
       "no free source for the virtual display"},
      {"no active local display", {path(kLocal, 0, 1, false, true), path(kVirtual, 0, kVirtualTarget, false, true)}, {},
       "no local display to extend"},
      {"no virtual target", {path(kLocal, 0, 1, true, true, 0, 1)}, {source(kLocal, 0, 1920, 1080, 0, 0)},
       "no free source for the virtual display"},
      {"a local path without a source mode",
       {path(kLocal, 0, 1, true, true, 0, 1), path(kLocal, 1, 2, true, true), path(kVirtual, 0, kVirtualTarget, false, true)},
       {source(kLocal, 0, 1920, 1080, 0, 0), target(kLocal, 1, 1920, 1080)},
       "missing local display mode"},
      {"a target mode beyond the array",
       {path(kLocal, 0, 1, true, true, 0, 7), path(kVirtual, 0, kVirtualTarget, false, true)},
       {source(kLocal, 0, 1920, 1080, 0, 0)},
       "missing display mode"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clone: the virtual path uses the local path's source.
    if (std::string_view(c.name).starts_with("the virtual")) {
      // Only the source half is replaced. The target stays on the virtual adapter, so the path
      // still counts as virtual but has no source of its own.
      c.paths[1].source = c.paths[0].source;
    }
    config = fixed(c.paths, c.modes);
    // A new lookup per case, so that no cached answer carries over from the case before.
    lookup = locate_virtual_display();
    auto plan = build_extend_plan(config, lookup, {1920, 1080, 60});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.error);
  }
}

// The local display is at (0, 0) and the virtual one at (1920, 0) with its own source, so there is
// nothing to plan.
TEST_F(TopologyTest, ExtendDoesNothingWhenInPlace) {
  config = fixed({path(kLocal, 0, 1, true, true, 0, 1), path(kVirtual, 0, kVirtualTarget, true, true, 2, kNone)},
                 {source(kLocal, 0, 1920, 1080, 0, 0), target(kLocal, 1, 1920, 1080),
                  source(kVirtual, 0, 1920, 1080, 1920, 0)});
  EXPECT_TRUE(extended_in_place(config, lookup));
  auto plan = build_extend_plan(config, lookup, {1920, 1080, 60});
  ASSERT_TRUE(plan);
  // Success with an empty optional: the plan isn't needed, which differs from an error.
  EXPECT_FALSE(*plan);
  // Not in place: the virtual display at the origin, or on a local's position.
  for (auto [x, y] : {std::pair{0, 0}}) {
    config.modes[2].source.x = x;
    config.modes[2].source.y = y;
    EXPECT_FALSE(extended_in_place(config, lookup));
  }
  // Back at (1920, 0), the position is fine again, so the next check fails only because of the
  // unavailable local.
  config.modes[2].source.x = 1920;
  config.paths[0].target.available = false;  // no available local primary
  EXPECT_FALSE(extended_in_place(config, lookup));
}

// Of the five paths, the local one is dropped and the active virtual one stays. Source 0 to
// kVirtualTarget joins. Source 1 to the same target is refused, as both ends are taken by then,
// and the last path isn't available.
TEST_F(TopologyTest, PrivacyKeepsOnlyVirtualPathsLaidOutFromTheOrigin) {
  config = fixed({path(kLocal, 0, 1, true, true, 0, 1), path(kVirtual, 1, kVirtualTarget + 1, true, true, 2, 3),
                  path(kVirtual, 0, kVirtualTarget, false, true), path(kVirtual, 1, kVirtualTarget, false, true),
                  path(kVirtual, 2, kVirtualTarget + 2, false, false)},
                 {source(kLocal, 0, 1920, 1080, 0, 0), target(kLocal, 1, 1920, 1080),
                  source(kVirtual, 1, 1280, 720, 1920, 0), target(kVirtual, kVirtualTarget + 1, 1280, 720)});
  auto plan = build_privacy_plan(config, lookup);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->flags, vdd::kSdcAllowChanges | vdd::kSdcApply | vdd::kSdcUseSuppliedDisplayConfig);
  ASSERT_EQ(plan->paths.size(), 2u);
  EXPECT_EQ(plan->paths[0].target.id, kVirtualTarget + 1);
  // The active virtual display was at x 1920. With the local one gone it must move to the origin,
  // or there would be no primary.
  EXPECT_EQ(plan->modes[plan->paths[0].source.mode_index].source.x, 0);
  EXPECT_EQ(plan->modes[plan->paths[0].source.mode_index].source.y, 0);
  // The inactive one with a free source and target joins without modes.
  EXPECT_EQ(plan->paths[1].target.id, kVirtualTarget);
  EXPECT_EQ(plan->paths[1].source.id, 0u);
  EXPECT_TRUE(plan->paths[1].active());
  EXPECT_EQ(plan->paths[1].source.mode_index, kNone);

  // With no virtual path at all, the builder must fail rather than return a plan that leaves no
  // display.
  config = fixed({path(kLocal, 0, 1, true, true, 0, 1)}, {source(kLocal, 0, 1920, 1080, 0, 0)});
  auto none = build_privacy_plan(config, lookup);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the virtual display isn't connected");
}

// One monitor per way through target_kind: a normal path, an empty one, one without the "\\?\"
// prefix, and one whose device node doesn't exist. Enabling the virtual display adds the fifth,
// whose node is the virtual device's child.
TEST_F(TopologyTest, TargetKindsFollowTheMonitorsDeviceNode) {
  m.driver.add_local_monitor({.target_id = 1});
  m.driver.add_local_monitor({.target_id = 2, .x = 1920, .monitor_path = u""});
  m.driver.add_local_monitor({.target_id = 3, .x = 3840, .monitor_path = u"DISPLAY#ABC#1&2#{e6f07b5f}"});
  m.driver.add_local_monitor({.target_id = 4, .x = 5760, .monitor_path = u"\\\\?\\DISPLAY#GONE#1&2#{e6f07b5f}"});
  m.driver.restore_saved_layout();
  ASSERT_TRUE(set_virtual_display_enabled(true));
  auto config = query_display_config(vdd::kQdcOnlyActivePaths);
  ASSERT_TRUE(config);
  std::map<std::uint32_t, TargetKind> kinds;
  std::map<std::uint32_t, bool> virtuals;
  // Located after enabling, so that it describes the devices as they are now.
  lookup = locate_virtual_display();
  for (auto& p : config->paths) {
    kinds[p.target.id] = target_kind(p, lookup);
    virtuals[p.target.id] = is_virtual(p, lookup);
  }
  EXPECT_EQ(kinds[1], TargetKind::Other);
  EXPECT_EQ(kinds[2], TargetKind::Missing);
  EXPECT_EQ(kinds[3], TargetKind::Unknown);
  EXPECT_EQ(kinds[4], TargetKind::Missing);
  EXPECT_EQ(kinds[kVirtualTarget], TargetKind::Corvane);
  EXPECT_TRUE(virtuals[kVirtualTarget]);
  EXPECT_FALSE(virtuals[1]);
  // Answers are kept per lookup: a failing query later changes nothing.
  m.driver.faults().fail("DisplayConfigGetDeviceInfo(GET_TARGET_NAME)", 0x80004005, -1);
  EXPECT_EQ(target_kind(config->paths[0], lookup), kinds[config->paths[0].target.id]);
  // A new lookup has nothing cached, so it must ask again, and the failing name query gives
  // Unknown.
  VirtualDisplayLookup fresh = locate_virtual_display();
  EXPECT_EQ(target_kind(config->paths[0], fresh), TargetKind::Unknown);
}

TEST_F(TopologyTest, ScanSeesLocalVirtualAndStalePaths) {
  // Target 2 is added before target 1, so the expected order {1, 2} also shows that the list is
  // sorted.
  m.driver.add_local_monitor({.target_id = 2, .x = 1920});
  m.driver.add_local_monitor({.target_id = 1});
  m.driver.restore_saved_layout();
  auto scan = scan_topology();
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->device_enabled);
  EXPECT_TRUE(scan->local_active);
  // The virtual device is there but disabled, so none of its targets is available yet.
  EXPECT_FALSE(scan->virtual_available);
  EXPECT_FALSE(scan->stale);
  const auto luid = luid_value(kLocal);
  EXPECT_EQ(scan->local_targets, (std::vector<LocalTarget>{{luid, 1}, {luid, 2}}));

  ASSERT_TRUE(set_virtual_display_enabled(true));  // Windows extends onto it
  scan = scan_topology();
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->device_enabled);
  EXPECT_TRUE(scan->virtual_available);
  EXPECT_TRUE(scan->virtual_active);
  EXPECT_TRUE(scan->extended);

  m.driver.set_connected(2, false);  // unplugged, still on the desktop
  scan = scan_topology();
  ASSERT_TRUE(scan);
  // The path to target 2 is still active while its target is unavailable. That makes the scan
  // stale and takes the target off the list of locals.
  EXPECT_TRUE(scan->stale);
  EXPECT_EQ(scan->local_targets, (std::vector<LocalTarget>{{luid, 1}}));

  // The device state is read before the paths, so its error ends the scan although the local
  // display could still be read.
  m.driver.set_device_present(false);
  scan = scan_topology();
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), "the virtual display device is gone");
}

// The primary is second in the list. The first local path is at x 2560 and must be passed over, so
// taking the first active display would fail here.
TEST_F(TopologyTest, PrimaryModeRoundsTheRefreshRate) {
  config = fixed({path(kLocal, 1, 2, true, true, 2, kNone), path(kLocal, 0, 1, true, true, 0, 1)},
                 {source(kLocal, 0, 2560, 1440, 0, 0), target(kLocal, 1, 2560, 1440),
                  source(kLocal, 1, 1920, 1080, 2560, 0)});
  EXPECT_EQ(primary_local_mode(), (Mode{2560, 1440, 60}));  // 60000 / 1001
  auto paths = config.paths;
  // A zero denominator can't be divided by, so the rate falls back to 60 and the 144 is ignored.
  paths[1].target.refresh_rate = {144, 0};
  m.driver.set_fixed_config(paths, config.modes);
  EXPECT_EQ(primary_local_mode(), (Mode{2560, 1440, 60}));
  // 143856 / 1000 is 143.856 and rounds up to 144; cutting it off would give 143.
  paths[1].target.refresh_rate = {143856, 1000};
  m.driver.set_fixed_config(paths, config.modes);
  EXPECT_EQ(primary_local_mode(), (Mode{2560, 1440, 144}));
  m.driver.faults().fail("QueryDisplayConfig", 0x8007001F);
  EXPECT_EQ(primary_local_mode(), std::nullopt);
}

TEST_F(TopologyTest, AppliedPlansChangeTheDesktop) {
  m.driver.add_local_monitor({.target_id = 1, .width = 2560, .height = 1440});
  m.driver.restore_saved_layout();
  ASSERT_TRUE(set_virtual_display_enabled(true));
  ASSERT_TRUE(apply_privacy_topology());
  EXPECT_EQ(m.driver.desktop(), (std::vector<SimDesktopEntry>{{kVirtualTarget, true, 0, 0, 0, 1920, 1080, 60}}));
  // Privacy switched the local display off, and the extend plan builds only on active locals, so
  // it refuses instead of bringing one back.
  auto r = apply_extend_plan({1920, 1080, 60});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no local display to extend");
  // Still the one call from the privacy step: a plan that can't be built never reaches the driver.
  EXPECT_EQ(m.driver.set_calls().size(), 1u);

  ASSERT_TRUE(restore_saved_topology());  // the saved layout extends onto the virtual display too
  auto active = query_display_config(vdd::kQdcOnlyActivePaths);
  ASSERT_TRUE(active);
  // Leaves just the local path active, so that the extend plan has to switch the virtual display
  // on itself.
  ASSERT_EQ(m.driver.set(std::vector{active->paths[0]}, active->modes,
                         vdd::kSdcApply | vdd::kSdcUseSuppliedDisplayConfig),
            0);
  ASSERT_EQ(m.driver.desktop().size(), 1u);
  ASSERT_TRUE(apply_extend_plan({1920, 1080, 60}));
  auto desktop = m.driver.desktop();
  ASSERT_EQ(desktop.size(), 2u);
  // The local display is 2560 wide and starts at 0, so the virtual one begins at 2560.
  EXPECT_EQ(desktop[1].x, 2560);
  EXPECT_TRUE(extended_in_place(*query_display_config(vdd::kQdcAllPaths), lookup));
}

TEST_F(TopologyTest, PrivacyFallsBackToASuppliedTopology) {
  m.driver.add_local_monitor({.target_id = 1});
  m.driver.restore_saved_layout();
  ASSERT_TRUE(set_virtual_display_enabled(true));
  // Fails the next call only, so the first attempt is refused and the second goes through.
  m.driver.faults().fail("SetDisplayConfig", 0x80070057);
  ASSERT_TRUE(apply_privacy_topology());
  auto calls = m.driver.set_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The low 16 bits of the injected HRESULT are the Win32 code: 0x57 is 87. Below, 0x1F gives 31
  // and 0x05 gives 5.
  EXPECT_EQ(calls[0].result, 87);
  EXPECT_EQ(calls[1].flags, vdd::kSdcAllowPathOrderChanges | vdd::kSdcApply | vdd::kSdcTopologySupplied);
  EXPECT_TRUE(calls[1].modes.empty());
  // A supplied topology goes without modes, so no index from the first attempt may be left in the
  // paths.
  for (auto& p : calls[1].paths) EXPECT_EQ(p.source.mode_index, kNone);
  EXPECT_EQ(m.driver.desktop().size(), 1u);

  // Two failures, one for each attempt, so the message must carry both codes.
  m.driver.faults().fail("SetDisplayConfig", 0x8007001F, 2);
  auto r = apply_privacy_topology();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SetDisplayConfig failed (31, then 31)");
  m.driver.faults().fail("SetDisplayConfig", 0x80070005);
  r = restore_saved_topology();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SetDisplayConfig(SDC_USE_DATABASE_CURRENT) failed (5)");
}

// No local monitor is added, so desktop()[0] is the virtual display throughout.
TEST_F(TopologyTest, VirtualModeChangesOnlyASizeThatDiffers) {
  ASSERT_TRUE(set_virtual_display_enabled(true));
  ASSERT_TRUE(set_virtual_mode({1920, 1080, 144}));  // same size: nothing
  EXPECT_TRUE(m.driver.mode_changes().empty());
  ASSERT_TRUE(set_virtual_mode({2560, 1440, 144}));
  ASSERT_EQ(m.driver.mode_changes().size(), 1u);
  EXPECT_EQ(m.driver.mode_changes()[0].first, u"\\\\.\\DISPLAY7");
  // The rate is sent along once the size differs, although it was no reason for a change above.
  EXPECT_EQ(m.driver.mode_changes()[0].second.frequency, 144u);
  EXPECT_EQ(m.driver.desktop()[0].width, 2560u);

  m.driver.set_refuses_frequency(true);
  ASSERT_TRUE(set_virtual_mode({1280, 720, 30}));
  auto changes = m.driver.mode_changes();
  // One change from before, one refused with its rate, and one repeated with the size alone.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2].second.fields, vdd::kDmPelsWidth | vdd::kDmPelsHeight);
  EXPECT_EQ(m.driver.desktop()[0].width, 1280u);

  // Both the full request and the one without a rate have to fail before an error is returned.
  m.driver.faults().fail("ChangeDisplaySettingsExW", 0x80004005, 2);
  auto r = set_virtual_mode({1920, 1080, 60});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't set the virtual display to 1920x1080 (-1)");
}

TEST_F(TopologyTest, DescriptionListsEveryTargetInUse) {
  m.driver.add_local_monitor({.target_id = 1});
  // A disconnected monitor is neither available nor active and must not get a line.
  m.driver.add_local_monitor({.target_id = 2, .x = 1920, .connected = false});
  m.driver.restore_saved_layout();
  ASSERT_TRUE(set_virtual_display_enabled(true));
  const std::string text = describe_display_topology();
  EXPECT_TRUE(text.starts_with("corvane device node: VirtualDisplayLookup { present: true, device_node: 119 }"))
      << text;
  // 4352 and 8704 are the luid_value of the local and the virtual adapter; the number after the
  // slash is the target id.
  EXPECT_NE(text.find("\n4352/1 local: available true, active true, adapter \\\\?\\PCI#"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("\n8704/{} virtual: available true, active true", kVirtualTarget)), std::string::npos) << text;
  EXPECT_NE(text.find("(Corvane)"), std::string::npos);
  EXPECT_EQ(text.find("/2 local"), std::string::npos);  // neither available nor active
  m.driver.faults().fail("QueryDisplayConfig", 0x8007001F);
  // When the query fails, the text is the error alone, without the device node line that was
  // already built.
  EXPECT_EQ(describe_display_topology().find("corvane device node"), std::string::npos);
}

// Enabling the virtual display makes an output appear that capture lists.
TEST_F(TopologyTest, TheVirtualDisplayBecomesACapturableOutput) {
  platform::sim::SimDisplayWorld world;
  gfx::testing::ScopedGraphics graphics(world);
  m.driver.add_local_monitor({.target_id = 1});
  // Attached before the layout is restored, so that the outputs capture lists follow the driver's
  // desktop from the start.
  m.driver.attach(world);
  m.driver.restore_saved_layout();
  EXPECT_EQ(capture::list_displays().size(), 1u);
  ASSERT_TRUE(set_virtual_display_enabled(true));
  auto displays = capture::list_displays();
  ASSERT_EQ(displays.size(), 2u);
  // Capture's name has no "\\.\" prefix, while virtual_source_name returns the full GDI name.
  EXPECT_EQ(displays[1].name, "DISPLAY7");
  EXPECT_EQ(displays[1].x, 1920);
  EXPECT_EQ(virtual_source_name(true), u"\\\\.\\DISPLAY7");
  ASSERT_TRUE(apply_privacy_topology());
  displays = capture::list_displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].name, "DISPLAY7");
  // Alone on the desktop, the virtual display sits at (0, 0) and so becomes the primary.
  EXPECT_TRUE(displays[0].primary);
  EXPECT_EQ(virtual_source_name(true), std::nullopt);  // not beside a local display
  EXPECT_EQ(virtual_source_name(false), u"\\\\.\\DISPLAY7");
}

}  // namespace
}  // namespace corvane::host::virtual_display
