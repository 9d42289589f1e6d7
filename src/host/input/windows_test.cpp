#include "src/host/input/windows.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/sim/send_input_sim.h"
#include "src/host/input/marker.h"

namespace corvane::host::input {
namespace {

namespace pi = platform::input;
namespace ie = proto::input_event;
using B = proto::MouseButton;

pi::Input mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return pi::Input::mouse({dx, dy, data, flags, 0, kInjectedInputMarker});
}
pi::Input key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  return pi::Input::keyboard({vk, scan, flags, 0, kInjectedInputMarker});
}
proto::DisplayInfo display(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  proto::DisplayInfo d;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  return d;
}

class DesktopInjection : public ::testing::Test {
 protected:
  platform::sim::RecordingInput recorder;
  platform::input::testing::ScopedInputSystem scope{recorder};
  proto::DisplayInfo screen = display(0, 0, 1920, 1080);
};

TEST(PositionMapping, MapsTheWorkedExamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const VirtualScreen one{0, 0, 1920, 1080};
  const VirtualScreen two{0, 0, 3200, 1080};
  struct Case {
    float x, y;
    proto::DisplayInfo d;
    VirtualScreen v;
    std::int32_t nx, ny;
  };
  const Case cases[] = {
      {1.0f, 1.0f, display(0, 0, 1920, 1080), one, 65535, 65535},
      {0.5f, 0.5f, display(0, 0, 1920, 1080), one, 32768, 32768},
      {0.0f, 0.0f, display(0, 0, 1920, 1080), one, 0, 0},
      {0.0f, 0.0f, display(1920, 0, 1280, 1024), two,
       static_cast<std::int32_t>(std::lround(1920.0 * 65535 / 3199)), 0},
      {1.0f, 1.0f, display(1920, 0, 1280, 1024), two, 65535, static_cast<std::int32_t>(std::lround(1023.0 * 65535 / 1079))},
      {-0.5f, 2.0f, display(0, 0, 1920, 1080), one, 0, 65535},
      {nan, 1.0f, display(0, 0, 1920, 1080), one, 0, 65535},
      {0.75f, nan, display(0, 0, 1920, 1080), one, static_cast<std::int32_t>(std::lround(1439.25 * 65535 / 1919)), 0},
      {0.9f, 0.0f, display(100, 0, 1, 1080), VirtualScreen{0, 0, 1920, 1080}, static_cast<std::int32_t>(std::lround(100.0 * 65535 / 1919)), 0},
      // A display left of the virtual desktop's origin.
      {0.0f, 0.0f, display(-1280, 0, 1280, 1024), VirtualScreen{-1280, 0, 3200, 1080}, 0, 0},
      // A degenerate virtual desktop divides by 1, then clamps.
      {1.0f, 1.0f, display(0, 0, 1920, 1080), VirtualScreen{0, 0, 0, 0}, 65535, 65535},
  };
  for (const auto& c : cases) {
    auto [nx, ny] = map_position(c.x, c.y, c.d, c.v);
    EXPECT_EQ(nx, c.nx) << c.x << "," << c.y << " on " << c.d.x << "+" << c.d.width;
    EXPECT_EQ(ny, c.ny) << c.x << "," << c.y << " on " << c.d.x << "+" << c.d.width;
  }
}

TEST_F(DesktopInjection, EachEventGivesItsRecordsInOneCall) {
  struct Case {
    const char* what;
    std::vector<proto::InputEvent> events;
    std::vector<std::vector<pi::Input>> calls;
  };
  const Case cases[] = {
      {"move", {ie::MouseMove{1.0f, 1.0f, 0}}, {{mouse(65535, 65535, 0, 0xC001)}}},
      {"delta", {ie::MouseDelta{40000, -3}}, {{mouse(40000, -3, 0, 0x0001)}}},
      {"wheel, vertical first", {ie::Wheel{-120, 120}}, {{mouse(0, 0, 120, 0x0800), mouse(0, 0, 0xFFFFFF88, 0x1000)}}},
      {"scan key", {ie::Key{"KeyA", true}, ie::Key{"KeyA", false}}, {{key(0, 0x1E, 0x0008)}, {key(0, 0x1E, 0x000A)}}},
      {"extended key",
       {ie::Key{"NumpadEnter", true}, ie::Key{"NumpadEnter", false}},
       {{key(0, 0x1C, 0x0009)}, {key(0, 0x1C, 0x000B)}}},
      {"virtual key", {ie::Key{"Pause", true}, ie::Key{"Pause", false}}, {{key(0x13, 0, 0)}, {key(0x13, 0, 0x0002)}}},
      {"buttons",
       {ie::MouseButton{B::Left, true}, ie::MouseButton{B::Right, true}, ie::MouseButton{B::Middle, true},
        ie::MouseButton{B::Back, true}, ie::MouseButton{B::Forward, true}, ie::MouseButton{B::Forward, false}},
       {{mouse(0, 0, 0, 0x0002)},
        {mouse(0, 0, 0, 0x0008)},
        {mouse(0, 0, 0, 0x0020)},
        {mouse(0, 0, 1, 0x0080)},
        {mouse(0, 0, 2, 0x0080)},
        {mouse(0, 0, 2, 0x0100)}}},
      {"text with a surrogate pair",
       {ie::Text{"a\xF0\x9F\x98\x80"}},
       {{key(0, 0x61, 4), key(0, 0x61, 6), key(0, 0xD83D, 4), key(0, 0xD83D, 6), key(0, 0xDE00, 4),
         key(0, 0xDE00, 6)}}},
      {"nothing to inject",
       {ie::ReleaseAll{}, ie::Key{"Fn", true}, ie::Key{"keya", true}, ie::MouseButton{B{7}, true}, ie::Text{""},
        ie::Key{"KeyQ", false}, ie::Touch{}, ie::System{}, ie::Gamepad{}, ie::GamepadRemoved{}},
       {}},
  };
  for (const auto& c : cases) {
    recorder.clear();
    {
      InputInjector injector;
      for (const auto& e : c.events) injector.inject_event(e, screen);
      EXPECT_EQ(recorder.calls(), c.calls) << c.what;
    }
  }
}

TEST_F(DesktopInjection, TwoControllersHoldOneKeyTogether) {
  const auto down = key(0, 0x2A, 0x0008), up = key(0, 0x2A, 0x000A);
  InputInjector a, b;
  a.inject_event(ie::Key{"ShiftLeft", true}, screen);
  b.inject_event(ie::Key{"ShiftLeft", true}, screen);
  EXPECT_EQ(recorder.records(), std::vector{down});
  a.inject_event(ie::Key{"ShiftLeft", false}, screen);
  EXPECT_EQ(recorder.records(), std::vector{down});
  // A release by a controller that doesn't hold the key does nothing.
  a.inject_event(ie::Key{"ShiftLeft", false}, screen);
  EXPECT_EQ(recorder.records(), std::vector{down});
  b.inject_event(ie::Key{"ShiftLeft", false}, screen);
  EXPECT_EQ(recorder.records(), (std::vector{down, up}));
}

// Many held at once, let go in another order by each controller: every
// key goes down once and up once, when its last holder lets go.
TEST_F(DesktopInjection, ManyKeysHeldByTwoControllersGoUpWhenBothLetGo) {
  const std::vector<std::string> names{"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "Digit1", "Digit2",
                                       "F1",   "F2",   "Tab",  "Space", "Enter", "ShiftLeft", "ControlLeft",
                                       "AltLeft", "ArrowUp", "NumpadEnter", "Pause"};
  InputInjector a, b;
  for (const auto& n : names) a.inject_event(ie::Key{n, true}, screen);
  for (auto it = names.rbegin(); it != names.rend(); ++it) b.inject_event(ie::Key{*it, true}, screen);
  a.inject_event(ie::MouseButton{B::Left, true}, screen);
  ASSERT_EQ(recorder.record_count(), names.size() + 1);
  for (std::size_t i = 0; i < names.size(); i += 2) a.inject_event(ie::Key{names[i], false}, screen);
  for (std::size_t i = 1; i < names.size(); i += 2) b.inject_event(ie::Key{names[i], false}, screen);
  EXPECT_EQ(recorder.record_count(), names.size() + 1);  // each key still has a holder
  a.inject_event(ie::ReleaseAll{}, screen);
  b.inject_event(ie::ReleaseAll{}, screen);
  EXPECT_TRUE(a.held().empty());
  EXPECT_TRUE(b.held().empty());
  const auto records = recorder.records();
  ASSERT_EQ(records.size(), 2 * (names.size() + 1));
  for (const auto& n : names) {
    const auto down = key_record(*lookup_key_code(n), true), up = key_record(*lookup_key_code(n), false);
    EXPECT_EQ(std::ranges::count(records, down), 1) << n;
    EXPECT_EQ(std::ranges::count(records, up), 1) << n;
    EXPECT_LT(std::ranges::find(records, down) - records.begin(), std::ranges::find(records, up) - records.begin())
        << n;
  }
  EXPECT_EQ(std::ranges::count(records, mouse(0, 0, 0, 0x0004)), 1);
}

TEST_F(DesktopInjection, RepeatsKeyDownsButNotButtonDowns) {
  InputInjector a;
  a.inject_event(ie::Key{"KeyB", true}, screen);
  a.inject_event(ie::Key{"KeyB", true}, screen);
  a.inject_event(ie::MouseButton{B::Left, true}, screen);
  a.inject_event(ie::MouseButton{B::Left, true}, screen);
  EXPECT_EQ(recorder.records(), (std::vector{key(0, 0x30, 8), key(0, 0x30, 8), mouse(0, 0, 0, 2)}));
}

TEST_F(DesktopInjection, ReleaseAllKeepsWhatOthersHoldAndOSNamesTheMetaKey) {
  InputInjector a, b;
  a.inject_event(ie::Key{"ControlLeft", true}, screen);
  a.inject_event(ie::Key{"MetaLeft", true}, screen);
  b.inject_event(ie::Key{"ControlLeft", true}, screen);
  a.inject_event(ie::MouseButton{B::Right, true}, screen);
  recorder.clear();
  a.inject_event(ie::ReleaseAll{}, screen);
  auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size(), 2u);
  EXPECT_NE(std::ranges::find(calls[0], key(0, 0x5B, 0x000B)), calls[0].end());
  EXPECT_NE(std::ranges::find(calls[0], mouse(0, 0, 0, 0x0010)), calls[0].end());
  EXPECT_TRUE(a.held().empty());
  // OSLeft releases what MetaLeft pressed.
  recorder.clear();
  b.inject_event(ie::Key{"OSLeft", true}, screen);
  b.inject_event(ie::Key{"MetaLeft", false}, screen);
  EXPECT_EQ(recorder.records(), (std::vector{key(0, 0x5B, 0x0009), key(0, 0x5B, 0x000B)}));
  // Releasing when nothing is held makes no call at all.
  recorder.clear();
  a.release_all_and_flush();
  a.inject_event(ie::ReleaseAll{}, screen);
  EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(DesktopInjection, DroppingAnInjectorReleasesItsKeys) {
  {
    InputInjector a;
    a.inject_event(ie::Key{"KeyC", true}, screen);
  }
  EXPECT_EQ(recorder.records(), (std::vector{key(0, 0x2E, 8), key(0, 0x2E, 0xA)}));
}

TEST_F(DesktopInjection, TheSharedStateLivesWhileAnInjectorHoldsIt) {
  std::weak_ptr<SharedInjection> first;
  {
    InputInjector a;
    a.prepare();
    first = get_shared_injection();
    InputInjector b;
    b.prepare();
    EXPECT_EQ(get_shared_injection(), first.lock());
  }
  EXPECT_TRUE(first.expired());
}

// What a killed host left held is looked for when the last input thread
// of the process lets the shared state go (its last session ended), not
// before.
TEST_F(DesktopInjection, WhatAGoneHostLeftIsReleasedWhenTheLastInjectorLetsGo) {
  {
    InputInjector a;
    a.inject_event(ie::Key{"KeyC", true}, screen);
    {
      InputInjector b;
      b.prepare();
    }
    EXPECT_EQ(recorder.left_over_releases(), 0u);
  }
  EXPECT_EQ(recorder.left_over_releases(), 1u);
  EXPECT_EQ(recorder.records(), (std::vector{key(0, 0x2E, 8), key(0, 0x2E, 0xA)}));
}

// A device that takes what it is told to take and records it.
struct FakeDevice final : InjectionDevice {
  bool allowed = true, takes = true;
  std::vector<std::string>* log = nullptr;
  bool usb_allowed(bool on_desktop) override { return allowed && on_desktop; }
  bool absolute(std::int32_t, std::int32_t) override { return note("absolute"); }
  bool relative(std::int32_t, std::int32_t) override { return note("relative"); }
  bool wheel(std::int16_t, std::int16_t) override { return note("wheel"); }
  bool key(std::uint32_t code, bool down) override { return note(fmt::format("key {:x} {}", code, down)); }
  bool button(int n, bool down) override { return note(fmt::format("button {} {}", n, down)); }
  void release_all() override { log->push_back("release_all"); }
  void flush(std::chrono::milliseconds) override { log->push_back("flush"); }
  bool note(std::string s) {
    if (takes) log->push_back(std::move(s));
    return takes;
  }
};

TEST_F(DesktopInjection, KeysPressedOnTheDeviceGoBackToIt) {
  std::vector<std::string> log;
  FakeDevice* device = nullptr;
  set_device_path_factory([&] {
    auto d = std::make_unique<FakeDevice>();
    d->log = &log;
    device = d.get();
    return d;
  });
  {
    InputInjector a;
    a.inject_event(ie::Key{"KeyA", true}, screen);
    a.inject_event(ie::Key{"KeyA", true}, screen);  // a repeat on the device sends nothing
    a.inject_event(ie::Key{"Power", true}, screen);  // no usage: SendInput
    a.inject_event(ie::Key{"AudioVolumeUp", true}, screen);
    device->allowed = false;
    a.inject_event(ie::Key{"KeyA", false}, screen);  // still the device's
    EXPECT_EQ(log, (std::vector<std::string>{"key 400 true", "flush", "key e90001 true", "key 400 false"}));
    EXPECT_EQ(recorder.records(), std::vector{key(0, 0x5E, 9)});
  }
  set_device_path_factory(nullptr);
  EXPECT_NE(std::ranges::find(log, "key e90001 false"), log.end());
  EXPECT_NE(std::ranges::find(log, "release_all"), log.end());
  EXPECT_EQ(recorder.records(), (std::vector{key(0, 0x5E, 9), key(0, 0x5E, 0xB)}));
}

}  // namespace
}  // namespace corvane::host::input
