/*
 * Exercises the device code against a simulated machine whose driver object plays the device, the
 * registry, the process token and the display configuration. Faults are injected by the name of
 * the Windows call that should fail, and log lines are captured to check what was reported. The
 * settings tests work on real files under a temporary program data folder, so permissions and
 * links are real there. The repair tests share a fixture that brings the machine into the state a
 * crash in privacy mode leaves.
 */
#include "src/host/virtual_display/device.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/desktop_sim.h"
#include "src/host/virtual_display/test_support.h"

namespace corvane::host::virtual_display {
namespace {

namespace vdd = platform::vdd;
using testing::VirtualDisplayMachine;

// These two names must match the log targets in device.cpp, which are private to that file; the
// log checks below look entries up by them.
constexpr std::string_view kDevice = "corvane_lib::host::virtual_display::device";
constexpr std::string_view kManager = "corvane_lib::host::virtual_display::manager";

// Stores the low byte first, so 'R' becomes 0x52, 0x00. Unlike string_reg_value it adds no NUL, so
// the reader under test has to accept text without one.
vdd::RegValue utf16_value(vdd::RegType type, std::u16string_view text) {
  vdd::RegValue v{type, {}};
  for (char16_t c : text) {
    v.data.push_back(static_cast<std::uint8_t>(c & 0xFF));
    v.data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return v;
}

// A file that can't be opened gives an empty string, so a comparison with the expected text fails
// instead of throwing. Binary mode keeps line ends as they were written.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(VddModeList, FollowsTheRequestedModeThenTheUsualSizes) {
  // The size is 10 when the requested size is one of the usual ten and 11 when it isn't, as for
  // 1024 × 768. The rates cover both clamps (0 to 24, 300 to 240), the upper limit itself, and 60,
  // which must not be listed twice.
  struct Case {
    Mode mode;
    std::size_t sizes;
    std::vector<std::uint32_t> first_rates;
  } cases[] = {
      {{2560, 1440, 144}, 10, {144, 60}}, {{1920, 1080, 60}, 10, {60}}, {{1920, 1080, 0}, 10, {24, 60}},
      {{1920, 1080, 300}, 10, {240, 60}}, {{1920, 1080, 240}, 10, {240, 60}}, {{1024, 768, 75}, 11, {75, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_text(c.mode));
    auto list = vdd_mode_list(c.mode);
    ASSERT_EQ(list.size(), c.sizes);
    EXPECT_EQ(list[0], (ModeEntry{c.mode.width, c.mode.height, c.first_rates}));
    // Starts at 1 because entry 0 is the requested mode, the one entry that may have other rates
    // and must have the requested size.
    for (std::size_t i = 1; i < list.size(); ++i) {
      EXPECT_EQ(list[i].rates, std::vector<std::uint32_t>{60});
      EXPECT_FALSE(list[i].width == c.mode.width && list[i].height == c.mode.height);
    }
  }
  // With one usual size left out, the others move up but keep their order, so 3440 × 1440 is last
  // at index 9.
  auto list = vdd_mode_list({2560, 1440, 144});
  EXPECT_EQ(list[1], (ModeEntry{1920, 1080, {60}}));
  EXPECT_EQ(list[2], (ModeEntry{3840, 2160, {60}}));  // 2560 × 1440 is left out
  EXPECT_EQ(list[9], (ModeEntry{3440, 1440, {60}}));
}

// The expected text is written out by hand and not built with vdd_mode_list, so a change in the
// order of sizes or in the layout shows up here. 1280 × 1024 is not a usual size, so all ten
// follow it, and 75 Hz makes the first entry carry two rates.
TEST(VddSettings, TextIsExactlyWhatTheDriverReads) {
  std::string expected =
      "<?xml version='1.0' encoding='utf-8'?>\n"
      "<!-- Written by Corvane before it enables its virtual display: edits are overwritten. -->\n"
      "<vdd_settings>\n"
      "    <monitors>\n"
      "        <count>1</count>\n"
      "    </monitors>\n"
      "    <gpu>\n"
      "        <friendlyname>default</friendlyname>\n"
      "    </gpu>\n"
      "    <resolutions>\n"
      "        <resolution>\n"
      "            <width>1280</width>\n"
      "            <height>1024</height>\n"
      "            <refresh_rate>75</refresh_rate>\n"
      "            <refresh_rate>60</refresh_rate>\n"
      "        </resolution>\n";
  for (auto [w, h] : {std::pair{1920, 1080}, {2560, 1440}, {3840, 2160}, {1366, 768}, {1280, 720}, {1600, 900},
                      {1920, 1200}, {2560, 1600}, {1280, 800}, {3440, 1440}}) {
    expected += "        <resolution>\n            <width>" + std::to_string(w) + "</width>\n            <height>" +
                std::to_string(h) +
                "</height>\n            <refresh_rate>60</refresh_rate>\n        </resolution>\n";
  }
  expected +=
      "    </resolutions>\n"
      "    <options>\n"
      "        <CustomEdid>false</CustomEdid>\n"
      "        <PreventSpoof>false</PreventSpoof>\n"
      "        <EdidCeaOverride>false</EdidCeaOverride>\n"
      "        <HardwareCursor>true</HardwareCursor>\n"
      "        <SDR10bit>false</SDR10bit>\n"
      "        <HDRPlus>false</HDRPlus>\n"
      "        <logging>false</logging>\n"
      "        <debuglogging>false</debuglogging>\n"
      "    </options>\n"
      "</vdd_settings>\n";
  EXPECT_EQ(vdd_settings_text({1280, 1024, 75}), expected);
}

TEST(VddSettings, WritesIntoANewProtectedFolder) {
  testing::ScopedProgramData data;
  const auto dir = virtual_display_data_dir();
  EXPECT_EQ(dir, data.root() / "data" / "Vantorel" / "VirtualDisplay");
  ASSERT_TRUE(write_vdd_settings({2560, 1440, 144}));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  // The mask removes the file type bits. 0755 lets the owner alone write, which is what the
  // protection check in write_vdd_settings needs on the second write.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(read_file(dir / "vdd_settings.xml"), vdd_settings_text({2560, 1440, 144}));
  // Rewritten whole.
  ASSERT_TRUE(write_vdd_settings({1920, 1080, 60}));
  // The second text is shorter, since a 60 Hz request has one rate line less than a 144 Hz one. A
  // write that didn't cut the old file off would leave a tail and fail here.
  EXPECT_EQ(read_file(dir / "vdd_settings.xml"), vdd_settings_text({1920, 1080, 60}));
}

// Three obstacles are set up one after another at the same path, each getting one step further:
// folder creation, the folder check, the file write. The error text tells which step refused.
TEST(VddSettings, RefusesFoldersAndFilesOthersCouldHaveMade) {
  testing::ScopedProgramData data;
  const auto dir = virtual_display_data_dir();
  const auto elsewhere = data.root() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(dir.parent_path());

  // The folder is a link to somewhere else.
  std::filesystem::create_directory_symlink(elsewhere, dir);
  // The link points to a real folder, so code that followed it would succeed. Judged as itself it
  // is no folder, and creating one fails because the name is taken.
  auto r = write_vdd_settings({1920, 1080, 60});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("creating"), std::string::npos) << r.error().chain();
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "vdd_settings.xml"));
  std::filesystem::remove(dir);

  // A folder anyone may write to.
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  // This is a real folder, so the creation step is skipped and the refusal comes from the
  // protection check.
  r = write_vdd_settings({1920, 1080, 60});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("can be written by other users"), std::string::npos) << r.error().chain();

  // The file is a link planted in our folder.
  ::chmod(dir.c_str(), 0755);
  std::filesystem::create_symlink(elsewhere / "target", dir / "vdd_settings.xml");
  // With the mode back at 0755 the folder passes its check, so the failure can only come from the
  // file itself.
  r = write_vdd_settings({1920, 1080, 60});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("writing"), std::string::npos) << r.error().chain();
  // The link's target never existed, and writing through the link would have created it.
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "target"));
}

TEST(VirtualDisplayRecords, InstanceIsRecognisedIgnoringCase) {
  VirtualDisplayMachine m;
  // The simulated machine starts with the device already recorded.
  EXPECT_TRUE(is_virtual_display_recorded());
  // The refused cases differ in one respect each: the right text in a binary value, an ID one
  // digit too long, another device's ID, and no value at all.
  struct Case {
    std::optional<vdd::RegValue> value;
    bool recorded;
  } cases[] = {
      {utf16_value(vdd::RegType::Sz, u"root\\corvanevirtualdisplay\\0000"), true},
      {utf16_value(vdd::RegType::ExpandSz, u"ROOT\\CORVANEVIRTUALDISPLAY\\0000\0\0"), true},
      {utf16_value(vdd::RegType::MultiSz, u"ROOT\\CORVANEVIRTUALDISPLAY\\0000\0\0"), true},
      {utf16_value(vdd::RegType::Binary, u"ROOT\\CORVANEVIRTUALDISPLAY\\0000"), false},
      {utf16_value(vdd::RegType::Sz, u"ROOT\\CORVANEVIRTUALDISPLAY\\00000"), false},
      {utf16_value(vdd::RegType::Sz, u"ROOT\\OTHERVIRTUALDISPLAY\\0000"), false},
      {std::nullopt, false},
  };
  // The old value is deleted first, so the case without a value really finds none. The result is
  // ignored because there may be nothing to delete.
  for (const auto& c : cases) {
    (void)m.driver.delete_value(kRecordsKey, u"Instance");
    if (c.value) {
      ASSERT_TRUE(m.driver.set_value(kRecordsKey, u"Instance", *c.value));
    }
    EXPECT_EQ(is_virtual_display_recorded(), c.recorded);
  }
}

TEST(VirtualDisplayRecords, IsolationIsReadOnlyFromAFourByteDword) {
  VirtualDisplayMachine m;
  // 0, 1, 0, 0 is 256 and shows that bytes other than the first count. The eight-byte and two-byte
  // values fail on size; the string has four bytes, so it passes the size test and fails on type.
  struct Case {
    std::optional<vdd::RegValue> value;
    bool isolated;
  } cases[] = {
      {vdd::RegValue{vdd::RegType::Dword, {1, 0, 0, 0}}, true},
      {vdd::RegValue{vdd::RegType::Dword, {0, 0, 0, 0}}, false},
      {vdd::RegValue{vdd::RegType::Dword, {0, 1, 0, 0}}, true},
      {vdd::RegValue{vdd::RegType::DwordBigEndian, {0, 0, 0, 1}}, true},
      {vdd::RegValue{vdd::RegType::Qword, {1, 0, 0, 0, 0, 0, 0, 0}}, false},
      {vdd::RegValue{vdd::RegType::Dword, {1, 0}}, false},
      {vdd::RegValue{vdd::RegType::Sz, {'1', 0, 0, 0}}, false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    (void)m.driver.delete_value(kRecordsKey, u"Isolated");
    if (c.value) {
      ASSERT_TRUE(m.driver.set_value(kRecordsKey, u"Isolated", *c.value));
    }
    EXPECT_EQ(read_privacy_isolated(), c.isolated);
  }
}

TEST(VirtualDisplayRecords, RecordingIsolationLogsItsFailuresOnly) {
  VirtualDisplayMachine m;
  log::Capture logs;
  record_privacy_isolated(true);
  EXPECT_EQ(m.driver.registry_value(kRecordsKey, u"Isolated")->data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  record_privacy_isolated(false);
  record_privacy_isolated(false);  // already gone: fine
  EXPECT_FALSE(m.driver.registry_value(kRecordsKey, u"Isolated"));
  // The second clearing met a missing value, which must not produce a warning.
  EXPECT_EQ(logs.count(kDevice, log::Level::warn, "can't record"), 0u);
  m.driver.faults().fail("RegOpenKeyExW", 0x80070005);
  record_privacy_isolated(true);
  EXPECT_TRUE(logs.contains(kDevice, log::Level::warn, "can't record the privacy mode state: RegOpenKeyExW"));
  // The failed open stops the write, so the state stays as it was before the call.
  EXPECT_FALSE(m.driver.registry_value(kRecordsKey, u"Isolated"));
}

TEST(VirtualDisplayDevice, EnabledStateFollowsTheProblemCode) {
  VirtualDisplayMachine m;
  // The machine starts with the device disabled. An error would equal neither true nor false, so
  // these comparisons also check that the query succeeded.
  EXPECT_EQ(query_virtual_display_enabled(), false);
  ASSERT_TRUE(set_virtual_display_enabled(true));
  EXPECT_EQ(query_virtual_display_enabled(), true);
  // This status and the next differ in bit 0x400, the has-problem flag. Here the problem number is
  // right but the flag is missing; the next has the flag with a different number. Neither counts
  // as disabled.
  m.driver.set_devnode_status(std::pair{0x01802000u, 22u});  // problem 22 without the has-problem flag
  EXPECT_EQ(query_virtual_display_enabled(), true);
  m.driver.set_devnode_status(std::pair{0x01802400u, 28u});  // another problem
  EXPECT_EQ(query_virtual_display_enabled(), true);
  m.driver.set_devnode_status(std::nullopt);
  m.driver.faults().fail("CM_Get_DevNode_Status", 0x80004005);
  auto r = query_virtual_display_enabled();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CM_Get_DevNode_Status failed (19)");
  // The node is looked up before its status is read, so a missing device gives its own message.
  m.driver.set_device_present(false);
  r = query_virtual_display_enabled();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the virtual display device is gone");
}

TEST(VirtualDisplayDevice, FailuresNameWhatWasBeingDone) {
  VirtualDisplayMachine m;
  // The fault is set for two calls, one for the enabling attempt and one for the disabling
  // attempt.
  m.driver.faults().fail("SetupDiCallClassInstaller(DIF_PROPERTYCHANGE)", 0x80070005, 2);
  auto r = set_virtual_display_enabled(true);
  ASSERT_FALSE(r);
  // message() gives the outermost context, which differs by direction although the same installer
  // call failed.
  EXPECT_EQ(r.error().message(), "enabling the virtual display");
  r = set_virtual_display_enabled(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disabling the virtual display");
  m.driver.faults().fail("SetupDiCallClassInstaller(DIF_REMOVE)", 0x80070005);
  r = remove_virtual_display_device();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "removing the virtual display device");
  m.driver.set_device_present(false);
  r = set_virtual_display_enabled(true);
  ASSERT_FALSE(r);
  // The failure to open is passed on unchanged, so the message names the opening and not the
  // enabling.
  EXPECT_EQ(r.error().message(), "opening the virtual display device");
  // Covers the case where the list was created but the device couldn't be opened, as well as the
  // failed installer calls.
  EXPECT_EQ(m.driver.open_device_info_sets(), 0);  // every set destroyed
}

TEST(VirtualDisplayDevice, RemovalTakesTheNodeAway) {
  VirtualDisplayMachine m;
  EXPECT_TRUE(locate_virtual_display().present);
  ASSERT_TRUE(remove_virtual_display_device());
  EXPECT_FALSE(locate_virtual_display().present);
  // The process is still elevated and the removal doesn't touch the record, so the missing node
  // alone decides.
  EXPECT_FALSE(virtual_displays_available());
}

TEST(VirtualDisplayDevice, AvailabilityNeedsTheRecordTheNodeAndTheRights) {
  VirtualDisplayMachine m;
  EXPECT_TRUE(virtual_displays_available());
  m.driver.set_elevated(false);
  EXPECT_FALSE(virtual_displays_available());
  // The agent role stands in for elevation, which is still off here.
  set_running_as_host_agent(true);
  EXPECT_TRUE(virtual_displays_available());
  // The flag belongs to the whole process and not to the simulated machine, so it has to be reset
  // or later tests would run as the agent.
  set_running_as_host_agent(false);
  m.driver.set_elevated(fail("OpenProcessToken"));
  EXPECT_FALSE(is_process_elevated());
}

TEST(VirtualDisplayDevice, FindsTheInstalledInf) {
  VirtualDisplayMachine m;
  EXPECT_EQ(find_virtual_display_inf(), "oem42.inf");
  auto set = open_virtual_display_device();
  ASSERT_TRUE(set);
  // One string is expected: the terminating NULs of the property must not show up as empty
  // entries.
  EXPECT_EQ(read_device_property_multi_sz(*set, vdd::DeviceProperty::HardwareId),
            std::vector<std::string>{"Root\\ZelVDD"});
  // The set is already open, so only the property read fails, and that gives an empty list instead
  // of an error.
  m.driver.faults().fail("SetupDiGetDeviceRegistryPropertyW", 0x80070005);
  EXPECT_TRUE(read_device_property_multi_sz(*set, vdd::DeviceProperty::Driver).empty());
}

// Provides a local monitor and a saved layout for the repair to return to. Tests call
// crash_in_privacy themselves, so each can decide what to break before or after it.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.driver.add_local_monitor({.target_id = 1});
    m.driver.restore_saved_layout();
  }
  // Leaves the machine as a crash in privacy mode would.
  void crash_in_privacy() {
    // Only the enabled device and the registry flag are set up; the local layout itself isn't
    // changed. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(set_virtual_display_enabled(true));
    record_privacy_isolated(true);
  }
  VirtualDisplayMachine m;
};

TEST_F(RepairTest, UndoesWhatACrashInPrivacyModeLeft) {
  crash_in_privacy();
  // Capturing starts after the crash state is made, so the entries checked below come from the
  // repair.
  log::Capture logs;
  repair_virtual_display_at_start();
  EXPECT_FALSE(m.driver.device_enabled());
  ASSERT_FALSE(m.driver.set_calls().empty());
  // The layout comes back from the configuration Windows has stored for the connected displays,
  // not from paths passed in.
  EXPECT_EQ(m.driver.set_calls().back().flags, vdd::kSdcApply | vdd::kSdcUseDatabaseCurrent);
  EXPECT_FALSE(m.driver.registry_value(kRecordsKey, u"Isolated"));
  EXPECT_TRUE(logs.contains(kManager, log::Level::info, "the virtual display was left enabled, disabling it"));
  EXPECT_TRUE(logs.contains(kManager, log::Level::info,
                            "the local displays were left off by privacy mode, restoring them"));
  // Idempotent.
  repair_virtual_display_at_start();
  // Still one call: the second run found the device disabled and the flag gone, so it had nothing
  // to restore.
  EXPECT_EQ(m.driver.set_calls().size(), 1u);
}

TEST_F(RepairTest, TheRepairActsFromTheInputDesktop) {
  crash_in_privacy();
  ManualClock clock;
  platform::sim::SimDesktops desktops(clock);
  platform::desk::testing::ScopedDesktops scope(desktops);
  desktops.set_input_desktop(std::u16string(platform::desk::kWinlogonDesktop));
  // A desktop is assigned per thread in Windows, so the repair gets a thread of its own and the
  // switch ends with it. Joining it first makes the checks below see the finished repair.
  std::thread([] { repair_virtual_display_at_start(); }).join();
  // Exactly one switch is expected, made even though the repair goes on whatever its result.
  EXPECT_EQ(desktops.switches(), std::vector<std::u16string>{std::u16string(platform::desk::kWinlogonDesktop)});
  EXPECT_FALSE(m.driver.device_enabled());
}

TEST_F(RepairTest, AFailedDisableDoesNotStopTheRestore) {
  crash_in_privacy();
  // Both repair steps are made to fail in the same run, to show that neither failure ends it
  // early.
  m.driver.faults().fail("SetupDiCallClassInstaller(DIF_PROPERTYCHANGE)", 0x80070005);
  m.driver.faults().fail("SetDisplayConfig", 0x8007001F);
  log::Capture logs;
  repair_virtual_display_at_start();
  EXPECT_TRUE(m.driver.device_enabled());
  EXPECT_TRUE(logs.contains(kManager, log::Level::warn, "disabling the virtual display"));
  // 31 is the low 16 bits of the injected 0x8007001F: 0x1F.
  EXPECT_TRUE(logs.contains(kManager, log::Level::warn, "SetDisplayConfig(SDC_USE_DATABASE_CURRENT) failed (31)"));
  // The flag goes even though the restore failed, so the next start won't try again.
  EXPECT_FALSE(m.driver.registry_value(kRecordsKey, u"Isolated"));
}

TEST_F(RepairTest, LeavesOthersDevicesAndUnprivilegedHostsAlone) {
  crash_in_privacy();
  // First the record is there but the rights are missing; after that the rights are back and the
  // record is gone. Either alone must stop the repair before it touches the device.
  m.driver.set_elevated(false);
  repair_virtual_display_at_start();
  EXPECT_TRUE(m.driver.device_enabled());
  m.driver.set_elevated(true);
  ASSERT_TRUE(m.driver.delete_value(kRecordsKey, u"Instance"));
  repair_virtual_display_at_start();
  EXPECT_TRUE(m.driver.device_enabled());
  // The privacy flag is still set in both runs, so a repair that got past its first checks would
  // have made a display configuration call.
  EXPECT_TRUE(m.driver.set_calls().empty());
}

}  // namespace
}  // namespace corvane::host::virtual_display
