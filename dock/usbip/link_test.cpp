#include "dock/usbip/link.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/thread.h"

#include "base/log.h"
#include "dock/usbip/fake_device.h"
#include "dock/usbip/server.h"
#include "dock/usbip/test_host.h"
#include "tests/support/eventually.h"

namespace corvane::dock {
namespace {

using corvane::testing::eventually;
using testing::FakeDevice;
using testing::Reply;
using testing::Submit;

constexpr std::int32_t kStall = -32;

struct LinkFixture : ::testing::Test {
  void SetUp() override { connect(std::make_shared<FakeDevice>()); }
  void connect(std::shared_ptr<FakeDevice> d) {
    served.reset();
    device = std::move(d);
    auto started = testing::ServedDevice::start(device);
    ASSERT_TRUE(started) << started.error().chain();
    served = std::move(*started);
    host = &served->host();
  }
  // A CMD_SUBMIT that breaks the protocol ends the connection with `text`.
  void expect_protocol_error(const Submit& s, const std::string& text) {
    log::Capture logs;
    host->submit(s);
    EXPECT_TRUE(host->wait_closed()) << text;
    EXPECT_TRUE(eventually([&] {
      return logs.contains("corvane_dock::usbip::server", log::Level::debug,
                           "USB/IP connection ended: USB/IP protocol error: " + text);
    })) << text;
  }

  std::shared_ptr<FakeDevice> device;
  std::unique_ptr<testing::ServedDevice> served;
  testing::TestHostConnection* host = nullptr;
};

TEST_F(LinkFixture, EnumeratesLikeAUsbHost) {
  auto configuration = host->enumerate();
  ASSERT_TRUE(configuration) << configuration.error().chain();
  EXPECT_TRUE(std::ranges::equal(*configuration, device->descriptors().configuration()));
  auto product = host->control_in_sync(0x80, 6, 0x0302, 0x0409, 255);
  ASSERT_TRUE(product);
  EXPECT_EQ(product->data.size(), 2u + 2 * 11);  // "Fake Device"
  const auto events = device->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, LinkEvent::Kind::Connected);
  EXPECT_EQ(events[1], (LinkEvent{LinkEvent::Kind::SetConfiguration, 1}));
}

struct Violation {
  std::string name;
  Submit submit;
  std::string text;
};

class LinkProtocol : public LinkFixture, public ::testing::WithParamInterface<Violation> {};

TEST_P(LinkProtocol, ViolationsEndTheConnection) { expect_protocol_error(GetParam().submit, GetParam().text); }

Submit with(std::uint32_t direction, std::uint32_t ep, std::uint32_t length, std::uint32_t packets) {
  Submit s;
  s.direction = direction;
  s.ep = ep;
  s.length = length;
  s.packets = packets;
  return s;
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkProtocol,
                         ::testing::Values(Violation{"Direction", with(2, 1, 8, 0), "direction 2"},
                                           Violation{"Endpoint", with(1, 16, 8, 0), "endpoint 16"},
                                           Violation{"Transfer", with(1, 1, 0x1000001, 0), "transfer of 16777217 bytes"},
                                           Violation{"Packets", with(1, 3, 96, 1025), "1025 isochronous packets"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LinkFixture, AnUnknownCommandEndsTheConnection) {
  log::Capture logs;
  std::uint8_t raw[48] = {0, 0, 0, 5};
  host->send_raw(raw);
  EXPECT_TRUE(host->wait_closed());
  EXPECT_TRUE(eventually([&] { return logs.contains("corvane_dock::usbip::server", log::Level::debug, "command 0x5"); }));
  EXPECT_TRUE(eventually([&] { return !device->link().attached(); }));
  EXPECT_EQ(device->events().back().kind, LinkEvent::Kind::Disconnected);
}

TEST_F(LinkFixture, InRequestsWaitForDataInOrderAndThe257thIsStalled) {
  std::vector<std::uint32_t> seqnums;
  // 0xFFFFFFFF packets on an interrupt endpoint is an ordinary transfer.
  Submit first = with(1, 1, 8, 0xFFFFFFFF);
  seqnums.push_back(host->submit(first));
  for (int i = 1; i < 257; ++i) seqnums.push_back(host->interrupt_in(0x81, 8));
  auto stalled = host->wait(seqnums.back());
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->status, kStall);
  EXPECT_FALSE(host->has_reply(seqnums[0]));
  EXPECT_EQ(device->link().pending_count(), 256u);
  device->push_report({1, 2, 3});
  device->push_report({4});
  auto a = host->wait(seqnums[0]);
  auto b = host->wait(seqnums[1]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(b->data, (std::vector<std::uint8_t>{4}));
  EXPECT_EQ(device->link().pending_count(), 254u);
}

TEST_F(LinkFixture, RefusedInRequestsAreWarnedAboutByTimeNotOncePerRun) {
  log::Capture logs;
  const auto warnings = [&] {
    return logs.count("corvane_dock::usbip::link", log::Level::warn, "too many pending IN requests, stalling seqnum");
  };
  const auto began = std::chrono::steady_clock::now();
  std::deque<std::uint32_t> waiting;
  for (int i = 0; i < 256; ++i) waiting.push_back(host->interrupt_in(0x81, 8));
  // Each cycle the importer unlinks one request, takes the place again, and
  // is refused one more: a new run of refusals every time.
  constexpr int kCycles = 1000;
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_TRUE(host->wait(host->unlink(waiting.front())));
    waiting.pop_front();
    waiting.push_back(host->interrupt_in(0x81, 8));
    auto refused = host->wait(host->interrupt_in(0x81, 8));
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->status, kStall);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_GE(warnings(), 1u);
  // One warning in a while, however many runs: at most one per started 10 s.
  EXPECT_LE(warnings(), 1u + static_cast<std::size_t>(seconds.count()) / 10) << kCycles << " runs in " << seconds.count() << " s";
}

TEST_F(LinkFixture, ARunOfRefusedIsochronousRequestsIsWarnedOnce) {
  // The first request is due at once; those after it a second on and later,
  // so none leaves the queue while the run lasts.
  ASSERT_TRUE(host->wait(host->iso_in(0x83, 1024, 96)));
  log::Capture logs;
  std::uint32_t last = 0;
  for (int i = 0; i < 256 + 20; ++i) last = host->iso_in(0x83, 1024, 96);
  auto stalled = host->wait(last);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->status, kStall);
  EXPECT_EQ(logs.count("corvane_dock::usbip::link", log::Level::warn, "too many isochronous requests, stalling seqnum"), 1u);
}

TEST_F(LinkFixture, AnInRequestForNoBytesIsAnsweredAtOnceAndTakesNoReport) {
  device->push_report({1, 2});
  auto empty = host->wait(host->interrupt_in(0x81, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 0);
  EXPECT_EQ(empty->actual_length, 0u);
  auto report = host->wait(host->interrupt_in(0x81, 8));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->data, (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(LinkFixture, UnlinkCancelsAWaitingRequestForGood) {
  const auto waiting = host->interrupt_in(0x81, 8);
  auto unlinked = host->wait(host->unlink(waiting));
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->command, 4u);
  EXPECT_EQ(unlinked->status, -104);
  auto unknown = host->wait(host->unlink(9999));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 0);
  const auto next = host->interrupt_in(0x81, 8);
  device->push_report({7});
  auto answered = host->wait(next);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->data, std::vector<std::uint8_t>{7});
  EXPECT_FALSE(host->has_reply(waiting));
}

struct Control {
  std::string name;
  std::uint8_t request_type, request;
  std::uint16_t value, index, length;
  std::int32_t status;
  std::vector<std::uint8_t> data;  // compared when the status is 0 and `check` is set
  bool check = true;
};

class LinkControl : public LinkFixture, public ::testing::WithParamInterface<Control> {};

TEST_P(LinkControl, StandardRequests) {
  const auto& c = GetParam();
  std::optional<Reply> r;
  if (c.request_type & 0x80) {
    r = host->control_in_sync(c.request_type, c.request, c.value, c.index, c.length);
  } else {
    r = host->control_out_sync(c.request_type, c.request, c.value, c.index);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  if (c.status == 0 && c.check) {
    EXPECT_EQ(r->data, c.data);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkControl,
    ::testing::Values(Control{"ConfigurationCut", 0x80, 6, 0x0200, 0, 9, 0, {9, 2, 57, 0, 2, 1, 0, 0xC0, 50}},
                      Control{"ConfigurationIndex1", 0x80, 6, 0x0201, 0, 9, kStall, {}},
                      Control{"DeviceCut", 0x80, 6, 0x0100, 0, 8, 0, {18, 1, 0, 2, 0, 0, 0, 64}},
                      Control{"MissingString", 0x80, 6, 0x0307, 0, 255, kStall, {}},
                      Control{"NoQualifierAtFullSpeed", 0x80, 6, 0x0600, 0, 10, kStall, {}},
                      Control{"SelfPowered", 0x80, 0, 0, 0, 2, 0, {1, 0}},
                      Control{"InterfaceStatus", 0x81, 0, 0, 0, 2, 0, {0, 0}},
                      Control{"GetConfiguration", 0x80, 8, 0, 0, 1, 0, {0}},
                      Control{"SetConfigurationZero", 0x00, 9, 0, 0, 0, 0, {}},
                      Control{"SetConfigurationTwo", 0x00, 9, 2, 0, 0, kStall, {}},
                      Control{"SetInterfaceUnknown", 0x01, 11, 2, 1, 0, kStall, {}},
                      Control{"GetInterfaceUnknown", 0x81, 10, 0, 5, 1, kStall, {}},
                      Control{"SetAddress", 0x00, 5, 3, 0, 0, 0, {}},
                      Control{"SetAddressToInterface", 0x01, 5, 3, 0, 0, kStall, {}},
                      Control{"SetFeature", 0x02, 3, 0, 0x81, 0, 0, {}},
                      Control{"UnhandledClassRequest", 0x21, 0x0A, 0, 0, 0, kStall, {}},
                      Control{"UnhandledVendorRequest", 0xC0, 2, 0, 0, 4, kStall, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkFixture, InterfaceAndResetEventsReachTheDevice) {
  auto set = host->control_out_sync(0x01, 11, 1, 1);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 0);
  auto get = host->control_in_sync(0x81, 10, 0, 1, 1);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->data, std::vector<std::uint8_t>{1});
  auto reset = host->control_out_sync(0x23, 3, 4, 1);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 0);
  auto after = host->control_in_sync(0x81, 10, 0, 1, 1);
  EXPECT_EQ(after->data, std::vector<std::uint8_t>{0});  // the reset zeroed the alternate settings
  auto zero = host->control_out_sync(0x00, 9, 0, 0);
  EXPECT_EQ(zero->status, 0);
  const auto events = device->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], (LinkEvent{LinkEvent::Kind::SetInterface, 1, 1}));
  EXPECT_EQ(events[2].kind, LinkEvent::Kind::Reset);
  EXPECT_EQ(events[3], (LinkEvent{LinkEvent::Kind::SetConfiguration, 0}));
}

TEST_F(LinkFixture, DataOutAndUndeclaredEndpoints) {
  auto out = host->wait(host->interrupt_out(0x02, std::vector<std::uint8_t>(40, 9)));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 0);
  EXPECT_EQ(out->actual_length, 40u);
  auto undeclared = host->wait(host->interrupt_in(0x84, 8));
  ASSERT_TRUE(undeclared);
  EXPECT_EQ(undeclared->status, kStall);
  auto iso_as_interrupt = host->wait(host->interrupt_in(0x83, 8));
  EXPECT_EQ(iso_as_interrupt->status, kStall);
  device->vendor_answer = {5, 6, 7};
  auto vendor = host->control_in_sync(0xC0, 1, 0, 0, 2);
  EXPECT_EQ(vendor->data, (std::vector<std::uint8_t>{5, 6}));
}

TEST_F(LinkFixture, IsochronousInPacksEachPacketsBytes) {
  auto r = host->wait(host->iso_in(0x83, 10, 96));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->actual_length, 480u);
  EXPECT_EQ(r->data.size(), 480u);
  EXPECT_EQ(r->packets, 10u);
  EXPECT_EQ(r->error_count, 0u);
  ASSERT_EQ(r->iso.size(), 10u);
  for (const auto& p : r->iso) {
    EXPECT_EQ(p.actual_length, 48u);
    EXPECT_EQ(p.status, 0);
  }
  EXPECT_EQ(r->start_frame, 0u);
}

// "Together" is within the first request's span: a second request arriving
// after the first one's frames have gone by starts at the current frame. The
// first spans half a second, so a busy machine delivers the second in time.
TEST_F(LinkFixture, IsochronousRequestsOfOneEndpointFollowEachOtherInFrameTime) {
  const auto a = host->iso_in(0x83, 500, 96);
  const auto b = host->iso_in(0x83, 10, 96);
  ASSERT_TRUE(host->wait(a));
  ASSERT_TRUE(host->wait(b));
  const auto frames = device->iso_frames();
  ASSERT_EQ(frames.size(), 510u);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[0] + i);
}

TEST_F(LinkFixture, IsochronousRequestsThatDoNotFitAreStalled) {
  Submit s = with(1, 3, 96, 2);
  s.iso = {{0, 96, 0, 0}, {96, 96, 0, 0}};  // the second packet lies past the buffer
  auto r = host->wait(host->submit(s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, kStall);
  EXPECT_EQ(r->packets, 2u);
  EXPECT_EQ(r->error_count, 2u);
  ASSERT_EQ(r->iso.size(), 2u);
  EXPECT_EQ(r->iso[1].offset, 96u);
  EXPECT_EQ(r->iso[1].status, kStall);
  auto wrong_endpoint = host->wait(host->iso_in(0x81, 1, 8));
  EXPECT_EQ(wrong_endpoint->status, kStall);
}

TEST_F(LinkFixture, UnlinkingAQueuedIsochronousRequest) {
  // The second request is due 100 frames later: long enough to unlink it first.
  const auto first = host->iso_in(0x83, 100, 96);
  const auto second = host->iso_in(0x83, 1, 96);
  auto unlinked = host->wait(host->unlink(second));
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->status, -104);
  ASSERT_TRUE(host->wait(first));
  const auto third = host->iso_in(0x83, 1, 96);
  ASSERT_TRUE(host->wait(third));
  EXPECT_FALSE(host->has_reply(second));
}

TEST_F(LinkFixture, IsochronousRequestsEndWithTheirConnection) {
  // Ten requests of 1024 frames: the last is due some nine seconds on.
  std::uint32_t last = 0;
  for (int i = 0; i < 10; ++i) last = host->iso_in(0x83, 1024, 96);
  ASSERT_TRUE(host->control_in_sync(0x80, 8, 0, 0, 1));  // the link has read them all
  served->close_host();
  ASSERT_TRUE(eventually([&] { return !device->link().attached(); }));
  auto next = testing::import_device(served->server().address(), "1-1");
  ASSERT_TRUE(next) << next.error().chain();
  ASSERT_EQ(next->status, 0u);
  // The new connection never sent that seqnum: nothing of it is queued.
  auto unlinked = next->connection->wait(next->connection->unlink(last));
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->status, 0);
}

TEST_F(LinkFixture, DeviceWithoutIsochronousEndpointsServesWithoutPacing) {
  connect(std::make_shared<FakeDevice>(false));
  auto r = host->wait(host->iso_in(0x83, 1, 96));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, kStall);
  ASSERT_TRUE(host->enumerate());
}

}  // namespace
}  // namespace corvane::dock
