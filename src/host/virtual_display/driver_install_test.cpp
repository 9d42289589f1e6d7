#include "src/host/virtual_display/driver_install.h"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/utf16.h"
#include "platform/system.h"
#include "src/config/test_support.h"
#include "src/host/virtual_display/test_support.h"
#include "src/shell/program_runs_test_support.h"
#include "tests/support/source_paths.h"

namespace corvane::host::virtual_display {
namespace {

namespace fs = std::filesystem;
namespace vdd = platform::vdd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScopedProgramData;

constexpr std::string_view kTarget = "corvane_lib::host::virtual_display::device";
constexpr std::string_view kCreate = "SetupDiCreateDeviceInfoW";
constexpr std::string_view kSetIds = "SetupDiSetDeviceRegistryPropertyW(SPDRP_HARDWAREID)";
constexpr std::string_view kRegister = "SetupDiCallClassInstaller(DIF_REGISTERDEVICE)";
constexpr std::string_view kDisable = "SetupDiCallClassInstaller(DIF_PROPERTYCHANGE) disable";
constexpr std::string_view kUpdate = "UpdateDriverForPlugAndPlayDevicesW";
constexpr std::string_view kRemove = "SetupDiCallClassInstaller(DIF_REMOVE)";
constexpr std::string_view kUninstallInf = "SetupUninstallOEMInfW";

// "0", "2" ... or "error: <chain>".
std::string outcome(const Result<int>& result) {
  return result ? std::to_string(*result) : "error: " + result.error().chain();
}

std::string string_of(const vdd::RegValue& value) {
  std::u16string units(value.data.size() / 2, u'\0');
  std::memcpy(units.data(), value.data.data(), units.size() * 2);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return utf16_to_utf8(units);
}

// A machine without the device, an elevated process, and the program in a
// folder of its own with the driver's package in `vdd`.
class DriverInstallTest : public ::testing::Test {
 protected:
  DriverInstallTest() {
    put_package();
    system_.program_path(dir_.path / "Corvane.exe");
    fresh_machine();
  }
  fs::path package() const { return dir_.path / "vdd" / "ZelVDD.inf"; }
  void put_package() {
    fs::remove_all(dir_.path / "vdd");
    fs::create_directories(package().parent_path());
    std::ofstream(package()) << "; the driver's package\n";
  }
  // Another machine without the device, as the process's.
  platform::sim::SimVirtualDisplayDriver& fresh_machine() {
    scope_.reset();
    machine_ = std::make_unique<platform::sim::SimVirtualDisplayDriver>();
    scope_.emplace(machine_->system());
    seen_ = 0;
    log_.clear();
    return *machine_;
  }
  platform::sim::SimVirtualDisplayDriver& machine() { return *machine_; }
  // The journal's entries since the last call.
  std::vector<std::string> new_journal() {
    auto all = machine().journal();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  std::optional<std::string> driver_path_value() const {
    auto v = machine_->registry_value(kDriverKey, u"VDDPATH");
    return v ? std::optional(string_of(*v)) : std::nullopt;
  }
  // Nothing of the program is on the machine.
  void expect_nothing_installed() {
    EXPECT_FALSE(machine().device_present());
    EXPECT_FALSE(is_virtual_display_recorded());
    EXPECT_FALSE(machine().registry_key_exists(kDriverKey));
    EXPECT_FALSE(machine().registry_key_exists(kDriverParentKey));
    EXPECT_FALSE(fs::exists(virtual_display_data_dir().parent_path()));
  }

  config::testing::TempDir dir_;
  platform::testing::ScopedSystem system_;
  ScopedProgramData program_data_;
  log::Capture log_;
  std::unique_ptr<platform::sim::SimVirtualDisplayDriver> machine_;
  std::optional<vdd::testing::ScopedSystem> scope_;
  std::size_t seen_ = 0;
};

TEST_F(DriverInstallTest, InstallCreatesTheDeviceDisabledWithTheDriverAndRecordsIt) {
  ASSERT_EQ(outcome(run_install_vdd_mode()), "0");
  EXPECT_THAT(new_journal(), ElementsAre(kCreate, kSetIds, kRegister, kDisable, kUpdate, kDisable));
  EXPECT_TRUE(machine().driver_installed());
  EXPECT_FALSE(machine().device_enabled());
  EXPECT_THAT(machine().device_hardware_ids(), ElementsAre(u"Root\\ZelVDD"));
  EXPECT_TRUE(is_virtual_display_recorded());
  EXPECT_EQ(driver_path_value(), virtual_display_data_dir().string());
  EXPECT_EQ(config::testing::read_file(virtual_display_data_dir() / "vdd_settings.xml"),
            vdd_settings_text({1920, 1080, 60}));
  EXPECT_TRUE(log_.contains(kTarget, log::Level::info, "the virtual display driver is installed inf=oem42.inf"));
  EXPECT_FALSE(log_.contains(kTarget, log::Level::warn, "restart"));
  EXPECT_EQ(machine().open_device_info_sets(), 0);

  // A second run finds only its own device: the settings are written again,
  // nothing is registered, and finding no better driver is success.
  fs::remove(virtual_display_data_dir() / "vdd_settings.xml");
  ASSERT_TRUE(machine().delete_value(kDriverKey, u"VDDPATH"));
  ASSERT_EQ(outcome(run_install_vdd_mode()), "0");
  EXPECT_THAT(new_journal(), ElementsAre(kUpdate, kDisable));
  EXPECT_TRUE(fs::exists(virtual_display_data_dir() / "vdd_settings.xml"));
  EXPECT_EQ(driver_path_value(), virtual_display_data_dir().string());
  EXPECT_TRUE(machine().driver_installed());
}

TEST_F(DriverInstallTest, ARestartWindowsAsksForIsWarnedAbout) {
  machine().set_update_needs_restart(true);
  ASSERT_EQ(outcome(run_install_vdd_mode()), "0");
  EXPECT_TRUE(log_.contains(kTarget, log::Level::warn,
                            "Windows needs a restart to finish installing the virtual display driver"));
}

TEST_F(DriverInstallTest, WhatIsMissingBeforeTheWorkStartsFailsWithNothingWritten) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"not elevated", [&] { machine().set_elevated(false); }, "administrator rights are needed"},
      {"elevation unreadable", [&] { machine().set_elevated(std::unexpected(Error("OpenProcessToken failed"))); },
       "administrator rights are needed"},
      {"no package", [&] { fs::remove_all(dir_.path / "vdd"); }, package().string() + " is missing"},
      {"package is a folder", [&] { fs::remove(package()), fs::create_directory(package()); },
       package().string() + " is missing"},
      {"no program path", [&] { system_.program_path(std::nullopt); }, "can't find the installation directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_machine();
    c.arrange();
    auto result = run_install_vdd_mode();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), c.error);
    EXPECT_THAT(new_journal(), ElementsAre());
    expect_nothing_installed();
    // Back to a program that can install.
    system_.program_path(dir_.path / "Corvane.exe");
    put_package();
  }
}

TEST_F(DriverInstallTest, AnotherDeviceOfTheDriverIsLeftAloneWithExitCode3) {
  struct Case {
    std::string name;
    platform::sim::SimListedDevice device;
    int code;
  } cases[] = {
      {"lower-case hardware id, another instance", {{u"PCI\\X", u"root\\zelvdd"}, u"ROOT\\DISPLAY\\0000"}, 3},
      {"an instance id that can't be read", {{u"Root\\ZelVDD"}, std::u16string(600, u'X')}, 3},
      {"another driver's device", {{u"Root\\OtherVDD"}, u"ROOT\\DISPLAY\\0001"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& machine = fresh_machine();
    machine.add_other_display_device(c.device);
    ASSERT_EQ(outcome(run_install_vdd_mode()), std::to_string(c.code));
    if (c.code != 3) continue;
    EXPECT_TRUE(log_.contains(kTarget, log::Level::info,
                              "another Virtual Display Driver device is installed, leaving it alone"));
    EXPECT_TRUE(machine.journal().empty());
    EXPECT_FALSE(machine.registry_key_exists(kDriverKey));
    EXPECT_FALSE(fs::exists(virtual_display_data_dir()));
  }
}

TEST_F(DriverInstallTest, ARefusedDriverRemovesOnlyTheDeviceThisRunCreated) {
  // The two Authenticode refusals and a cancelled prompt are the user's
  // choice; anything else is a failure.
  for (bool existed : {false, true}) {
    for (auto [hr, code] : {std::pair{0xE0000242u, 2}, {0xE0000243u, 2}, {0x800704C7u, 2}, {0x80070005u, 1}}) {
      SCOPED_TRACE(fmt::format("0x{:08X}, device there before: {}", hr, existed));
      auto& machine = fresh_machine();
      if (existed) machine.set_device_present(true);
      machine.faults().fail(std::string(kUpdate), hr);
      auto result = run_install_vdd_mode();
      EXPECT_EQ(machine.device_present(), existed);
      EXPECT_FALSE(is_virtual_display_recorded());
      const auto journal = machine.journal();
      ASSERT_FALSE(journal.empty());
      EXPECT_EQ(journal.back(), existed ? kUpdate : kRemove);
      if (code == 2) {
        EXPECT_EQ(outcome(result), "2");
        EXPECT_TRUE(log_.contains(kTarget, log::Level::info, "the user declined the virtual display driver"));
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(),
                  "installing the virtual display driver: UpdateDriverForPlugAndPlayDevicesW: Access is denied. "
                  "(0x80070005)");
      }
    }
  }
}

TEST_F(DriverInstallTest, EachFailingStepNamesWhatFailed) {
  struct Case {
    std::string call;
    std::string error;
  } cases[] = {
      {"SetupDiGetClassDevsW", "SetupDiGetClassDevsW: Access is denied. (0x80070005)"},
      {"RegCreateKeyExW", "writing the driver's settings path: RegCreateKeyExW: Access is denied. (0x80070005)"},
      {"RegSetValueExW", "writing the driver's settings path: RegSetValueExW: Access is denied. (0x80070005)"},
      {"SetupDiCreateDeviceInfoW", "creating the virtual display device: SetupDiCreateDeviceInfoW: Access is denied. (0x80070005)"},
      {"SetupDiSetDeviceRegistryPropertyW", "SetupDiSetDeviceRegistryPropertyW: Access is denied. (0x80070005)"},
      {"SetupDiCallClassInstaller(DIF_REGISTERDEVICE)",
       "registering the virtual display device: SetupDiCallClassInstaller(DIF_REGISTERDEVICE): Access is denied. "
       "(0x80070005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto& machine = fresh_machine();
    machine.faults().fail(c.call, 0x80070005);
    auto result = run_install_vdd_mode();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), c.error);
    // A device that was never registered leaves nothing behind.
    EXPECT_FALSE(machine.device_present());
    EXPECT_EQ(machine.open_device_info_sets(), 0);
  }
}

TEST_F(DriverInstallTest, ADeviceThatCantBeDisabledBeforeTheDriverIsNoFailureButAfterItIs) {
  machine().faults().fail("SetupDiCallClassInstaller(DIF_PROPERTYCHANGE)", 0x80070005);
  ASSERT_EQ(outcome(run_install_vdd_mode()), "0");
  EXPECT_TRUE(log_.contains(kTarget, log::Level::info,
                            "can't disable the virtual display before installing the driver: disabling the virtual "
                            "display: SetupDiCallClassInstaller(DIF_PROPERTYCHANGE): Access is denied. (0x80070005)"));

  // The second run's only disabling is the one after the driver.
  machine().faults().fail("SetupDiCallClassInstaller(DIF_PROPERTYCHANGE)", 0x80070005);
  auto again = run_install_vdd_mode();
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().chain(), HasSubstr("disabling the virtual display"));
}

// An install that ends before it made the device (where none can be made,
// as on this build's Linux, or refused by the user) has still written the
// driver's settings: uninstalling takes them away, but not a settings path
// another installation of the driver set.
TEST_F(DriverInstallTest, AnInstallThatMadeNoDeviceLeavesNothingOnceUninstalled) {
  for (auto [call, hr] : {std::pair{std::string(kCreate), 0x80070032u}, {std::string(kUpdate), 0xE0000243u}}) {
    SCOPED_TRACE(call);
    fresh_machine();
    machine().faults().fail(call, hr);
    ASSERT_NE(outcome(run_install_vdd_mode()), "0");
    machine().faults().clear_all();
    ASSERT_TRUE(fs::exists(virtual_display_data_dir() / "vdd_settings.xml"));
    ASSERT_EQ(outcome(run_uninstall_vdd_mode()), "0");
    EXPECT_TRUE(log_.contains(kTarget, log::Level::info,
                              "Corvane didn't install a virtual display driver, nothing to remove"));
    expect_nothing_installed();
  }

  fresh_machine();
  ASSERT_TRUE(machine().create_key(kDriverKey));
  ASSERT_TRUE(machine().set_value(kDriverKey, u"VDDPATH", string_reg_value(u"C:\\Elsewhere")));
  ASSERT_EQ(outcome(run_uninstall_vdd_mode()), "0");
  EXPECT_EQ(driver_path_value(), "C:\\Elsewhere");
}

class DriverUninstallTest : public DriverInstallTest {
 protected:
  DriverUninstallTest() {
    EXPECT_EQ(outcome(run_install_vdd_mode()), "0");
    (void)new_journal();
    log_.clear();
  }
};

TEST_F(DriverUninstallTest, UninstallTakesTheDeviceThePackageAndEveryRecordAway) {
  // A virtual display left on by a crash is turned off first.
  machine().set_device_enabled(true);
  ASSERT_EQ(outcome(run_uninstall_vdd_mode()), "0");
  EXPECT_THAT(new_journal(), ElementsAre(kDisable, kRemove, kUninstallInf));
  EXPECT_TRUE(machine().driver_store().empty());
  expect_nothing_installed();
  EXPECT_TRUE(log_.contains(kTarget, log::Level::info, "the virtual display driver is removed"));

  // Nothing left to do the second time.
  log_.clear();
  ASSERT_EQ(outcome(run_uninstall_vdd_mode()), "0");
  EXPECT_TRUE(log_.contains(kTarget, log::Level::info,
                            "Corvane didn't install a virtual display driver, nothing to remove"));
  EXPECT_THAT(new_journal(), ElementsAre());
}

TEST_F(DriverUninstallTest, WhatOthersKeepBesideTheProgramsRecordsStays) {
  ASSERT_TRUE(machine().create_key(u"SOFTWARE\\Orvendel\\Other"));
  ASSERT_TRUE(machine().set_value(kDriverKey, u"Mine", vdd::RegValue{vdd::RegType::Dword, {1, 0, 0, 0}}));
  std::ofstream(virtual_display_data_dir().parent_path() / "other.txt") << "someone else's";
  ASSERT_EQ(outcome(run_uninstall_vdd_mode()), "0");
  EXPECT_FALSE(machine().registry_value(kDriverKey, u"VDDPATH"));
  EXPECT_TRUE(machine().registry_value(kDriverKey, u"Mine"));
  EXPECT_TRUE(machine().registry_key_exists(u"SOFTWARE\\Orvendel\\Other"));
  EXPECT_FALSE(fs::exists(virtual_display_data_dir()));
  EXPECT_TRUE(fs::exists(virtual_display_data_dir().parent_path() / "other.txt"));
  EXPECT_FALSE(is_virtual_display_recorded());

  // With the driver's key empty, only the parent's other key keeps the parent.
  ASSERT_TRUE(machine().delete_value(kDriverKey, u"Mine"));
  ASSERT_EQ(outcome(run_install_vdd_mode()), "0");
  ASSERT_EQ(outcome(run_uninstall_vdd_mode()), "0");
  EXPECT_FALSE(machine().registry_key_exists(kDriverKey));
  EXPECT_TRUE(machine().registry_key_exists(kDriverParentKey));
}

TEST_F(DriverUninstallTest, ADeviceRemovedByHandStillHasItsRecordsCleanedUpButThePackageStays) {
  machine().set_device_present(false);
  ASSERT_EQ(outcome(run_uninstall_vdd_mode()), "0");
  EXPECT_THAT(new_journal(), ElementsAre());
  EXPECT_THAT(machine().driver_store(), ElementsAre(u"oem42.inf"));
  expect_nothing_installed();
}

TEST_F(DriverUninstallTest, OnlyTheDeviceAndTheRecordKeyCanFailTheMode) {
  struct Case {
    std::string call;
    std::optional<std::string> error;  // none: a warning at most, exit code 0
  } cases[] = {
      {"SetupDiOpenDeviceInfoW", "opening the virtual display device: SetupDiOpenDeviceInfoW: Access is denied. (0x80070005)"},
      {"SetupDiCallClassInstaller(DIF_REMOVE)",
       "removing the virtual display device: SetupDiCallClassInstaller(DIF_REMOVE): Access is denied. (0x80070005)"},
      {"RegDeleteTreeW",
       "can't delete SOFTWARE\\Vantorel\\VirtualDisplay: RegDeleteTreeW: Access is denied. (0x80070005)"},
      {"SetupUninstallOEMInfW", std::nullopt},
      {"RegDeleteKeyW", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    fresh_machine();
    ASSERT_EQ(outcome(run_install_vdd_mode()), "0");
    log_.clear();
    // Finding the package's name opens the device before its removal does.
    machine().faults().fail(c.call, 0x80070005, c.call == "SetupDiOpenDeviceInfoW" ? 2 : 1);
    auto result = run_uninstall_vdd_mode();
    machine().faults().clear_all();
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().chain(), *c.error);
      EXPECT_TRUE(machine().registry_key_exists(kRecordsKey));  // a later run can still act
      continue;
    }
    EXPECT_EQ(outcome(result), "0");
    if (c.call == "SetupUninstallOEMInfW") {
      EXPECT_TRUE(log_.contains(kTarget, log::Level::warn,
                                "can't remove the virtual display driver from the driver store inf=oem42.inf"));
    }
    EXPECT_FALSE(is_virtual_display_recorded());
  }
}

TEST_F(DriverUninstallTest, UninstallNeedsAdministratorRights) {
  machine().set_elevated(false);
  auto result = run_uninstall_vdd_mode();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "administrator rights are needed");
  EXPECT_TRUE(machine().device_present());
  EXPECT_TRUE(is_virtual_display_recorded());
}

// The program's own modes, run as the installer runs them (root), with a
// machine of their own, in a mount namespace where every other folder is
// read-only: a write anywhere else fails the mode instead of landing on
// this machine. Here no device can be made, so the install ends with 1
// after the settings it writes first.
constexpr std::string_view kReadOnlyElsewhere = R"SH(set -e
machine=$1; shift
mount --bind "$machine" "$machine"
for m in $(cut -d' ' -f2 /proc/self/mounts); do mount -o remount,bind,ro "$m" 2>/dev/null || true; done
mount -o remount,bind,rw "$machine"
for d in / /var/lib /tmp "$machine/.."; do
  if touch "$d/.corvane-probe" 2>/dev/null; then rm -f "$d/.corvane-probe"; echo "$d stays writable"; exit 99; fi
done
exec "$@"
)SH";

class DriverInstallProgramSlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the modes need root";
    if (std::system("/usr/bin/unshare --mount --propagation private /bin/true 2>/dev/null") != 0) {
      GTEST_SKIP() << "no mount namespaces here (unshare --mount)";
    }
    for (auto sub : {"bin/vdd", "machine", "home", "tmp"}) fs::create_directories(dir_.path / sub);
    fs::permissions(dir_.path / "machine", fs::perms(0755));
    fs::copy_file(corvane::testing::binary_dir() / "src" / "corvane", program());
    std::ofstream(dir_.path / "bin" / "vdd" / "ZelVDD.inf") << "; the driver's package\n";
  }
  fs::path program() const { return dir_.path / "bin" / "corvane"; }
  fs::path machine() const { return dir_.path / "machine"; }
  // `mode` of the program in the read-only world; its exit code and output.
  std::pair<int, std::string> run(const std::string& mode) {
    auto run = runs_.start({"--mount", "--propagation", "private", "/bin/sh", "-c", std::string(kReadOnlyElsewhere),
                            "sh", machine().string(), program().string(), mode});
    const int code = corvane::testing::ProgramRuns::finish(run);
    return {code, run.text()};
  }

  config::testing::TempDir dir_;
  corvane::testing::ProgramRuns runs_{"/usr/bin/unshare", dir_.path,
                                      {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "CORVANE_LOG=info",
                                       "HOME=" + (dir_.path / "home").string(), "TMPDIR=" + (dir_.path / "tmp").string(),
                                       "CORVANE_MACHINE_DIR=" + (dir_.path / "machine").string(),
                                       "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1",
                                       "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"}};
};

TEST_F(DriverInstallProgramSlow, InstallAndUninstallWriteOnlyInTheMachineFolderAndUninstallTakesItAway) {
  const fs::path data = machine() / "var/lib/Vantorel/VirtualDisplay";
  const fs::path driver_key = machine() / "registry/SOFTWARE/Orvendel/VirtualDisplayDriver";

  auto [installed, install_text] = run("--install-vdd");
  if (installed == 99) GTEST_SKIP() << "can't make the rest of the machine read-only here: " << install_text;
  EXPECT_EQ(installed, 1) << install_text;
  EXPECT_THAT(install_text, HasSubstr("--install-vdd failed: creating the virtual display device: "
                                      "SetupDiCreateDeviceInfoW: The request is not supported."));
  EXPECT_EQ(config::testing::read_file(data / "vdd_settings.xml"), vdd_settings_text({1920, 1080, 60}));
  EXPECT_TRUE(fs::exists(driver_key / "VDDPATH"));

  auto [uninstalled, uninstall_text] = run("--uninstall-vdd");
  EXPECT_EQ(uninstalled, 0) << uninstall_text;
  EXPECT_THAT(uninstall_text, HasSubstr("Corvane didn't install a virtual display driver, nothing to remove"));
  EXPECT_FALSE(fs::exists(data.parent_path())) << uninstall_text;
  EXPECT_FALSE(fs::exists(machine() / "registry/SOFTWARE/Orvendel")) << uninstall_text;
}

}  // namespace
}  // namespace corvane::host::virtual_display
