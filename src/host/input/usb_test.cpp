#include "src/host/input/usb.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/thread.h"
#include "dock/backend/loopback_importer.h"
#include "platform/session.h"
#include "platform/sim/send_input_sim.h"
#include "tests/support/eventually.h"

namespace corvane::host::input {
namespace {

using corvane::testing::eventually;
namespace ie = proto::input_event;

struct UsbPath : ::testing::Test {
  void SetUp() override {
    auto d = dock::open_dock(dock::backend::loopback_dock_setup(importer));
    ASSERT_TRUE(d);
    the_dock = *d;
    env.open_dock = [this]() -> dock::DockResult<std::shared_ptr<dock::Dock>> {
      ++opens;
      if (dock_down) return dock::dock_fail(dock::DockErrorKind::BackendUnavailable, "no driver");
      return the_dock;
    };
    env.process_session = [] { return std::optional<std::uint32_t>(1); };
    env.console_session = [this] { return console.load(); };
    env.local_input_blocked = [this] { return blocked.load(); };
    env.clock = &clock;
  }
  void TearDown() override {
    injector.reset();  // ends the USB thread before the dock goes
    set_device_path_factory(nullptr);
    the_dock.reset();
    EXPECT_TRUE(wait_detached_threads_ended(std::chrono::seconds(10)));
  }
  // The injector's shared state gets a USB path over this test's dock.
  UsbInjectionDevice* install() {
    set_device_path_factory([this] {
      auto d = std::make_unique<UsbInjectionDevice>(env);
      path = d.get();
      return d;
    });
    injector->prepare();
    return path;
  }
  // Windows polls the interrupt endpoint: the device is on.
  std::shared_ptr<dock::testing::TestHostConnection> poll_device() {
    std::shared_ptr<dock::testing::TestHostConnection> connection;
    EXPECT_TRUE(eventually([&] { return (connection = importer->connection(fmt::format("{}-1", the_dock->bus()))) != nullptr; }));
    return connection;
  }

  std::shared_ptr<dock::backend::LoopbackImporter::Shared> importer =
      std::make_shared<dock::backend::LoopbackImporter::Shared>();
  std::shared_ptr<dock::Dock> the_dock;
  ManualClock clock;
  UsbInputEnv env;
  std::atomic<int> opens{0};
  std::atomic<bool> dock_down{false}, blocked{false};
  std::atomic<std::uint32_t> console{1};
  platform::sim::RecordingInput recorder;
  platform::input::testing::ScopedInputSystem scope{recorder};
  proto::DisplayInfo screen{0, "", 0, 0, 1920, 1080, true};
  UsbInjectionDevice* path = nullptr;
  std::optional<InputInjector> injector{std::in_place};
};

TEST_F(UsbPath, AKeyReachesWindowsAsAHidReportAndUnpluggingFallsBackToSendInput) {
  install();
  auto connection = poll_device();
  ASSERT_TRUE(connection);
  const auto standing = connection->interrupt_in(0x81, 32);
  ASSERT_TRUE(eventually([&] { return path->device()->on(); }));
  injector->inject_event(ie::Key{"KeyA", true}, screen);
  auto report = connection->wait(standing);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->data[0], 1);
  EXPECT_EQ(report->data[2], 0x01);
  EXPECT_EQ(recorder.record_count(), 0u);
  // Windows goes away: the release still goes to the device, which is off
  // now, so it falls back to a SendInput up record; new presses use SendInput.
  connection->close();
  ASSERT_TRUE(eventually([&] { return !path->device()->on(); }));
  injector->inject_event(ie::Key{"KeyA", false}, screen);
  injector->inject_event(ie::Key{"KeyB", true}, screen);
  EXPECT_EQ(recorder.record_count(), 2u);
}

TEST_F(UsbPath, TheDeviceIsUsedOnlyOnTheConsolesSessionWithoutPrivacyBlock) {
  auto* device = install();
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->usb_allowed(true));
  EXPECT_FALSE(device->usb_allowed(false));
  blocked = true;
  EXPECT_FALSE(device->usb_allowed(true));
  blocked = false;
  console = 2;
  EXPECT_FALSE(device->usb_allowed(true));
  console = 1;
  EXPECT_TRUE(device->usb_allowed(true));
}

TEST_F(UsbPath, AnUnknownProcessSessionNeverUsesTheDevice) {
  env.process_session = [] { return std::optional<std::uint32_t>(); };
  env.console_session = [] { return platform::kNoSession; };
  auto* device = install();
  EXPECT_FALSE(device->usb_allowed(true));
}

TEST_F(UsbPath, AnUnavailableDockIsReportedOnceAndRetriedEvery15Seconds) {
  dock_down = true;
  log::Capture logs;
  install();
  // Each retry comes 15 s after the last on the test clock.
  ASSERT_TRUE(eventually([&] {
    clock.advance(std::chrono::seconds(1));
    return opens.load() >= 3;
  }));
  EXPECT_EQ(logs.count("corvane_lib::host::input::windows::usb", log::Level::info,
                       "USB keyboard and mouse unavailable, using SendInput: no driver"),
            1u);
  dock_down = false;
  ASSERT_TRUE(eventually([&] {
    clock.advance(std::chrono::seconds(1));
    return importer->connection(fmt::format("{}-1", the_dock->bus())) != nullptr;
  }));
}

TEST_F(UsbPath, TheLastInjectorUnplugsTheDevice) {
  install();
  auto connection = poll_device();
  ASSERT_TRUE(connection);
  injector.reset();
  EXPECT_TRUE(connection->wait_closed());
  EXPECT_EQ(importer->detaches, 1);
}

}  // namespace
}  // namespace corvane::host::input
