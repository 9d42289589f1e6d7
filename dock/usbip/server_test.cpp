#include "dock/usbip/server.h"

#include <gtest/gtest.h>

#include "base/thread.h"
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "base/log.h"
#include "dock/usbip/fake_device.h"
#include "dock/usbip/proto.h"
#include "dock/usbip/test_host.h"
#include "tests/support/eventually.h"

namespace corvane::dock {
namespace {

using corvane::testing::eventually;
using testing::FakeDevice;

struct ServerFixture : ::testing::Test {
  void start(AcceptFilter filter = {}, UnknownImportHook hook = {}) {
    auto started = UsbipServer::start({SocketAddress::loopback_v4(0)}, std::move(filter), std::move(hook));
    ASSERT_TRUE(started) << started.error().chain();
    server = started->server;
    device = std::make_shared<FakeDevice>();
    server->add_device(1, 1, device);
  }
  void TearDown() override {
    if (server) server->stop();
    EXPECT_TRUE(wait_detached_threads_ended(std::chrono::seconds(10)));
  }
  std::shared_ptr<UsbipServer> server;
  std::shared_ptr<FakeDevice> device;
};

TEST_F(ServerFixture, AnotherVersionIsClosedWithoutAnAnswer) {
  start();
  auto fd = connect_with_timeout(server->address(), std::chrono::seconds(5));
  ASSERT_TRUE(fd);
  const auto h = usbip::encode_op_header({0x0106, usbip::kReqDevlist, 0});
  ASSERT_TRUE(send_all(fd->get(), h));
  std::uint8_t byte;
  EXPECT_EQ(::recv(fd->get(), &byte, 1, 0), 0);
}

TEST_F(ServerFixture, DeviceListDescribesEveryServedDevice) {
  start();
  auto devices = testing::list_devices(server->address());
  ASSERT_TRUE(devices) << devices.error().chain();
  ASSERT_EQ(devices->size(), 1u);
  const auto& d = devices->front();
  EXPECT_EQ(d.path, "/sys/devices/platform/corvane-dock/1-1");
  EXPECT_EQ(d.busid, "1-1");
  EXPECT_EQ(d.busnum, 1u);
  EXPECT_EQ(d.devnum, 1u);
  EXPECT_EQ(d.speed, 2u);
  EXPECT_EQ(d.vendor, 0x1234);
  EXPECT_EQ(d.product, 0x5678);
  EXPECT_EQ(d.bcd_device, 0x0100);
  EXPECT_EQ(d.configuration_value, 1);
  EXPECT_EQ(d.num_configurations, 1);
  // Interface 1 has alternate settings 0 and 1: one record each for 0 and 1.
  ASSERT_EQ(d.interfaces.size(), 2u);
  EXPECT_EQ(d.interfaces[0], (std::array<std::uint8_t, 3>{3, 0, 0}));
  EXPECT_EQ(d.interfaces[1], (std::array<std::uint8_t, 3>{1, 2, 0}));
}

TEST_F(ServerFixture, RefusedConnectionsListNothingAndCannotImport) {
  start([](int) { return false; });
  auto devices = testing::list_devices(server->address());
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  log::Capture logs;
  auto imported = testing::import_device(server->address(), "1-1");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->status, usbip::kRefused);
  EXPECT_TRUE(eventually([&] { return logs.contains("corvane_dock::usbip::server", log::Level::warn, "refused a USB/IP import from 127.0.0.1:"); }));
}

TEST_F(ServerFixture, ASecondImportIsBusyUntilTheFirstEnds) {
  start();
  auto first = testing::import_device(server->address(), "1-1");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, usbip::kImported);
  EXPECT_EQ(first->device->busid, "1-1");
  auto second = testing::import_device(server->address(), "1-1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, usbip::kBusy);
  first->connection.reset();
  ASSERT_TRUE(eventually([&] { return !device->link().attached(); }));
  auto third = testing::import_device(server->address(), "1-1");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, usbip::kImported);
}

TEST_F(ServerFixture, BusidsThatDoNotFormatBackAreUnknown) {
  std::mutex mutex;
  std::vector<std::string> reported;
  start({}, [&](const std::string& busid, const SocketAddress& local) {
    std::lock_guard lock(mutex);
    reported.push_back(busid + "@" + std::to_string(local.port()));
  });
  const std::string whole32 = "1-" + std::string(30, '1');
  for (const std::string busid : {"1-01", "01-1", "+1-1", "1-1-1", "2-1", "65536-1", "", whole32.c_str()}) {
    auto imported = testing::import_device(server->address(), busid);
    ASSERT_TRUE(imported) << busid;
    EXPECT_EQ(imported->status, usbip::kNoSuchDevice) << busid;
  }
  // The hook runs once the importer has closed; a busid of 32 bytes is taken whole.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return reported.size() == 8;
  }));
  std::lock_guard lock(mutex);
  const std::string port = std::to_string(server->address().port());
  EXPECT_NE(std::ranges::find(reported, whole32 + "@" + port), reported.end());
  EXPECT_NE(std::ranges::find(reported, "1-01@" + port), reported.end());
}

TEST_F(ServerFixture, StopEndsLinkedConnections) {
  start();
  auto imported = testing::import_device(server->address(), "1-1");
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, usbip::kImported);
  server->stop();
  EXPECT_TRUE(imported->connection->wait_closed());
  EXPECT_TRUE(eventually([&] { return !device->link().attached(); }));
  EXPECT_FALSE(connect_with_timeout(server->address(), std::chrono::seconds(1)));
}

// A filter that holds every call until released, and counts them.
struct HeldFilterFixture : ServerFixture {
  void TearDown() override {
    release();
    ServerFixture::TearDown();
  }
  AcceptFilter filter() {
    return [this](int) {
      std::unique_lock lock(mutex);
      ++calls;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return true;
    };
  }
  bool wait_calls(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  platform::UniqueFd connect() {
    auto fd = connect_with_timeout(server->address(), std::chrono::seconds(5));
    EXPECT_TRUE(fd) << fd.error().chain();
    if (!fd) return {};
    // A server that never answers fails the test instead of hanging it.
    EXPECT_TRUE(set_receive_timeout(fd->get(), std::chrono::seconds(10)));
    return std::move(*fd);
  }
  static bool ask_for_the_list(int fd) { return send_all(fd, usbip::encode_op_header({usbip::kVersion, usbip::kReqDevlist, 0})).has_value(); }
  // The reply's code, once the server has answered and closed.
  static std::optional<std::uint16_t> reply_code(int fd) {
    std::uint8_t header[usbip::kOpHeaderSize];
    if (!receive_exact(fd, header)) return std::nullopt;
    return usbip::decode_op_header(header).code;
  }

  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool released = false;
};

TEST_F(HeldFilterFixture, ChecksPastSixteenHandshakesRunBesideEachOtherAndAreBounded) {
  start(filter());
  // Sixteen handshakes whose filter doesn't answer.
  std::vector<platform::UniqueFd> listing;
  for (int i = 0; i < 16; ++i) {
    listing.push_back(connect());
    ASSERT_TRUE(ask_for_the_list(listing.back().get()));
  }
  ASSERT_TRUE(wait_calls(16));
  // Past them the filter is asked about each connection at once: a check
  // that doesn't answer holds up none of the connections behind it.
  std::vector<platform::UniqueFd> checked;
  for (int i = 0; i < UsbipServer::kChecksInFlight; ++i) {
    checked.push_back(connect());
    ASSERT_TRUE(wait_calls(16 + i + 1)) << "check " << i + 1;
  }
  // One more while they run is closed unchecked.
  auto unchecked = connect();
  std::uint8_t byte;
  EXPECT_EQ(::recv(unchecked.get(), &byte, 1, 0), 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 16 + UsbipServer::kChecksInFlight);
  }
  release();
  for (auto& fd : checked) ASSERT_TRUE(ask_for_the_list(fd.get()));
  for (auto* group : {&listing, &checked}) {
    for (auto& fd : *group) EXPECT_EQ(reply_code(fd.get()), usbip::kRepDevlist);
  }
  // The places are free again.
  auto after = connect();
  ASSERT_TRUE(ask_for_the_list(after.get()));
  EXPECT_EQ(reply_code(after.get()), usbip::kRepDevlist);
}

TEST_F(ServerFixture, RefusedImportsAreLoggedAFewTimesAWhile) {
  start([](int) { return false; });
  log::Capture logs;
  const auto began = std::chrono::steady_clock::now();
  constexpr int kImports = 100;
  for (int i = 0; i < kImports; ++i) {
    auto imported = testing::import_device(server->address(), "1-1");
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->status, usbip::kRefused);
  }
  ASSERT_TRUE(wait_detached_threads_ended(std::chrono::seconds(10)));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  const auto lines = logs.count("corvane_dock::usbip::server", log::Level::warn, "refused a USB/IP import from");
  EXPECT_GE(lines, 1u);
  // Ten lines for each started 10 s, the one after them saying how many were left out.
  EXPECT_LE(lines, 10u * (1 + static_cast<std::size_t>(seconds.count()) / 10)) << kImports << " imports in " << seconds.count() << " s";
}

TEST(ServerStart, TakesTheFirstCandidateThatBinds) {
  auto taken = UsbipServer::start({SocketAddress::loopback_v4(0)});
  ASSERT_TRUE(taken);
  auto next = UsbipServer::start({taken->address, SocketAddress::loopback_v4(0)});
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_NE(next->address.port(), taken->address.port());
  auto none = UsbipServer::start({taken->address});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), std::errc::address_in_use);
}

}  // namespace
}  // namespace corvane::dock
