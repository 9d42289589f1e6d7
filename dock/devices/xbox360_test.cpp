#include "dock/devices/xbox360.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/thread.h"
#include "dock/usbip/server.h"
#include "dock/usbip/test_host.h"
#include "tests/support/eventually.h"

namespace corvane::dock::devices {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Pad : ::testing::Test {
  std::optional<Bytes> read() {
    Bytes b(32);
    auto n = device.data_in(0x81, b);
    if (!n) return std::nullopt;
    b.resize(*n);
    return b;
  }
  std::vector<PadFeedback> feedback;
  Xbox360Device device{[this](const PadFeedback& f) { feedback.push_back(f); }};
};

TEST_F(Pad, TheFirstReadGetsTheNeutralReportThenOnlyChanges) {
  auto first = read();
  ASSERT_TRUE(first);
  Bytes neutral(20, 0);
  neutral[1] = 0x14;
  EXPECT_EQ(*first, neutral);
  EXPECT_FALSE(read());
  device.set_state({0x0800 | 0x1000, 255, 0, -32768, 32767, 1, -1});
  auto r = read();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{0x00, 0x14, 0x00, 0x10, 0xFF, 0x00, 0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
  device.set_state({0x1000, 255, 0, -32768, 32767, 1, -1});  // differs only in bit 11
  EXPECT_FALSE(read());
  device.event({LinkEvent::Kind::Reset});
  EXPECT_TRUE(read());  // the current report again after a reset
}

TEST_F(Pad, AnEmptyBufferGetsNothingAndKeepsTheReport) {
  EXPECT_FALSE(device.data_in(0x81, std::span<std::uint8_t>{}));
  auto first = read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 20u);
}

TEST_F(Pad, RumbleAndLedOutputReachTheCallbackWhenTheyChange) {
  EXPECT_TRUE(device.data_out(0x01, Bytes{0x00, 0x08, 0x00, 0xFF, 0x80, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(device.data_out(0x01, Bytes{0x00, 0x08, 0x00, 0xFF, 0x80, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(device.data_out(0x01, Bytes{0x01, 0x03, 0x06}));
  log::Capture logs;
  EXPECT_TRUE(device.data_out(0x01, Bytes{0x01, 0x03}));
  EXPECT_TRUE(logs.contains("corvane_dock::devices::xbox360", log::Level::trace, "Xbox 360 pad: ignoring output 01 03"));
  EXPECT_TRUE(device.data_out(0x02, Bytes{0x00, 0x08, 0x00, 0x01, 0x01}));  // other endpoints: accepted, ignored
  EXPECT_EQ(feedback, (std::vector<PadFeedback>{{255, 128, 0}, {255, 128, 6}}));
  device.event({LinkEvent::Kind::Disconnected});
  EXPECT_EQ(feedback.back(), (PadFeedback{0, 0, 0}));
  device.event({LinkEvent::Kind::Disconnected});  // motors already off: nothing
  EXPECT_EQ(feedback.size(), 3u);
}

TEST_F(Pad, VendorCapabilityRequests) {
  Bytes in(8);
  auto r = device.control({0xC1, 1, 0x0100, 0, 8}, {}, in);
  EXPECT_EQ(r.length, 8u);
  EXPECT_EQ(in, (Bytes{0x00, 0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
  Bytes rumble(8);
  device.control({0xC1, 1, 0x0000, 0, 8}, {}, rumble);
  EXPECT_EQ(rumble, (Bytes{0x00, 0x08, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00}));
  EXPECT_EQ(device.control({0xC1, 1, 0x0200, 0, 8}, {}, in).kind, ControlResult::Kind::Stall);
  EXPECT_EQ(device.control({0xC0, 1, 0x0100, 0, 8}, {}, in).kind, ControlResult::Kind::NotHandled);
}

TEST(PadLink, IdenticalStatesCompleteOneStandingRequest) {
  auto device = std::make_shared<Xbox360Device>();
  auto served = testing::ServedDevice::start(device);
  ASSERT_TRUE(served) << served.error().chain();
  auto& host = (*served)->host();
  ASSERT_TRUE(host.enumerate());
  auto neutral = host.wait(host.interrupt_in(0x81, 32));  // Connected set the changed flag
  ASSERT_TRUE(neutral);
  EXPECT_EQ(neutral->data.size(), 20u);
  const auto a = host.interrupt_in(0x81, 32);
  const auto b = host.interrupt_in(0x81, 32);
  ASSERT_TRUE(corvane::testing::eventually([&] { return device->link().pending_count() == 2; }));
  device->set_state({0x0001, 0, 0, 0, 0, 0, 0});
  device->set_state({0x0001, 0, 0, 0, 0, 0, 0});
  auto ra = host.wait(a);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->data[2], 0x01);
  EXPECT_FALSE(host.has_reply(b));
  device->set_state({0x0002, 0, 0, 0, 0, 0, 0});
  auto rb = host.wait(b);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->data[2], 0x02);
}

TEST(PadLink, ARequestForNoBytesIsAnsweredEmptyAndTheReportGoesToTheNext) {
  auto device = std::make_shared<Xbox360Device>();
  auto served = testing::ServedDevice::start(device);
  ASSERT_TRUE(served) << served.error().chain();
  auto& host = (*served)->host();
  ASSERT_TRUE(host.enumerate());  // the configuration set the changed flag
  auto empty = host.wait(host.interrupt_in(0x81, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 0);
  EXPECT_EQ(empty->actual_length, 0u);
  auto neutral = host.wait(host.interrupt_in(0x81, 32));
  ASSERT_TRUE(neutral);
  EXPECT_EQ(neutral->data.size(), 20u);
}

}  // namespace
}  // namespace corvane::dock::devices
