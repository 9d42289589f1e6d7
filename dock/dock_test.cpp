#include "dock/dock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.h"
#include "base/thread.h"
#include "dock/backend/loopback_importer.h"
#include "dock/usbip/fake_device.h"
#include "dock/usbip/test_host.h"
#include "tests/support/eventually.h"

namespace corvane::dock {
namespace {

using backend::LoopbackImporter;
using testing::FakeDevice;

struct DockFixture : ::testing::Test {
  void open(DockOptions options = {false, std::nullopt}) {
    auto d = open_dock(backend::loopback_dock_setup(importer, options));
    ASSERT_TRUE(d) << d.error().display();
    dock = *d;
  }
  void TearDown() override {
    plugged.clear();
    dock.reset();
    EXPECT_TRUE(wait_detached_threads_ended(std::chrono::seconds(10)));
  }
  std::shared_ptr<LoopbackImporter::Shared> importer = std::make_shared<LoopbackImporter::Shared>();
  std::shared_ptr<Dock> dock;
  std::vector<Plugged> plugged;
};

TEST_F(DockFixture, APluggedDeviceIsImportedAndUnpluggingEndsItsConnection) {
  open();
  auto device = std::make_shared<FakeDevice>();
  log::Capture logs;
  auto p = dock->plug(device);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->busid(), fmt::format("{}-1", dock->bus()));
  EXPECT_GE(dock->bus(), 1000);
  EXPECT_LE(dock->bus(), 60999);
  EXPECT_TRUE(p->connected());
  EXPECT_EQ(p->attached().port, 1u);
  EXPECT_TRUE(logs.contains("corvane_dock::dock", log::Level::info,
                            fmt::format("plugged AnyDevice(1234:5678) as {} (Attached {{ port: Some(1), address: 127.0.0.1:",
                                        p->busid())));
  auto connection = importer->connection(p->busid());
  ASSERT_TRUE(connection);
  p->unplug();
  EXPECT_FALSE(p->connected());
  EXPECT_TRUE(connection->wait_closed());
  p->unplug();
  EXPECT_EQ(importer->detaches, 1);  // unplugging twice detaches once
  EXPECT_TRUE(logs.contains("corvane_dock::dock", log::Level::info, "unplugged " + p->busid()));
}

TEST_F(DockFixture, ADeviceIsPluggedOnceAndGetsTheLowestFreeSlot) {
  open();
  auto a = std::make_shared<FakeDevice>(false), b = std::make_shared<FakeDevice>(false);
  auto pa = dock->plug(a);
  ASSERT_TRUE(pa);
  auto again = dock->plug(a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, DockErrorKind::InvalidArgument);
  EXPECT_EQ(again.error().message, "the device is already plugged");
  auto pb = dock->plug(b);
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->device_number(), 2);
  pa->unplug();
  auto pa2 = dock->plug(a);
  ASSERT_TRUE(pa2);
  EXPECT_EQ(pa2->device_number(), 1);
}

TEST_F(DockFixture, SixteenSlots) {
  importer->enumerate = false;
  open();
  std::vector<std::shared_ptr<FakeDevice>> devices;
  for (int i = 0; i < 17; ++i) devices.push_back(std::make_shared<FakeDevice>(false));
  for (int i = 0; i < 16; ++i) {
    auto p = dock->plug(devices[i]);
    ASSERT_TRUE(p) << i;
    plugged.push_back(std::move(*p));
  }
  auto full = dock->plug(devices[16]);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, DockErrorKind::NoFreeSlot);
  EXPECT_EQ(full.error().message, "every device slot of the dock is in use");
  plugged[4].unplug();
  auto fifth = dock->plug(devices[16]);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->device_number(), 5);
}

TEST_F(DockFixture, AFailedAttachLeavesTheSlotFree) {
  open();
  auto device = std::make_shared<FakeDevice>(false);
  importer->fail_next = DockError{DockErrorKind::AttachFailed, "no", std::nullopt};
  auto failed = dock->plug(device);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no");
  auto retry = dock->plug(device);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->device_number(), 1);
}

TEST_F(DockFixture, ImportsFromAnotherProcessThanTheKernelAreRefusedAndSaidSo) {
  // Who counts as the kernel here is pid 1, which this test is not.
  open({true, 1});
  auto device = std::make_shared<FakeDevice>(false);
  auto refused = dock->plug(device);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DockErrorKind::AttachFailed);
  EXPECT_EQ(refused.error().message,
            "the server answered the import with status 1 (the import was refused because the connection did not come "
            "from the kernel; set DockOptions::restrict_importers to false to allow it)");
}

TEST_F(DockFixture, TheKernelOwnersImportsAreAllowed) {
  open({true, static_cast<int>(::getpid())});
  auto p = dock->plug(std::make_shared<FakeDevice>(false));
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_TRUE(p->connected());
}

TEST_F(DockFixture, WithEveryPreferredPortTakenTheSystemChoosesOne) {
  auto blocker = UsbipServer::start({SocketAddress::loopback_v4(0)});
  ASSERT_TRUE(blocker);
  auto setup = backend::loopback_dock_setup(importer);
  setup.ports = {blocker->address.port()};
  auto d = open_dock(setup);
  ASSERT_TRUE(d) << d.error().display();
  dock = *d;
  auto p = dock->plug(std::make_shared<FakeDevice>(false));
  ASSERT_TRUE(p);
  EXPECT_NE(p->attached().address.port(), blocker->address.port());
  EXPECT_NE(p->attached().address.port(), 0);
}

TEST(DockError, DisplayAndDebugForms) {
  const DockError plain{DockErrorKind::Timeout, "usbip.exe did not finish in time", std::nullopt};
  EXPECT_EQ(plain.display(), "usbip.exe did not finish in time");
  EXPECT_EQ(plain.debug(), "Error { kind: Timeout, message: \"usbip.exe did not finish in time\", source: None }");
  const auto os = DockError::from_os("cannot open", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(os.kind, DockErrorKind::PermissionDenied);
  EXPECT_EQ(os.display(), "cannot open: Permission denied");
  EXPECT_EQ(DockError::classify(std::make_error_code(std::errc::timed_out)), DockErrorKind::Timeout);
  EXPECT_EQ(DockError::classify(std::make_error_code(std::errc::connection_refused)), DockErrorKind::Io);
}

TEST(DockBus, SipHashMatchesTheReferenceVectors) {
  // SipHash-2-4 of the reference paper under the keys 00..0F: the empty
  // input, and the 15 bytes 00..0E.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0F0E0D0C0B0A0908ULL;
  EXPECT_EQ(siphash(2, 4, k0, k1, {}), 0x726fdb47dd0e0e31ULL);
  std::vector<std::uint8_t> fifteen(15);
  for (std::uint8_t i = 0; i < 15; ++i) fifteen[i] = i;
  EXPECT_EQ(siphash(2, 4, k0, k1, fifteen), 0xa129ca6149be45e5ULL);
  const auto bus = choose_bus_number();
  EXPECT_GE(bus, 1000);
  EXPECT_LE(bus, 60999);
}

}  // namespace
}  // namespace corvane::dock
