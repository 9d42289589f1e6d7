/*
 * Drives the window injector against a simulated window world and a recorder that stands in for
 * the system's input call. The fixture puts one window in front and a target that describes it;
 * the tests feed events, disturb the world between them, and compare the exact records sent, the
 * cursor position or the foreground window. Several tests loop over cases in one shared world, so
 * they restore what a case changed before the next one runs.
 */
#include "src/host/input/app_window.h"

#include <limits>

#include <gtest/gtest.h>

#include "platform/sim/send_input_sim.h"
#include "platform/sim/window_world.h"
#include "src/host/input/marker.h"

namespace corvane::host::input {
namespace {

namespace pi = platform::input;
namespace ie = proto::input_event;
namespace wnd = platform::wnd;
using B = proto::MouseButton;

// The marker is part of the expected record, so a comparison also proves that injected input
// carries it.
pi::Input key(std::uint16_t scan, std::uint32_t flags) {
  return pi::Input::keyboard({0, scan, flags, 0, kInjectedInputMarker});
}
// Both movement fields are zero: the cursor is placed by a separate call, and button and wheel
// records carry no motion.
pi::Input mouse(std::uint32_t data, std::uint32_t flags) {
  return pi::Input::mouse({0, 0, data, flags, 0, kInjectedInputMarker});
}
platform::sim::SimWindowConfig config(std::uint32_t pid, wnd::Rect frame) {
  platform::sim::SimWindowConfig c;
  c.process_id = pid;
  c.frame = frame;
  return c;
}

const pi::Input kLeftDown = mouse(0, 0x0002);
const pi::Input kLeftUp = mouse(0, 0x0004);

// The target has the process id its window was created with, and frame_seen is already set, so
// injection works from the start unless a test spoils it.
class AppInput : public ::testing::Test {
 protected:
  AppInput() {
    window = world.create_window(config(4000, {100, 50, 900, 650}));
    world.set_foreground(window);
    target = std::make_shared<capture::WindowTarget>();
    target->window = window;
    target->process_id = 4000;
    target->thread_id = 4001;
    target->frame_seen = true;
  }
  // One call per record unless said otherwise: the calls, flattened.
  std::vector<pi::Input> sent() { return recorder.records(); }

  // Each scoped system is built on the object declared just before it, so the order matters.
  // Injectors are locals of the tests and go first, while the recorder can still take the releases
  // their destructors send.
  platform::sim::SimWindowWorld world;
  wnd::testing::ScopedWindowSystem windows{world};
  platform::sim::RecordingInput recorder;
  pi::testing::ScopedInputSystem input{recorder};
  wnd::Hwnd window = 0;
  std::shared_ptr<capture::WindowTarget> target;
};

TEST_F(AppInput, MapsFractionsOntoTheWindowsFrame) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y;
    std::optional<wnd::Point> point;
  };
  // The frame is 800 by 600, so the spans are 799 and 599. At 0.5 they give 399.5 and 299.5,
  // rounded to 400 and 300, hence (500, 350). Fractions outside 0 to 1 are clamped, so -3 and 7
  // land on the left and bottom edges, while non-finite ones give no point.
  const Case cases[] = {
      {1.0f, 1.0f, wnd::Point{899, 649}}, {0.0f, 0.0f, wnd::Point{100, 50}},   {0.5f, 0.5f, wnd::Point{500, 350}},
      {-3.0f, 7.0f, wnd::Point{100, 649}}, {nan, 0.5f, std::nullopt},
      {0.5f, std::numeric_limits<float>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(window_point(*target, c.x, c.y), c.point) << c.x << "," << c.y;
  // A window on top covers part of ours.
  world.set_foreground_window(world.create_window(config(5000, {0, 0, 300, 300})));
  // (100, 50) lies inside the new window's 300 by 300 area and (899, 649) outside it: covering is
  // judged for the one point, not for the whole window.
  EXPECT_EQ(window_point(*target, 0.0f, 0.0f), std::nullopt);
  EXPECT_EQ(window_point(*target, 1.0f, 1.0f), (wnd::Point{899, 649}));
}

TEST_F(AppInput, ClicksOnlyWherePlacingThePointerHolds) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool clicked;
  };
  // The position clicked is (500, 350). The covering window spans 400 to 600 by 300 to 400 and so
  // contains it. In the case where the window moves, the cursor is already set and read back
  // correctly; only the second mapping, now against {0, 0, 800, 600}, gives (400, 300) and stops
  // the press.
  const Case cases[] = {
      {"a visible spot", [] {}, true},
      {"a covered spot",
       [&] {
         // On top of ours, while ours stays the foreground window.
         world.set_foreground_window(world.create_window(config(5000, {400, 300, 600, 400})));
         world.set_foreground(window);
       },
       false},
      {"the pointer moved away by itself", [&] { world.nudge_cursor_after_next_set({5, 5}); }, false},
      {"the window moved meanwhile", [&] { world.move_window_after_next_cursor_read(window, {0, 0, 800, 600}); },
       false},
      {"SetCursorPos fails", [&] { world.faults().fail("SetCursorPos", 0x80004005); }, false},
  };
  for (const auto& c : cases) {
    recorder.clear();
    // An earlier case may have moved the window or put another one above it.
    world.set_frame(window, {100, 50, 900, 650});
    world.set_foreground_window(window);
    AppInputInjector injector(target);
    injector.inject(ie::MouseMove{0.5f, 0.5f, 0});
    // The disturbance comes after the move, so it is the placing done for the press that meets it.
    c.arrange();
    injector.inject(ie::MouseButton{B::Left, true});
    injector.inject(ie::MouseButton{B::Left, false});
    // A refused press also leaves no release behind, because the button was never held.
    EXPECT_EQ(sent(), (c.clicked ? std::vector{kLeftDown, kLeftUp} : std::vector<pi::Input>{})) << c.what;
  }
}

TEST_F(AppInput, PlacesThePointerForStreamZeroOnly) {
  AppInputInjector injector(target);
  // A move on another stream is neither carried out nor stored, so the click after it has no
  // position to use.
  injector.inject(ie::MouseMove{1.0f, 1.0f, 1});
  EXPECT_EQ(world.cursor(), (wnd::Point{0, 0}));
  injector.inject(ie::MouseButton{B::Left, true});
  EXPECT_TRUE(sent().empty());  // no position stored yet
  injector.inject(ie::MouseMove{1.0f, 1.0f, 0});
  EXPECT_EQ(world.cursor(), (wnd::Point{899, 649}));
  // The NaN position replaces the good one. The click is then dropped, and doesn't fall back to
  // (899, 649).
  injector.inject(ie::MouseMove{std::numeric_limits<float>::quiet_NaN(), 0.5f, 0});
  injector.inject(ie::MouseButton{B::Left, true});
  EXPECT_TRUE(sent().empty());
}

TEST_F(AppInput, AnUnusableWindowReleasesEverything) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"minimised", [&] { world.set_iconic(window, true); }},
      {"closed", [&] { target->closed = true; }},
      {"capture failed", [&] { target->ended = true; }},
      {"on another desktop", [&] { world.set_input_desktop(u"Winlogon"); }},
      {"cloaked", [&] { world.set_cloaked(window, 1); }},
      {"excluded from capture", [&] { world.set_affinity(window, wnd::kWdaExcludeFromCapture); }},
      {"the shell's window", [&] { world.set_shell_window(window); }},
  };
  for (const auto& c : cases) {
    recorder.clear();
    AppInputInjector injector(target);
    // Pressed while the window is still usable, so there is something to release. The next event
    // finds the window spoiled, releases KeyA and is itself dropped.
    injector.inject(ie::Key{"KeyA", true});
    c.spoil();
    injector.inject(ie::Key{"KeyB", true});
    injector.inject(ie::MouseButton{B::Left, true});
    // The down record of KeyA has flags 8 and its up record 0xA, which is 8 with the key-up bit 2.
    // KeyB and the button leave no trace.
    EXPECT_EQ(sent(), (std::vector{key(0x1E, 8), key(0x1E, 0xA)})) << c.what;
    EXPECT_TRUE(injector.held().empty()) << c.what;
    // Undo for the next case.
    world.set_iconic(window, false);
    target->closed = false;
    target->ended = false;
    world.set_input_desktop(u"Default");
    world.set_cloaked(window, 0);
    world.set_affinity(window, wnd::kWdaNone);
    world.set_shell_window(0);
  }
}

TEST_F(AppInput, InputBeforeTheFirstFrameIsDropped) {
  // The window is valid and in front, so this flag alone holds the input back.
  target->frame_seen = false;
  AppInputInjector injector(target);
  injector.inject(ie::Key{"KeyA", true});
  injector.inject(ie::Text{"hi"});
  EXPECT_TRUE(sent().empty());
}

TEST_F(AppInput, AClickOnABackgroundWindowBringsItForwardAndClicks) {
  // This window takes the foreground but doesn't cover (500, 350), so the spot still belongs to
  // the target when the click comes.
  const auto other = world.create_window(config(5000, {0, 0, 50, 50}));
  world.set_foreground_window(other);
  AppInputInjector injector(target);
  injector.inject(ie::MouseMove{0.5f, 0.5f, 0});
  EXPECT_EQ(world.cursor(), (wnd::Point{0, 0}));  // not in front: stored only
  injector.inject(ie::Key{"KeyA", true});          // not in front: dropped
  injector.inject(ie::MouseButton{B::Left, true});
  EXPECT_EQ(world.foreground_window(), window);
  EXPECT_EQ(sent(), std::vector{kLeftDown});
  // A click on the minimised window does nothing: it isn't usable.
  recorder.clear();
  world.set_iconic(window, true);
  injector.inject(ie::MouseButton{B::Left, true});
  EXPECT_EQ(sent(), std::vector{kLeftUp});  // what was held is released
}

TEST_F(AppInput, SwallowsTheBlockedKeyPresses) {
  struct Case {
    std::vector<std::string> held;
    std::string pressed;
    bool typed;
  };
  // "typed" is the opposite of what is_blocked_press returns. Right-hand modifiers count like left
  // ones, and Control alone blocks neither Tab nor Delete.
  const Case cases[] = {
      {{}, "Tab", true},
      {{"AltLeft"}, "Tab", false},
      {{"AltRight"}, "Space", false},
      {{"AltLeft"}, "Escape", false},
      {{"ControlRight"}, "Escape", false},
      {{"ControlLeft"}, "Tab", true},
      {{"ControlLeft", "AltLeft"}, "Delete", false},
      {{"ControlLeft"}, "Delete", true},
      {{}, "Delete", true},
      {{}, "MetaLeft", false},
      {{}, "OSLeft", true},  // the names are what is checked
      {{}, "MediaPlayPause", false},
      {{}, "LaunchMail", false},
      {{}, "AudioVolumeUp", false},
      {{}, "PrintScreen", false},
      {{}, "Power", false},
  };
  for (const auto& c : cases) {
    HeldSet held;
    for (const auto& h : c.held) held.insert(InputKey{*lookup_key_code(h)});
    EXPECT_EQ(is_blocked_press(c.pressed, held), !c.typed) << c.pressed;
  }
  AppInputInjector injector(target);
  injector.inject(ie::Key{"MediaPlayPause", true});
  injector.inject(ie::Key{"MediaPlayPause", false});
  injector.inject(ie::Key{"AltLeft", true});
  injector.inject(ie::Key{"Tab", true});
  injector.inject(ie::Key{"Tab", false});
  injector.inject(ie::Key{"AltLeft", false});
  injector.inject(ie::Key{"Tab", true});
  // The media key and the Tab under Alt are swallowed, and their releases find nothing held. That
  // leaves Alt down, Alt up and the last Tab down. Tab is still held here; its release comes from
  // the destructor, after this comparison.
  EXPECT_EQ(sent(), (std::vector{key(0x38, 8), key(0x38, 0xA), key(0x0F, 8)}));
}

TEST_F(AppInput, WheelAndTextGoToTheWindowInFront) {
  AppInputInjector injector(target);
  injector.inject(ie::Wheel{120, 0});  // no position stored: nothing
  injector.inject(ie::MouseMove{0.25f, 0.25f, 0});
  // The horizontal step is the first member and the vertical one the second, yet the vertical
  // record is sent first: 240, then -120 as 0xFFFFFF88.
  injector.inject(ie::Wheel{-120, 240});
  injector.inject(ie::Text{"ok"});
  // Takes calls and not flattened records, because the grouping is what counts: one call for each
  // wheel direction, and a single call with four records for the two letters.
  auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::vector{mouse(240, 0x0800)});
  EXPECT_EQ(calls[1], std::vector{mouse(0xFFFFFF88, 0x1000)});
  EXPECT_EQ(calls[2].size(), 4u);
}

}  // namespace
}  // namespace corvane::host::input
