// The display assignment as tables of displays × wishes × saved views →
// streams: which pipelines start, retune and stop, what the controller is
// told, and the extension display taking over and giving back the view.
#include "src/host/assignment.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/display_world.h"
#include "src/host/capture/displays.h"
#include "src/host/fake_display_source.h"
#include "src/host/fake_pipeline_control.h"
#include "src/host/fake_session_input.h"
#include "src/host/virtual_display/state.h"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDisplaySource;
using proto::DisplayInfo;
using proto::StreamView;
using ES = proto::ExtensionState;
constexpr std::string_view kAssignmentLog = "corvane_lib::host::session";

DisplayInfo display(std::uint8_t index, std::string name, std::int32_t x, bool primary = false) {
  return DisplayInfo{.index = index, .name = std::move(name), .x = x, .y = 0, .width = 1920, .height = 1080,
                     .primary = primary};
}

// Three monitors side by side, DISPLAY1 the primary.
std::vector<DisplayInfo> three() {
  // The x values are 1920 apart, which leaves 5760 as the next free place to the right.
  return {display(0, "DISPLAY1", 0, true), display(1, "DISPLAY2", 1920), display(2, "DISPLAY3", 3840)};
}

std::vector<StreamView> views(std::initializer_list<std::pair<int, int>> list) {
  std::vector<StreamView> out;
  for (auto [d, m] : list) out.push_back(StreamView{static_cast<std::uint8_t>(d), static_cast<std::uint16_t>(m)});
  return out;
}

// Runs one DisplayAssignment against recording pipelines, a scripted display source, a recording
// input thread and a clock moved by hand. `sent` gathers the messages the assignment pushes, and
// the recorders gather pipeline calls and input events, so a test sets the source's next read,
// runs an operation and compares the records.
class AssignmentTest : public ::testing::Test {
 protected:
  AssignmentTest() {
    // One flow for each of the kMaxStreams streams; assigning a view to a stream without one
    // aborts the process.
    for (int i = 0; i < 4; ++i) flows.push_back(std::make_shared<link::VideoFlow>(clock));
    assignment = std::make_unique<DisplayAssignment>(DisplayAssignmentEnv{
        .session_id = 7,
        .send = [this](const proto::HostMsg& m) -> Result<void> {
          if (refuse_sends) return fail("the session's send queue is closed");
          sent.push_back(m);
          return {};
        },
        .flows = flows,
        .cursor = cursor,
        .pipelines = &pipelines,
        .source = &source,
        .clock = &clock,
    });
    // A view with max_short 0 therefore shows up as max_short=1080 in the expected calls.
    assignment->quality.max_short = 1080;
    assignment->input = &input;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      // The handler throws the task's exception out of io.run(), so it fails the calling test.
      boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
      // io.run() leaves the context stopped when its work runs out; without restart() the next run
      // would return at once.
      io.restart();
      io.run();
    } else {
      std::optional<T> out;
      boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out = co_await std::move(task); },
                            [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
      io.restart();
      io.run();
      return std::move(*out);
    }
  }
  bool assign(std::vector<StreamView> v) { return run(assignment->assign_displays_to_streams(std::move(v))); }
  // ASSERT_TRUE leaves only this function, so the calling test goes on after a failure.
  void changed() { ASSERT_TRUE(run(assignment->handle_displays_changed())); }

  // Sets the display list and shows `v` on it, forgetting what that did.
  void showing(std::vector<DisplayInfo> list, std::vector<StreamView> v) {
    // Pipelines left by an earlier case aren't torn down: the assignment retunes, restarts or
    // stops them to fit `v`, and the calls this makes are dropped below.
    assignment->set_displays(std::move(list));
    assign(std::move(v));
    pipelines.take_calls();
    input_log->events.clear();
  }
  // The last Displays message sent: the list's names, current, shown.
  std::string last_displays() const {
    // Searches from the back because an Extension message may follow Displays. Each name and each
    // shown index is followed by a space, so expected strings end in one.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (const auto* d = std::get_if<proto::host_msg::Displays>(&*it)) {
        std::string names;
        for (const auto& x : d->displays) names += x.name + " ";
        std::string shown;
        for (auto s : d->shown) shown += std::to_string(s) + " ";
        return names + "| current " + std::to_string(d->current) + " | shown " + shown;
      }
    }
    return "none";
  }
  std::vector<ES> extensions_sent() const {
    std::vector<ES> out;
    for (const auto& m : sent) {
      if (const auto* e = std::get_if<proto::host_msg::Extension>(&m)) out.push_back(e->state);
    }
    return out;
  }

  boost::asio::io_context io;
  ManualClock clock;
  std::vector<std::shared_ptr<link::VideoFlow>> flows;
  std::shared_ptr<CursorOwner> cursor = std::make_shared<CursorOwner>();
  testing::RecordingPipelines pipelines;
  ScriptedDisplaySource source;
  std::shared_ptr<testing::InputLog> input_log = std::make_shared<testing::InputLog>();
  testing::RecordingInputThread input{input_log, "desktop"};
  std::vector<proto::HostMsg> sent;
  bool refuse_sends = false;
  // Declared last and so destroyed first, since it holds pointers to the pipelines, source and
  // clock above.
  std::unique_ptr<DisplayAssignment> assignment;
};

// One move from `before` to `after`. The owner fields hold the stream number that owns the
// pointer; it is lost when that stream goes away, as with owner 2 when three streams become one.
struct AssignCase {
  const char* name;
  std::vector<StreamView> before;
  std::vector<StreamView> after;
  std::optional<std::uint8_t> owner_before;
  bool changed;
  std::vector<std::string> calls;
  std::optional<std::uint8_t> owner_after;
};

// Checks that streams are matched by position. In the swap, stream 0 is stopped and started on
// display 1 before stream 1 is touched, and owner 0 stays because the stream count is still two. A
// change of max_short alone retunes both streams and reports no change.
TEST_F(AssignmentTest, AssigningViewsRetunesRestartsStartsAndStops) {
  const AssignCase cases[] = {
      {"first view", {}, views({{1, 0}}), std::nullopt, true, {"start 0 display=1 max_short=1080 cursor=0"},
       std::nullopt},
      {"only max_short changes", views({{0, 0}, {1, 0}}), views({{0, 720}, {1, 0}}), 1, false,
       {"update 0 max_short=720 cursor=0", "update 1 max_short=1080 cursor=0"}, 1},
      {"streams 0 and 1 swap", views({{0, 0}, {1, 0}}), views({{1, 0}, {0, 0}}), 0, true,
       {"stop 0", "start 0 display=1 max_short=1080 cursor=0", "stop 1", "start 1 display=0 max_short=1080 cursor=0"},
       0},
      {"three streams to one", views({{0, 0}, {1, 0}, {2, 2000}}), views({{0, 0}}), 2, true,
       {"update 0 max_short=1080 cursor=0", "stop 1", "stop 2"}, std::nullopt},
      {"a stream added", views({{0, 0}}), views({{0, 0}, {2, 540}}), 0, true,
       {"update 0 max_short=1080 cursor=0", "start 1 display=2 max_short=540 cursor=0"}, 0},
      {"all streams go", views({{2, 0}}), {}, 0, true, {"stop 0"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    showing(three(), c.before);
    for (auto& f : flows) {
      const auto plan = f->plan_frame(0);
      // Puts a frame in flight on all four flows, used or not, so that a cleared flow can be told
      // from an untouched one.
      f->record_sent_frame(1000, true, plan, std::nullopt);
    }
    cursor->set_owner(c.owner_before);
    // Starts after showing(), whose own assignment can log the same line.
    log::Capture logs;

    EXPECT_EQ(assign(c.after), c.changed);
    EXPECT_EQ(pipelines.take_calls(), c.calls);
    EXPECT_EQ(input_log->events.size(), c.changed ? 1u : 0u);
    EXPECT_EQ(logs.count(kAssignmentLog, log::Level::info, "showing displays session_id=7"), c.changed ? 1u : 0u);
    EXPECT_EQ(cursor->snapshot().streams, c.after.size());
    EXPECT_EQ(cursor->snapshot().owner, c.owner_after);
    for (std::size_t i = 0; i < 4; ++i) {
      // Only a stream that went away starts its flow control clean.
      const bool gone = i < c.before.size() && i >= c.after.size();
      // Flows of newly started streams keep their frame too: in the first case none of the four is
      // empty.
      EXPECT_EQ(flows[i]->snapshot().in_flight.empty(), gone) << i;
      EXPECT_EQ(assignment->stream_running(i), i < c.after.size()) << i;
    }
    EXPECT_EQ(pipelines.running.size(), c.after.size());
    for (auto& f : flows) f->clear_in_flight();
  }
}

// Uses a new assignment for each case, as the extension mode lasts beyond one call. The smaller of
// the two limits wins and 0 stands for no limit, so 1080 with 720 gives 720 and 0 with 540 gives
// 540; any one of the three flags is enough to draw the pointer.
TEST_F(AssignmentTest, StreamSettingsCombineLimitsAndDrawThePointerWhereNeeded) {
  struct Case {
    std::uint16_t session_max, view_max;
    bool draw, view_only, extension;
    std::uint16_t max_short;
    bool cursor;
  };
  const Case cases[] = {
      {1080, 720, false, false, false, 720, false}, {720, 1080, false, false, false, 720, false},
      {0, 540, false, false, false, 540, false},    {480, 0, false, false, false, 480, false},
      {0, 0, true, false, false, 0, true},          {0, 0, false, true, false, 0, true},
      {0, 0, false, false, true, 0, true},
  };
  for (const auto& c : cases) {
    DisplayAssignment a(DisplayAssignmentEnv{.session_id = 1, .send = [](const proto::HostMsg&) -> Result<void> {
                                               return {};
                                             },
                                             .flows = flows, .cursor = cursor, .pipelines = &pipelines,
                                             .source = &source, .clock = &clock});
    a.quality = proto::QualitySettings{.fps = 60, .bitrate_kbps = 9000, .max_short = c.session_max, .adaptive = true,
                                       .codec = proto::Codec::H264, .draw_cursor = c.draw};
    a.view_only = c.view_only;
    if (c.extension) {
      // On the extension display: the virtual display took the view.
      source.next = DisplayRead{{display(0, "DISPLAY1", 0, true), display(1, "DISPLAY9", 1920)}, "DISPLAY9"};
      // DISPLAY9 has the virtual name, isn't the primary and lies at x 1920 against 0; with the
      // state On that is all the takeover needs.
      source.extension = ES::On;
      ASSERT_TRUE(run(a.handle_displays_changed()));
      ASSERT_TRUE(a.on_extension_display());
    }
    const auto s = a.stream_settings(StreamView{0, c.view_max});
    EXPECT_EQ(s.max_short, c.max_short);
    EXPECT_EQ(s.draw_cursor, c.cursor);
    EXPECT_EQ(s.fps, 60);
    EXPECT_EQ(s.bitrate_kbps, 9000u);
    EXPECT_TRUE(s.adaptive);
    run(a.stop_all());
  }
}

struct ChangeCase {
  const char* name;
  std::vector<DisplayInfo> before;
  std::vector<StreamView> shown;
  Result<DisplayRead> read;
  std::vector<std::string> calls;
  std::string displays;  // the Displays message, "none" when nothing was sent
};

// A stream follows its display's name while pipelines are started by index. With DISPLAY2
// unplugged, DISPLAY3 goes from index 2 to 1, so stream 0 is restarted on display 1, and stream 1,
// left without its display, stops. In the last case the only display left is shown instead.
TEST_F(AssignmentTest, ChangedDisplaysKeepStreamsOnTheirDisplaysByName) {
  auto unplugged = three();
  unplugged.erase(unplugged.begin() + 1);
  unplugged[1].index = 1;
  auto moved = three();
  moved[2].x = -1920;
  const ChangeCase cases[] = {
      {"the monitor of stream 1 unplugged", three(), views({{2, 0}, {1, 0}}), DisplayRead{unplugged, std::nullopt},
       {"stop 0", "start 0 display=1 max_short=1080 cursor=0", "stop 1"}, "DISPLAY1 DISPLAY3 | current 1 | shown 1 "},
      {"nothing seen: the list stays", three(), views({{1, 0}}), DisplayRead{}, {}, "none"},
      {"a failed read: the list stays", three(), views({{1, 0}}), fail("DXGI went away"), {}, "none"},
      {"a display moved: the list is sent again", three(), views({{1, 0}}), DisplayRead{moved, std::nullopt},
       {"update 0 max_short=1080 cursor=0"}, "DISPLAY1 DISPLAY2 DISPLAY3 | current 1 | shown 1 "},
      {"nothing changed", three(), views({{1, 0}}), DisplayRead{three(), std::nullopt}, {}, "none"},
      {"the only shown display gone", three(), views({{2, 0}}),
       DisplayRead{{display(0, "DISPLAY1", 0, true)}, std::nullopt},
       {"stop 0", "start 0 display=0 max_short=1080 cursor=0"}, "DISPLAY1 | current 0 | shown 0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    showing(c.before, c.shown);
    sent.clear();
    source.next = c.read;
    changed();
    EXPECT_EQ(pipelines.take_calls(), c.calls);
    EXPECT_EQ(last_displays(), c.displays);
    // Without a virtual display in use the session reports Off once.
    EXPECT_EQ(assignment->last_sent_extension(), ES::Off);
    // Empties the slots so the next case starts its pipelines anew, even when it shows the same
    // display.
    run(assignment->stop_all());
    pipelines.take_calls();
  }
}

// Answers extension requests from a real VirtualDisplayState instead of a scripted state. Its
// manager does nothing, so the tests play both sides: set_session_extension is the controller's
// wish, and source.next decides whether the virtual display is there.
class ExtensionTest : public AssignmentTest {
 protected:
  ExtensionTest() {
    env.clock = &clock;
    env.privacy_mode = [] { return true; };
    env.start_thread = [](std::string, std::function<void()> body) { return std::thread(std::move(body)); };
    env.manager = [](virtual_display::VirtualDisplayState&) {};
    state.emplace(env);
    state->register_session(7, true);
    source.state = &*state;
    source.session_id = 7;
  }
  ~ExtensionTest() override {
    state->unregister_session(7);
  }
  // The host's three monitors, with the virtual display at `x` when given.
  static DisplayRead read(std::optional<std::int32_t> x) {
    auto list = three();
    if (x) list.push_back(display(3, "DISPLAY9", *x));
    return DisplayRead{list, "DISPLAY9"};
  }

  virtual_display::VirtualDisplayState::Environment env;
  std::optional<virtual_display::VirtualDisplayState> state;
};

// Follows one session through off, starting, on, a move in the list and off again. The steps
// depend on each other: each compares against the list, view and last state left by the one
// before.
TEST_F(ExtensionTest, TheExtensionDisplayTakesTheViewAndGivesItBack) {
  showing(three(), views({{2, 0}, {0, 720}}));
  source.next = read(std::nullopt);
  changed();
  EXPECT_EQ(extensions_sent(), std::vector<ES>{ES::Off});

  // The controller switches it on; the device isn't there yet.
  state->set_session_extension(7, true);
  changed();
  EXPECT_EQ(extensions_sent(), (std::vector<ES>{ES::Off, ES::Starting}));
  EXPECT_TRUE(pipelines.take_calls().empty());

  // It appears beside the monitors: one stream on it, the pointer drawn in.
  source.next = read(5760);
  // Stream 0 goes from display 2 to 3, so it restarts; stream 1 has no view any more and stops.
  // cursor=1 follows from the saved view being set before the pipeline starts.
  changed();
  EXPECT_TRUE(assignment->on_extension_display());
  EXPECT_EQ(pipelines.take_calls(),
            (std::vector<std::string>{"stop 0", "start 0 display=3 max_short=1080 cursor=1", "stop 1"}));
  EXPECT_EQ(last_displays(), "DISPLAY1 DISPLAY2 DISPLAY3 DISPLAY9 | current 3 | shown 3 ");
  EXPECT_EQ(extensions_sent().back(), ES::On);
  ASSERT_TRUE(assignment->saved_view());
  EXPECT_EQ(assignment->saved_view()->views, views({{2, 0}, {0, 720}}));

  // It moves to the front of the list: the stream follows it, and the saved
  // view is the one from before the switch, not this one.
  auto front = read(std::nullopt);
  front.displays.insert(front.displays.begin() + 1, display(1, "DISPLAY9", -1920));
  // DISPLAY9 now has index 1 and the monitors after it move up by one, so the shown index 3 no
  // longer matches.
  for (std::uint8_t i = 0; i < front.displays.size(); ++i) front.displays[i].index = i;
  source.next = front;
  changed();
  EXPECT_EQ(pipelines.take_calls(), (std::vector<std::string>{"stop 0", "start 0 display=1 max_short=1080 cursor=1"}));
  EXPECT_EQ(assignment->saved_view()->views, views({{2, 0}, {0, 720}}));
  EXPECT_EQ(assignment->saved_view()->displays, three());

  // Switched off: the virtual display goes, the earlier streams come back on
  // their displays by name, without the pointer drawn in.
  state->set_session_extension(7, false);
  // The saved views name DISPLAY3 and DISPLAY1, which are at 2 and 0 again; stream 1 returns with
  // its own limit of 720.
  source.next = read(std::nullopt);
  changed();
  EXPECT_FALSE(assignment->on_extension_display());
  EXPECT_EQ(pipelines.take_calls(), (std::vector<std::string>{"stop 0", "start 0 display=2 max_short=1080 cursor=0",
                                                              "start 1 display=0 max_short=720 cursor=0"}));
  EXPECT_EQ(last_displays(), "DISPLAY1 DISPLAY2 DISPLAY3 | current 2 | shown 2 0 ");
  EXPECT_EQ(extensions_sent().back(), ES::Off);
}

// send_extension_state passes false to the tracking even while the display is there, so the state
// goes from On to Starting and is sent once; the second report has the same state and is dropped.
TEST_F(ExtensionTest, ThePeriodicReportDoesNotCountTheDisplayAsSeen) {
  state->set_session_extension(7, true);
  source.next = read(5760);
  changed();
  EXPECT_EQ(extensions_sent(), std::vector<ES>{ES::On});
  ASSERT_TRUE(assignment->send_extension_state());
  ASSERT_TRUE(assignment->send_extension_state());
  EXPECT_EQ(extensions_sent(), (std::vector<ES>{ES::On, ES::Starting}));
  EXPECT_EQ(source.appeared, (std::vector<bool>{true, false, false}));
  run(assignment->stop_all());
}

// Each list holds DISPLAY9 and the session has asked for the extension, yet find_extension_display
// rejects it: same position as the primary, the primary itself, or no primary whose position could
// be compared.
TEST_F(ExtensionTest, AVirtualDisplayThatIsNotAnExtensionLeavesTheViewAlone) {
  state->set_session_extension(7, true);
  struct Case {
    const char* name;
    std::vector<DisplayInfo> displays;
  };
  auto mirror = three();
  mirror.push_back(display(3, "DISPLAY9", 0));  // at the primary's position
  auto primary = three();
  primary[0].name = "DISPLAY9";  // the virtual display is the primary
  auto no_primary = three();
  no_primary[0].primary = false;
  no_primary.push_back(display(3, "DISPLAY9", 5760));
  const Case cases[] = {{"a mirror of the primary", mirror}, {"the primary itself", primary},
                        {"no primary to compare with", no_primary}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    showing(three(), views({{1, 0}}));
    source.next = DisplayRead{c.displays, "DISPLAY9"};
    changed();
    EXPECT_FALSE(assignment->on_extension_display());
    EXPECT_EQ(source.appeared.back(), false);
    // DISPLAY2 is at index 1 in all three lists, so the stream stays where it was while the list
    // around it changes.
    EXPECT_EQ(assignment->views(), views({{1, 0}}));
  }
}

// The second pass has an open request and would report a new state in an ordinary session; here
// nothing is pushed, so last_sent_extension stays empty as well.
TEST_F(ExtensionTest, ViewOnlySessionsAreNeverToldTheExtensionState) {
  assignment->view_only = true;
  showing(three(), views({{0, 0}}));
  source.next = read(std::nullopt);
  changed();
  state->set_session_extension(7, true);
  changed();
  EXPECT_TRUE(extensions_sent().empty());
  EXPECT_FALSE(assignment->last_sent_extension());
}

// Covers both pushes. With an unchanged list only Extension is pushed, and after its failure the
// next pass sends Off again; with a changed list Displays goes first and its failure ends the
// pass.
TEST_F(AssignmentTest, AFailedPushIsReturnedAndNotRememberedAsSent) {
  showing(three(), views({{0, 0}}));
  source.next = DisplayRead{three(), std::nullopt};
  refuse_sends = true;
  auto r = run(assignment->handle_displays_changed());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the session's send queue is closed");
  EXPECT_FALSE(assignment->last_sent_extension());
  refuse_sends = false;
  changed();
  EXPECT_EQ(extensions_sent(), std::vector<ES>{ES::Off});
  // The list changed: Displays fails, and the extension state isn't sent.
  auto fewer = three();
  fewer.pop_back();
  source.next = DisplayRead{fewer, std::nullopt};
  source.extension = ES::Unavailable;
  refuse_sends = true;
  EXPECT_FALSE(run(assignment->handle_displays_changed()));
  EXPECT_EQ(assignment->last_sent_extension(), ES::Off);
  EXPECT_EQ(assignment->displays(), fewer);  // the list itself was taken
  run(assignment->stop_all());
}

TEST_F(AssignmentTest, TheDisplaysMessageNamesTheFirstStreamAndEveryShownDisplay) {
  showing(three(), {});
  auto m = std::get<proto::host_msg::Displays>(assignment->build_displays_message());
  EXPECT_EQ(m.displays, three());
  EXPECT_EQ(m.current, 0);
  EXPECT_TRUE(m.shown.empty());
  showing(three(), views({{2, 0}, {0, 0}, {1, 0}}));
  m = std::get<proto::host_msg::Displays>(assignment->build_displays_message());
  EXPECT_EQ(m.current, 2);
  EXPECT_EQ(m.shown, (proto::cbor::U8List{2, 0, 1}));
  run(assignment->stop_all());
}

TEST_F(AssignmentTest, TheRealSourceReadsTheDesktopsDisplaysOnTheBlockingPool) {
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics graphics{world};
  world.add_adapter(u"gpu0");
  world.add_output(0, platform::sim::SimOutputConfig{.name = u"\\\\.\\DISPLAY2", .desktop = {1920, 0, 3840, 1080},
                                                     .primary = false});
  world.add_output(0, platform::sim::SimOutputConfig{.name = u"\\\\.\\DISPLAY1", .desktop = {0, 0, 1920, 1080},
                                                     .primary = true});
  virtual_display::VirtualDisplayState state(virtual_display::VirtualDisplayState::Environment{
      .clock = &clock, .privacy_mode = [] { return true; }, .start_thread = {}, .manager = {}});
  auto real = virtual_display_source(state, 7);
  // The closure is a temporary that the coroutine refers to; it lasts until the end of this
  // statement, and run() has finished the coroutine by then.
  auto read = run([&]() -> boost::asio::awaitable<Result<DisplayRead>> { co_return co_await real->read_displays(); }());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->displays.size(), 2u);
  EXPECT_EQ(read->displays[0].name, "DISPLAY1");
  EXPECT_EQ(read->displays[1].x, 1920);
  EXPECT_FALSE(read->virtual_name);
  // Virtual displays aren't available on this host.
  EXPECT_EQ(real->track_extension_request(true), ES::Unavailable);
}

// Drives wait_for_displays step by step instead of with run(), since the clock has to move while
// the coroutine sleeps.
class WaitForDisplaysTest : public AssignmentTest {
 protected:
  // Runs the wait, moving the clock by 100 ms whenever it sleeps.
  std::vector<DisplayInfo> wait(Clock::duration limit, std::function<void()> each_step = {}) {
    std::optional<std::vector<DisplayInfo>> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out = co_await assignment->wait_for_displays(limit); },
        [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.restart();
    while (!out) {
      io.poll();
      if (out) break;
      clock.advance(100ms);
      // Called after the clock moved but before the coroutine wakes, so a change of source.next at
      // 1000 ms is seen by a read due later.
      if (each_step) each_step();
    }
    return *out;
  }
};

TEST_F(WaitForDisplaysTest, NoDisplayEverGivesAnEmptyListAfterTheLimit) {
  const auto start = clock.now();
  std::vector<std::pair<Clock::duration, int>> reads;
  EXPECT_TRUE(wait(1s, [&] { reads.emplace_back(clock.now() - start, source.reads); }).empty());
  // The first read after 300 ms; then every 300 ms until the limit passed.
  EXPECT_EQ(source.reads, 4);
  EXPECT_EQ(clock.now() - start, 1200ms);
  // The third step is at 300 ms, where the sleep is over but io.poll() hasn't run yet; hence no
  // read so far.
  EXPECT_EQ(reads[2], std::make_pair(Clock::duration(300ms), 0));
}

TEST_F(WaitForDisplaysTest, TheFirstNonEmptyReadIsReturned) {
  source.next = fail("nothing yet");
  const auto start = clock.now();
  auto got = wait(15s, [&] {
    if (clock.now() - start == 700ms) source.next = DisplayRead{};
    if (clock.now() - start == 1000ms) source.next = DisplayRead{three(), std::nullopt};
  });
  EXPECT_EQ(got, three());
  // The reads at 300 and 600 ms fail, the one at 900 ms is empty, and the one at 1200 ms sees the
  // displays set at 1000 ms.
  EXPECT_EQ(source.reads, 4);
}

}  // namespace
}  // namespace corvane::host
