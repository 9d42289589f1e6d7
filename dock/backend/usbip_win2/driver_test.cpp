/*
 * Tests the usbip-win2 back end against a simulated driver, so no installed one is needed. The
 * tests that go through a dock put FakeVhciDriver in place of the program's driver and plug fake
 * devices over loopback; others hand the fake straight to open_vhci, or need no driver at all.
 * Answers are queued with inject() before the request that is to get them. The checks then look at
 * the result, the log and the sizes of the requests sent, because the size tells which layout was
 * used. Where a timeout matters, a ManualClock can stand in for real time.
 */
#include "dock/backend/usbip_win2/driver.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "dock/probe.h"
#include "dock/usbip/fake_device.h"
#include "dock/usbip/proto.h"
#include "dock/usbip/test_host.h"
#include "platform/replaceable.h"
#include "platform/sim/vhci_driver_sim.h"
#include "tests/support/eventually.h"

namespace corvane::dock::backend {
namespace {

namespace vhci = platform::vhci;
using platform::sim::FakeVhciDriver;
using testing::FakeDevice;
using corvane::testing::eventually;
using Injection = FakeVhciDriver::Injection;

// Upper bound, in real time, for waiting on other threads. Passing tests finish as soon as the
// awaited state is there, so a generous value doesn't slow them.
constexpr auto kLimit = std::chrono::seconds(10);

// The helpers from here to hangs() set only what a test wants to distort and leave the rest of the
// Injection at its defaults.
Injection fails(long error) {
  Injection i;
  i.fail = error;
  return i;
}
Injection replies(std::size_t bytes) {
  Injection i;
  i.reply_bytes = bytes;
  return i;
}
Injection answers_port(std::int32_t port) {
  Injection i;
  i.port = port;
  return i;
}
Injection answers_count(std::int32_t count) {
  Injection i;
  i.count = count;
  return i;
}
// With honour_cancel the hung request ends once it is cancelled. Without it the request outlasts
// the cancellation too, which takes vhci_request into the branch that abandons the block.
Injection hangs(bool honour_cancel) {
  Injection i;
  i.hang = true;
  i.honour_cancel = honour_cancel;
  return i;
}

// The driver version that speaks `layout` of `family` (both 0-based).
FakeVhciDriver::Layout driver_version(std::size_t family, std::size_t layout) {
  // The indices follow layout_families(): (0, 1) gives 1132-byte records, 1120-byte attach
  // requests and 1100-byte stop requests. The fake thus follows the table by itself, and tests
  // that must pin a size spell the number out.
  const LayoutFamily& f = layout_families()[family];
  const RequestLayout& l = f.layouts[layout];
  FakeVhciDriver::Layout v;
  v.record_size = f.record_size;
  v.record_text_offset = f.record_text_offset;
  v.attach_size = l.attach_size;
  v.attach_text_offset = l.attach_text_offset;
  v.option_offset = l.option_offset;
  v.stop_size = l.stop_size;
  v.stop_text_offset = l.stop_text_offset;
  return v;
}

// Imports like the driver does: over the dock's loopback server, with the
// USB/IP test host; the connection lives until the device is detached.
FakeVhciDriver::Import loopback_import() {
  return [](const std::string& host, const std::string& service, const std::string& busid)
             -> std::expected<std::shared_ptr<void>, long> {
    if (host != "127.0.0.1") return std::unexpected(vhci::kErrorInvalidParameter);
    auto imported = testing::import_device(SocketAddress::loopback_v4(static_cast<std::uint16_t>(std::stoi(service))), busid);
    // A refused import and a failed connection end in the same error, which is the "os error 31"
    // that the filter test expects.
    if (!imported || imported->status != 0) return std::unexpected(31L);  // ERROR_GEN_FAILURE
    // Converting to shared_ptr<void> keeps the deleter of the real type, so the connection is
    // destroyed when the last copy of the pointer goes.
    return std::shared_ptr<testing::TestHostConnection>(std::move(imported->connection));
  };
}

// Returns the sizes, in sending order, of the requests that carried `code`. One comparison then
// checks both how many there were and which layout each one used.
std::vector<std::uint32_t> codes(const std::vector<FakeVhciDriver::Sent>& sent, std::uint32_t code) {
  std::vector<std::uint32_t> sizes;
  for (const auto& s : sent) {
    if (s.code == code) sizes.push_back(static_cast<std::uint32_t>(s.size));
  }
  return sizes;
}

// A dock opened through the program's own back-end choice, over a simulated driver.
struct DriverDock : ::testing::Test {
  // The first option is false by default because the test host does not connect from the kernel;
  // the filter test passes true to get its import refused.
  void open(FakeVhciDriver::Layout layout, DockOptions options = {false, std::nullopt}) {
    driver.emplace(layout, loopback_import());
    // This has to precede open_dock: open_usbip_win2_backend takes no driver argument, so the fake
    // can reach it only by replacing the program's own.
    replacement.emplace(*driver);
    DockSetup setup;
    setup.options = options;
    setup.open_backend = open_usbip_win2_backend;
    auto d = open_dock(setup);
    ASSERT_TRUE(d) << d.error().display();
    dock = *d;
  }
  // The dock goes first, while the fake is still in place, and only then is the replacement
  // undone. The wait for detached threads comes before the fixture's members are destroyed, so a
  // late thread can't touch a driver that is gone.
  void TearDown() override {
    plugged.clear();
    dock.reset();
    replacement.reset();
    EXPECT_TRUE(wait_detached_threads_ended(kLimit));
  }
  std::optional<FakeVhciDriver> driver;
  std::optional<platform::testing::ScopedReplacement<vhci::VhciDriver>> replacement;
  std::shared_ptr<Dock> dock;
  std::vector<Plugged> plugged;
};

// Follows one device through its whole life. The first layout fits at once, so a single attach of
// 1124 bytes is sent; unplugging sends one detach and one stop request, the latter of 1108 bytes.
TEST_F(DriverDock, APluggedDeviceIsImportedThroughTheDriverAndUnpluggingLetsItGo) {
  open(driver_version(0, 0));
  auto p = dock->plug(std::make_shared<FakeDevice>());
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->attached().port, 1u);
  EXPECT_TRUE(eventually([&] { return p->connected(); }));
  const auto imported = driver->imported();
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].busid, p->busid());
  EXPECT_EQ(imported[0].host, "127.0.0.1");
  EXPECT_EQ(imported[0].service, std::to_string(p->attached().address.port()));
  EXPECT_EQ(codes(driver->sent(), kIoctlAttachNewer), std::vector<std::uint32_t>{1124});
  p->unplug();
  EXPECT_FALSE(p->connected());
  EXPECT_TRUE(driver->imported().empty());
  EXPECT_EQ(codes(driver->sent(), kIoctlDetach), std::vector<std::uint32_t>{8});
  EXPECT_EQ(codes(driver->sent(), kIoctlStopAttachAttempts), std::vector<std::uint32_t>{1108});
}

// The driver takes 1120 bytes, the second layout, so the first plug costs two attach requests. The
// second plug starts from the remembered layout and costs one, which gives 1124, 1120, 1120.
TEST_F(DriverDock, AFamilyOneDriverThatRefusesTheFirstLayoutIsAttachedWithTheSecondFromThenOn) {
  open(driver_version(0, 1));
  auto first = dock->plug(std::make_shared<FakeDevice>());
  ASSERT_TRUE(first) << first.error().display();
  auto second = dock->plug(std::make_shared<FakeDevice>());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(codes(driver->sent(), kIoctlAttachNewer), (std::vector<std::uint32_t>{1124, 1120, 1120}));
  first->unplug();
  second->unplug();
  // The stop request found its layout the same way, once.
  EXPECT_EQ(codes(driver->sent(), kIoctlStopAttachAttempts), (std::vector<std::uint32_t>{1108, 1100, 1100}));
}

// The newer code is tried once, with 1120 bytes. The older code then carries 1120 and 1116 bytes
// for the first device and only 1116 for the second, so both the code and the layout are
// remembered. No stop request goes out at all, even on unplugging.
TEST_F(DriverDock, ADriverWithoutTheNewerAttachCodeGetsTheOlderOneAndNoStopRequests) {
  auto layout = driver_version(1, 1);
  layout.newer_attach_code = false;
  open(layout);
  auto p = dock->plug(std::make_shared<FakeDevice>());
  ASSERT_TRUE(p) << p.error().display();
  auto q = dock->plug(std::make_shared<FakeDevice>());
  ASSERT_TRUE(q) << q.error().display();
  const auto sent = driver->sent();
  // 0.9.8.0's request is refused by size, then 0.9.7.8's with the newer code, then the older code.
  EXPECT_EQ(codes(sent, kIoctlAttachNewer), (std::vector<std::uint32_t>{1120}));
  EXPECT_EQ(codes(sent, kIoctlAttachOlder), (std::vector<std::uint32_t>{1120, 1116, 1116}));
  p->unplug();
  q->unplug();
  EXPECT_TRUE(codes(driver->sent(), kIoctlStopAttachAttempts).empty());
}

// The server's filter refuses the connection, so the fake reports error 31 to the back end.
// UsbipWin2Backend::attach sees that the refusal counter moved during the attempt and appends the
// hint to the driver's own error text.
TEST_F(DriverDock, AnImportTheFilterRefusedSaysHowToAllowIt) {
  open(driver_version(2, 0), DockOptions{true, std::nullopt});  // the test host is no kernel
  auto p = dock->plug(std::make_shared<FakeDevice>());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, DockErrorKind::AttachFailed);
  EXPECT_EQ(p.error().display(),
            "usbip-win2 could not attach the device: os error 31 (the import was refused because the connection did not "
            "come from the kernel; set DockOptions::restrict_importers to false to allow it)");
}

// Covers a reply that is too short, a port below 1 and a plain driver error. Each must fail the
// plug without leaving anything registered.
TEST_F(DriverDock, AnAttachReplyTheDockCannotUseFailsThePlugAndFreesTheSlot) {
  struct Case {
    FakeVhciDriver::Injection reply;
    DockErrorKind kind;
    std::string display;
  } cases[] = {
      {replies(4), DockErrorKind::AttachFailed, "usbip-win2 returned 4 bytes"},
      {answers_port(0), DockErrorKind::AttachFailed, "usbip-win2 returned port 0"},
      {fails(vhci::kErrorAccessDenied), DockErrorKind::AttachFailed,
       "usbip-win2 could not attach the device: Access is denied. (os error 5)"},
  };
  open(driver_version(0, 0));
  for (const auto& c : cases) {
    driver->inject(kIoctlAttachNewer, c.reply);
    auto device = std::make_shared<FakeDevice>();
    auto p = dock->plug(device);
    ASSERT_FALSE(p) << c.display;
    EXPECT_EQ(p.error().kind, c.kind);
    EXPECT_EQ(p.error().display(), c.display);
    // The injected answer was used up by the failed plug, so this one gets the driver's normal
    // reply. Getting device number 1 in each round shows that the slot was given back, both by the
    // failure and by the unplug.
    auto again = dock->plug(device);  // the slot and the device are free again
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->device_number(), 1);
    again->unplug();
  }
}

TEST_F(DriverDock, AnImportOfAnUnknownBusidCancelsTheDriversRetries) {
  open(driver_version(0, 1));
  log::Capture logs;
  // The two answers are used in turn by one stop_attach_attempts call: the first counts as a
  // layout refusal and moves the loop from the 1108-byte request to the 1100-byte one, which is
  // then answered with a count of 2.
  driver->inject(kIoctlStopAttachAttempts, fails(vhci::kErrorInvalidUserBuffer));
  driver->inject(kIoctlStopAttachAttempts, answers_count(2));
  auto p = dock->plug(std::make_shared<FakeDevice>());
  ASSERT_TRUE(p);
  const auto server = p->attached().address;
  // The server has no device under this busid, so the import is answered with a non-zero status
  // and the unknown-import hook gets to run.
  auto imported = testing::import_device(server, "9-9");
  ASSERT_TRUE(imported);
  EXPECT_NE(imported->status, 0u);
  // The line need not be in the log yet when import_device returns, so it is polled for.
  EXPECT_TRUE(eventually([&] {
    return logs.contains("corvane_dock::backend::usbip_win2::imp", log::Level::debug,
                         "cancelled 2 stale re-attach attempt(s) for 9-9");
  }));
  const auto sent = driver->sent();
  ASSERT_FALSE(codes(sent, kIoctlStopAttachAttempts).empty());
  EXPECT_EQ(sent.back().code, kIoctlStopAttachAttempts);
}

// ---- the host controller on its own ----

struct Controller : ::testing::Test {
  // `clock` is declared before `driver` because members are initialised in that order and the
  // driver's constructor is given the clock.
  explicit Controller(FakeVhciDriver::Layout layout = driver_version(0, 0)) : driver(layout, loopback_import(), clock) {}
  std::shared_ptr<Vhci> open() {
    auto v = open_vhci(driver, clock);
    EXPECT_TRUE(v) << v.error().display();
    return v ? *v : nullptr;
  }
  ManualClock clock;
  FakeVhciDriver driver;
};

// Nothing has been attached when the probe reports, so a family with two layouts is named by both,
// even though the fake speaks just one of them. The 1200-byte records match no family, which leads
// to the search for the tool and, without one, to DriverIncompatible.
TEST(ProbeTest, TheProbeReportsWhatTheDockWouldUse) {
  auto unknown = driver_version(0, 0);
  unknown.record_size = 1200;
  auto unopenable = driver_version(0, 0);
  struct Case {
    FakeVhciDriver::Layout layout;
    bool present;
    std::optional<long> open_error;
    BackendProbe expected;
  } cases[] = {
      {driver_version(0, 1), true, {}, {true, DockErrorKind::Io, "usbip-win2 (0.9.8.1 or 0.9.8.2+ request layout)"}},
      {driver_version(1, 0), true, {}, {true, DockErrorKind::Io, "usbip-win2 (0.9.8.0 or 0.9.7.8 request layout)"}},
      {driver_version(2, 0), true, {}, {true, DockErrorKind::Io, "usbip-win2 (0.9.7.0-0.9.7.7 request layout)"}},
      {driver_version(0, 0), false, {}, {false, DockErrorKind::BackendUnavailable,
                                         "usbip-win2 is not installed (its virtual host controller was not found); "
                                         "install it from https://github.com/vadimgrn/usbip-win2/releases"}},
      {unopenable, true, vhci::kErrorAccessDenied, {false, DockErrorKind::BackendUnavailable,
                                                     "cannot open usbip-win2's host controller: Access is denied. (os error 5)"}},
      {unknown, true, {}, {false, DockErrorKind::DriverIncompatible,
                           "the installed usbip-win2 uses a request layout this build does not know, and usbip.exe was "
                           "not found"}},
  };
  for (const auto& c : cases) {
    FakeVhciDriver driver(c.layout, loopback_import());
    driver.set_present(c.present);
    driver.set_open_error(c.open_error);
    platform::testing::ScopedReplacement<vhci::VhciDriver> replaced(driver);
    const BackendProbe probe = probe_dock_backend();
    EXPECT_EQ(probe.available, c.expected.available) << c.expected.detail;
    EXPECT_EQ(probe.detail, c.expected.detail);
    // The kind has a meaning only for an unavailable back end; the Io in the first three rows
    // merely fills the field.
    if (!c.expected.available) {
      EXPECT_EQ(probe.kind, c.expected.kind) << c.expected.detail;
    }
  }
}

TEST(ProbeTest, LinuxHasNoHostController) {
  auto v = open_vhci();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, DockErrorKind::BackendUnavailable);
}

// The first reply leaves 1131 bytes after the 4-byte header, one short of a 1132-byte record, and
// is rejected as a whole. A bare header is valid and means that no device is imported.
TEST_F(Controller, AListingMustHoldWholeRecords) {
  auto v = open();
  ASSERT_TRUE(v);
  driver.inject(kIoctlList, replies(4 + 1131));
  auto broken = list_imported_devices(*v);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().debug(), "Os(1784)");
  driver.inject(kIoctlList, replies(4));
  auto empty = list_imported_devices(*v);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A negative count is raised to 0, and an error such as access denied also gives 0. Neither turns
// later stop requests off.
TEST_F(Controller, AStopRequestAnswersTheCountOrZero) {
  auto v = open();
  ASSERT_TRUE(v);
  const std::pair<FakeVhciDriver::Injection, std::int32_t> cases[] = {
      {answers_count(7), 7}, {answers_count(-3), 0}, {fails(vhci::kErrorAccessDenied), 0}};
  for (const auto& [reply, count] : cases) {
    driver.inject(kIoctlStopAttachAttempts, reply);
    EXPECT_EQ(stop_attach_attempts(*v, "1-1", "47240", "127.0.0.1"), count);
  }
}

// The Attached value still names port 3, but the driver's list is empty, so the port alone must
// not cause a detach request. The stop request goes out regardless.
TEST_F(Controller, DetachingADeviceTheDriverNoLongerListsSendsNothingButTheStop) {
  auto v = open();
  ASSERT_TRUE(v);
  DriverMechanism mechanism(v);
  mechanism.detach(ImportTexts{"127.0.0.1", "47240", "1-1"}, Attached{3, SocketAddress::loopback_v4(47240)});
  EXPECT_TRUE(codes(driver.sent(), kIoctlDetach).empty());
  EXPECT_EQ(codes(driver.sent(), kIoctlStopAttachAttempts).size(), 1u);
}

// Real time: after a failed detach the record stays listed, and the dock
// waits its 2 s for it to go.
TEST(DetachSlow, ADetachOfADeviceAlreadyGoneIsNotWarnedAbout) {
  const std::pair<long, std::size_t> cases[] = {{vhci::kErrorDeviceNotConnected, 0}, {vhci::kErrorAccessDenied, 1}};
  // No clock is passed here, so the driver and the mechanism run on real time.
  FakeVhciDriver driver(driver_version(0, 0), loopback_import());
  auto v = open_vhci(driver);
  ASSERT_TRUE(v);
  DriverMechanism mechanism(*v);
  for (const auto& [error, warnings] : cases) {
    driver.add_stale({4, "127.0.0.1", "47240", "1-1", nullptr});
    driver.inject(kIoctlDetach, fails(error));
    log::Capture logs;
    // The empty Attached carries no port, so the record has to be found by its texts.
    mechanism.detach(ImportTexts{"127.0.0.1", "47240", "1-1"}, Attached{});
    EXPECT_EQ(logs.count("corvane_dock::backend::usbip_win2::imp", log::Level::warn, "usbip-win2 could not detach the device"),
              warnings)
        << error;
    // No failure is queued this time, so the detach succeeds and the next round starts with an
    // empty list.
    mechanism.detach(ImportTexts{"127.0.0.1", "47240", "1-1"}, Attached{});  // clears the entry
    EXPECT_TRUE(driver.imported().empty());
  }
}

TEST_F(Controller, ARequestThatTimesOutIsCancelledAndOneThatIgnoresItIsAbandoned) {
  auto v = open();
  ASSERT_TRUE(v);
  DriverMechanism mechanism(v);
  for (const bool honours : {true, false}) {
    const std::size_t abandoned_before = abandoned_requests();
    // wait_blocked_waits counts over the driver's whole life. The first round blocks once, as its
    // cancelled request ends without a second blocking wait, so the second round starts from 1 and
    // waits for 2 and then 3.
    const std::size_t waits = honours ? 0 : 1;
    driver.inject(kIoctlAttachNewer, hangs(honours));
    log::Capture logs;
    std::optional<DockResult<std::uint32_t>> result;
    std::thread attach([&] { result = mechanism.attach(ImportTexts{"127.0.0.1", "47240", "1-1"}); });
    // The clock may move only after the request has begun to wait; otherwise the timeout would be
    // counted from the later time and the attach would not end.
    ASSERT_TRUE(driver.wait_blocked_waits(waits + 1, kLimit));
    clock.advance(kAttachTimeout);
    if (!honours) {
      ASSERT_TRUE(driver.wait_blocked_waits(waits + 2, kLimit));
      // Equals kCancelWait, the second wait that vhci_request grants a cancelled request before it
      // gives up.
      clock.advance(std::chrono::seconds(5));
    }
    attach.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().kind, DockErrorKind::Timeout);
    EXPECT_EQ(result->error().display(), "usbip-win2 could not attach the device: timed out");
    // The count is kept for the whole process and never falls, so only the difference is checked.
    EXPECT_EQ(abandoned_requests() - abandoned_before, honours ? 0u : 1u);
    EXPECT_EQ(logs.contains("corvane_dock::backend::usbip_win2::vhci", log::Level::warn,
                            "usbip-win2 request 0x22e018 ignored cancellation; abandoning it"),
              !honours);
  }
  // The abandoned operation outlives this test in the process-wide list, so the hung request is
  // let go while its driver still exists.
  driver.release_hung();
}

TEST(TextFieldTest, TextsAreCutToLeaveTheirNul) {
  for (const std::size_t width : {std::size_t{32}, std::size_t{1025}}) {
    std::vector<std::uint8_t> record(width + 8, 0xFF);
    // For width 32 the text has 42 characters, of which 31 are kept at bytes 4 to 34. Byte 35 gets
    // the NUL, and byte 36 must still be 0xFF.
    put_text_field(record, 4, width, std::string(width + 10, 'a'));
    EXPECT_EQ(record[4 + width - 2], 'a');
    EXPECT_EQ(record[4 + width - 1], 0);
    EXPECT_EQ(record[4 + width], 0xFF);  // nothing past the field
  }
}

TEST(StaleTest, OnlyAttachmentsOfDocksNoLongerRunningArePluggedOut) {
  // A port of the dock range that serves, and one that does not.
  std::optional<UsbipServer::Started> live;
  std::uint16_t live_number = 0, dead = 0;
  // The live port is looked for from the top of the range and the dead one from the bottom, and a
  // port qualifies as dead only if connecting to it fails.
  for (std::uint16_t p = kDockFirstPort + kDockPorts - 1; p >= kDockFirstPort && !live; --p) {
    if (auto started = UsbipServer::start({SocketAddress::loopback_v4(p)}, {}, {})) live = std::move(*started), live_number = p;
  }
  ASSERT_TRUE(live) << "every port of the dock range is taken";
  for (std::uint16_t p = kDockFirstPort; p < kDockFirstPort + kDockPorts && !dead; ++p) {
    if (p != live_number && !connect_with_timeout(SocketAddress::loopback_v4(p), std::chrono::milliseconds(200))) dead = p;
  }
  ASSERT_NE(dead, 0);
  ManualClock clock;
  FakeVhciDriver driver(driver_version(0, 0), loopback_import(), clock);
  const std::string live_port = std::to_string(live_number), dead_port = std::to_string(dead);
  // Only entry 1 meets every condition for removal. Entry 2 has a running server, 3 another host,
  // 4 a port outside the dock range and 5 a text that is not a busid; each of them differs in that
  // one point and must stay.
  driver.add_stale({1, "127.0.0.1", dead_port, "1000-1", nullptr});
  driver.add_stale({2, "127.0.0.1", live_port, "1000-2", nullptr});
  driver.add_stale({3, "10.0.0.1", dead_port, "1000-3", nullptr});
  driver.add_stale({4, "127.0.0.1", "12345", "1000-4", nullptr});
  driver.add_stale({5, "127.0.0.1", dead_port, "not-a-busid", nullptr});
  auto v = open_vhci(driver, clock);
  ASSERT_TRUE(v);
  log::Capture logs;
  plug_out_stale_attachments(**v, 0);
  live->server->stop();
  std::vector<std::int32_t> left;
  for (const auto& i : driver.imported()) left.push_back(i.port);
  EXPECT_EQ(left, (std::vector<std::int32_t>{2, 3, 4, 5}));
  EXPECT_TRUE(logs.contains("corvane_dock::dock", log::Level::info,
                            fmt::format("plugging out stale device 127.0.0.1:{}/1000-1 on port 1", dead_port)));
  // One stop request, for the one device plugged out; the entries left alone cause none.
  EXPECT_EQ(codes(driver.sent(), kIoctlStopAttachAttempts).size(), 1u);
}

}  // namespace
}  // namespace corvane::dock::backend
