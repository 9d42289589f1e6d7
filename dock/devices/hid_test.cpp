/*
 * Checks the keyboard and mouse device at two levels. The fixture tests call it directly and play
 * Windows themselves: they read endpoint 0x81 once to turn it on, feed input, then drain the queue
 * and compare report bytes. The HidLink tests serve the device to a test host, where a standing
 * interrupt request has to be completed by a later key press. Input sent before the endpoint has
 * been read is refused, so the order of these steps matters.
 */
#include "dock/devices/hid.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/thread.h"
#include "dock/usbip/server.h"
#include "dock/usbip/test_host.h"
#include "tests/support/eventually.h"

namespace corvane::dock::devices {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kA = 0x04 << 8, kLeftShift = 0xE0 << 8;
constexpr std::uint32_t consumer(std::uint32_t usage) { return (usage << 16) | 1; }

// Holds a device with no server behind it, so the queue can be inspected between steps. The
// 32-byte buffer exceeds the longest report, 22 bytes, so nothing is cut.
struct Hid : ::testing::Test {
  // Windows' first read of the interrupt endpoint turns the device on.
  void turn_on() { EXPECT_FALSE(device.data_in(0x81, buffer)); }
  // Reads every queued report.
  std::vector<Bytes> read_all() {
    std::vector<Bytes> out;
    while (auto n = device.data_in(0x81, buffer)) out.emplace_back(buffer.begin(), buffer.begin() + *n);
    return out;
  }
  ControlResult control(SetupPacket s, Bytes out, Bytes& in) { return device.control(s, out, in); }
  KeyboardMouseDevice device;
  Bytes buffer = Bytes(32);
};

// The arguments are all valid, so the refusals come from the device being off, and the empty queue
// shows that they leave nothing behind.
TEST_F(Hid, EverythingIsRefusedUntilWindowsReadsTheEndpoint) {
  EXPECT_FALSE(device.key(kA, true));
  EXPECT_FALSE(device.key(consumer(0xE9), true));
  EXPECT_FALSE(device.button(1, true));
  EXPECT_FALSE(device.relative(1, 1));
  EXPECT_FALSE(device.wheel(120, 0));
  EXPECT_FALSE(device.absolute(1, 1));
  EXPECT_EQ(device.queued(), 0u);
  turn_on();
  EXPECT_TRUE(device.key(kA, true));
}

// Each keyboard report repeats the whole state, so the second one holds both shift and A. The
// refused usages 0x03 and 0xA4 lie just outside the bitmap's range.
TEST_F(Hid, KeysReportTheWholeKeyboardState) {
  turn_on();
  EXPECT_TRUE(device.key(kLeftShift, true));
  EXPECT_TRUE(device.key(kA, true));
  EXPECT_TRUE(device.key(kA, true));    // already down: no report
  EXPECT_FALSE(device.key(0x05 << 8, false));  // B is up
  EXPECT_FALSE(device.key(0xA4 << 8, true));       // outside the bitmap
  EXPECT_FALSE(device.key(0x03 << 8, true));
  const auto reports = read_all();
  ASSERT_EQ(reports.size(), 2u);
  Bytes shift_and_a(22, 0);
  shift_and_a[0] = 1;
  shift_and_a[1] = 0x01;
  shift_and_a[2] = 0x01;
  EXPECT_EQ(reports[1], shift_and_a);
  EXPECT_TRUE(device.key(0xA3 << 8, true));  // the last usage of the bitmap
  // 0xA3 - 0x04 is 159, which gives payload byte 1 + 159 / 8 = 20 and bit 7; the id in front moves
  // it to index 21.
  EXPECT_EQ(read_all().front()[21], 0x80);
}

TEST_F(Hid, FourConsumerKeysAtOnce) {
  turn_on();
  for (std::uint32_t u : {0xE9u, 0xEAu, 0xE2u, 0xCDu}) EXPECT_TRUE(device.key(consumer(u), true));
  EXPECT_FALSE(device.key(consumer(0xB5), true));
  EXPECT_TRUE(device.key(consumer(0xE9), true));  // held: true, no report
  EXPECT_TRUE(device.key(consumer(0xEA), false));
  EXPECT_FALSE(device.key(consumer(0xEA), false));
  EXPECT_TRUE(device.key(consumer(0xB5), true));
  EXPECT_FALSE(device.key(consumer(0x240), true));
  const auto reports = read_all();
  // Four presses, the release of 0xEA and the press of 0xB5, which takes the freed second slot and
  // so stands between 0xE9 and 0xE2.
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports.back(), (Bytes{2, 0xE9, 0, 0xB5, 0, 0xE2, 0, 0xCD, 0}));
}

// Repeating a press returns true and repeating a release returns false, each without a report, so
// only two are queued. Button 5 is bit 4, hence 0x10.
TEST_F(Hid, ButtonsOutsideTheFiveOfTheReportAreRefused) {
  turn_on();
  for (int n : {0, 6, 8, -1}) EXPECT_FALSE(device.button(n, true)) << n;
  EXPECT_TRUE(device.button(5, true));
  EXPECT_TRUE(device.button(5, true));
  EXPECT_TRUE(device.button(5, false));
  EXPECT_FALSE(device.button(5, false));
  const auto reports = read_all();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (Bytes{3, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Three unread positions leave one record with the newest. GET_REPORT for type 1, id 4 gives the
// same bytes after the queue is drained, since the position is stored apart from it.
TEST_F(Hid, AbsoluteMovesCoalesceAndAreHalvedOnTheWire) {
  turn_on();
  EXPECT_TRUE(device.absolute(10, 10));
  EXPECT_TRUE(device.absolute(20, 20));
  EXPECT_TRUE(device.absolute(65535, 0));
  EXPECT_EQ(device.queued(), 1u);
  EXPECT_EQ(read_all().front(), (Bytes{4, 0, 0xFF, 0x7F, 0, 0}));
  Bytes in(6);
  EXPECT_EQ(control({0xA1, 1, 0x0104, 0, 6}, {}, in).kind, ControlResult::Kind::Data);
  EXPECT_EQ(in, (Bytes{4, 0, 0xFF, 0x7F, 0, 0}));
}

TEST_F(Hid, AFullQueueRestatesTheState) {
  turn_on();
  device.key(kA, true);
  // One key report and 127 moves bring the queue to 128 without a restate, as relative moves are
  // not merged. The next push finds it over the limit.
  for (int i = 0; i < 127; ++i) device.relative(1, 0);
  EXPECT_EQ(device.queued(), 128u);
  device.relative(5, 0);
  const auto reports = read_all();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0][0], 1);
  EXPECT_EQ(reports[0][2], 0x01);  // A still down
  EXPECT_EQ(reports[1][0], 2);
  EXPECT_EQ(reports[2], (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reports[3], (Bytes{3, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
}

// Two halves make one notch, 60 + 60 = 120, while -240 gives -2, sent as FE FF. After 0x05 is set,
// both axes pass 60 through undivided.
TEST_F(Hid, WheelNotchesWithAndWithoutTheMultipliers) {
  turn_on();
  EXPECT_TRUE(device.wheel(60, 0));
  EXPECT_EQ(device.queued(), 0u);
  EXPECT_TRUE(device.wheel(60, -240));
  auto reports = read_all();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (Bytes{3, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(reports[1], (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF}));
  Bytes none;
  EXPECT_EQ(control({0x21, 9, 0x0303, 0, 2}, {3, 0x03}, none).kind, ControlResult::Kind::Stall);
  EXPECT_EQ(control({0x21, 9, 0x0303, 0, 2}, {3, 0x05}, none).kind, ControlResult::Kind::Ack);
  device.wheel(60, 60);
  reports = read_all();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0][6], 60);
  EXPECT_EQ(reports[1][8], 60);
  Bytes feature(2);
  control({0xA1, 1, 0x0303, 0, 2}, {}, feature);
  EXPECT_EQ(feature, (Bytes{3, 0x05}));
}

TEST_F(Hid, ClassRequests) {
  Bytes none;
  EXPECT_EQ(control({0x21, 9, 0x0201, 0, 2}, {1, 0xFF}, none).kind, ControlResult::Kind::Ack);
  Bytes leds(2);
  control({0xA1, 1, 0x0201, 0, 2}, {}, leds);
  EXPECT_EQ(leds, (Bytes{1, 0x1F}));
  // The id in the data has to match the one in the value; here it is 2 against 1.
  EXPECT_EQ(control({0x21, 9, 0x0201, 0, 2}, {2, 0x01}, none).kind, ControlResult::Kind::Stall);
  EXPECT_EQ(control({0x21, 10, 0x0004, 0, 0}, {}, none).kind, ControlResult::Kind::Ack);
  EXPECT_EQ(control({0x21, 10, 0x0005, 0, 0}, {}, none).kind, ControlResult::Kind::NotHandled);
  Bytes idle(1, 9);
  EXPECT_EQ(control({0xA1, 2, 0, 0, 1}, {}, idle).length, 1u);
  // The byte started as 9, so 0 proves that the answer was written.
  EXPECT_EQ(idle[0], 0);
  EXPECT_EQ(control({0xA1, 2, 0, 0, 0}, {}, none).length, 0u);
  Bytes input(22);
  EXPECT_EQ(control({0xA1, 1, 0x0105, 0, 22}, {}, input).kind, ControlResult::Kind::Stall);
  Bytes descriptor(255);
  auto r = control({0x81, 6, 0x2200, 0, 255}, {}, descriptor);
  // The host offered 255 bytes; the answer ends at the descriptor's own 248.
  EXPECT_EQ(r.length, 248u);
  EXPECT_EQ(control({0x81, 6, 0x2200, 1, 255}, {}, descriptor).kind, ControlResult::Kind::NotHandled);
}

TEST_F(Hid, ReleaseAllAndDeconfigurationClearTheState) {
  turn_on();
  device.key(kA, true);
  device.key(consumer(0xE9), true);
  device.button(1, true);
  // Empties the queue so that the three reports counted below come from release_all alone.
  read_all();
  device.release_all();
  const auto reports = read_all();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0][0], 1);
  EXPECT_EQ(std::count(reports[0].begin() + 1, reports[0].end(), 0), 21);
  device.key(kA, true);
  device.event({LinkEvent::Kind::SetConfiguration, 0});
  EXPECT_FALSE(device.on());
  EXPECT_EQ(device.queued(), 0u);
  EXPECT_FALSE(device.key(kA, true));
  device.event({LinkEvent::Kind::SetConfiguration, 1});  // not a reset
  turn_on();
  EXPECT_TRUE(device.key(kA, true));  // A was cleared by the deconfiguration
}

// Either order passes: if the reader is first, flush finds the queue empty; otherwise data_in
// wakes it. The 30 seconds only bound a failure.
TEST_F(Hid, FlushWaitsUntilWindowsReadTheQueue) {
  turn_on();
  device.key(kA, true);
  std::thread reader([&] {
    Bytes b(32);
    ASSERT_TRUE(corvane::testing::eventually([&] { return device.data_in(0x81, b).has_value(); }));
  });
  device.flush(std::chrono::seconds(30));
  EXPECT_EQ(device.queued(), 0u);
  reader.join();
}

// Through the link: Windows enumerates, keeps an interrupt request standing,
// and a key press arrives as report 1.
TEST(HidLink, AKeyPressReachesTheStandingInterruptRequest) {
  auto device = std::make_shared<KeyboardMouseDevice>();
  auto served = testing::ServedDevice::start(device);
  ASSERT_TRUE(served) << served.error().chain();
  auto& host = (*served)->host();
  ASSERT_TRUE(host.enumerate());
  auto hid = host.control_in_sync(0x81, 6, 0x2100, 0, 9);
  ASSERT_TRUE(hid);
  // The device's control leaves value 0x2100 unhandled, so these nine bytes do not come from
  // there; they match a run inside kHidConfiguration.
  EXPECT_EQ(hid->data, (Bytes{0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0xF8, 0x00}));
  auto report_descriptor = host.control_in_sync(0x81, 6, 0x2200, 0, 248);
  ASSERT_TRUE(report_descriptor);
  EXPECT_TRUE(std::ranges::equal(report_descriptor->data, hid_report_descriptor));
  const auto standing = host.interrupt_in(0x81, 32);
  // The press would be refused until the standing request has reached data_in, so the test waits
  // for that first.
  ASSERT_TRUE(corvane::testing::eventually([&] { return device->on(); }));
  EXPECT_TRUE(device->key(kA, true));
  auto report = host.wait(standing);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->data.size(), 22u);
  EXPECT_EQ(report->data[0], 1);
  EXPECT_EQ(report->data[2], 0x01);
}

// A request for no bytes is answered at once without data and leaves the
// key report to the request behind it.
TEST(HidLink, ARequestForNoBytesIsAnsweredEmptyAndTheKeyReportGoesToTheNext) {
  auto device = std::make_shared<KeyboardMouseDevice>();
  auto served = testing::ServedDevice::start(device);
  ASSERT_TRUE(served) << served.error().chain();
  auto& host = (*served)->host();
  ASSERT_TRUE(host.enumerate());
  const auto standing = host.interrupt_in(0x81, 32);
  ASSERT_TRUE(corvane::testing::eventually([&] { return device->on(); }));
  EXPECT_TRUE(device->key(kA, true));
  // Takes the press report away, so that the release is the only report left for the two requests
  // below.
  ASSERT_TRUE(host.wait(standing));
  const auto empty = host.interrupt_in(0x81, 0);
  const auto next = host.interrupt_in(0x81, 32);
  ASSERT_TRUE(host.control_in_sync(0x80, 8, 0, 0, 1));  // the link has read both
  EXPECT_TRUE(device->key(kA, false));
  auto answered = host.wait(empty);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 0);
  EXPECT_EQ(answered->actual_length, 0u);
  auto report = host.wait(next);
  ASSERT_TRUE(report);
  Bytes released(22, 0);
  released[0] = 1;
  EXPECT_EQ(report->data, released);
}

}  // namespace
}  // namespace corvane::dock::devices
