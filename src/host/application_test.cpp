// Remote application windows on the simulated window system: window ids,
// the lock screen, the states of a shown window and the stream's end.
#include "src/host/application.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/sim/window_world.h"
#include "src/host/fake_pipeline_control.h"
#include "src/host/fake_session_input.h"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
namespace wnd = platform::wnd;
using platform::sim::SimWindowConfig;
using AS = ApplicationState;

// Joins a simulated window world, a hand-driven clock and recorders for messages, pipeline calls,
// input and focus. The members that apps refers to are declared before it, so they exist when it
// is built and outlive it. They are public because the refresh cases change them through an
// ApplicationTest reference.
class ApplicationTest : public ::testing::Test {
 public:
  ApplicationTest() {
    editor = add(u"Editor", 4000);
    mail = add(u"Mail", 5000);
    world.set_foreground(editor);
  }

  wnd::Hwnd add(std::u16string title, std::uint32_t pid) {
    SimWindowConfig c;
    c.title = std::move(title);
    c.process_id = pid;
    c.thread_id = pid + 1;
    return world.create_window(c);
  }

  // Drives one operation to its end on this thread. The restart is needed because io_context stays
  // stopped once a run has used up its work. An exception in the coroutine is rethrown and comes
  // out of io.run().
  Result<void> run(boost::asio::awaitable<Result<void>> task) {
    std::optional<Result<void>> out;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out = co_await std::move(task); },
                          [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.restart();
    io.run();
    return *out;
  }
  void list() { ASSERT_TRUE(run(apps.send_application_windows(AS::Choose))); }
  void refresh() { ASSERT_TRUE(run(apps.refresh_application_state())); }
  void pick(std::uint32_t id) { ASSERT_TRUE(run(apps.pick_application_window(id, quality))); }
  // Returns 0 for a window that is not in the list, which matches no listed window because ids
  // start at 1.
  std::uint32_t id_of(wnd::Hwnd window) const {
    for (const auto& w : apps.windows()) {
      if (w.target.window == window) return w.info.id;
    }
    return 0;
  }
  // Lists and picks `window`; forgets what that did.
  void showing(wnd::Hwnd window) {
    list();
    pick(id_of(window));
    ASSERT_TRUE(apps.streaming());
    sent.clear();
    pipelines.take_calls();
    input_log->events.clear();
  }

  // The messages sent, as "state: id title w×h, ... first_seq".
  std::vector<std::string> messages() {
    // Taking the messages also empties sent, so each call covers only what came since the last
    // one; a bare call throws them away. The leading number is the state: 0 choose, 1 closed, 2
    // locked, 3 active, 4 inactive, 5 minimized, 6 failed.
    std::vector<std::string> out;
    for (const auto& m : std::exchange(sent, {})) {
      const auto& a = std::get<proto::host_msg::Applications>(m);
      std::string text = std::to_string(static_cast<int>(a.state)) + ":";
      for (const auto& w : a.windows) text += fmt::format(" {} {} {}x{}", w.id, w.title, w.width, w.height);
      out.push_back(text + " @" + std::to_string(a.first_seq));
    }
    return out;
  }

  platform::sim::SimWindowWorld world;
  wnd::testing::ScopedWindowSystem scope{world};
  boost::asio::io_context io;
  ManualClock clock;
  std::shared_ptr<link::VideoFlow> flow = std::make_shared<link::VideoFlow>(clock, 41);
  testing::RecordingPipelines pipelines;
  std::shared_ptr<testing::InputLog> input_log = std::make_shared<testing::InputLog>();
  std::vector<wnd::Hwnd> focused;
  std::vector<proto::HostMsg> sent;
  bool refuse_sends = false;
  proto::QualitySettings quality{.fps = 30, .bitrate_kbps = 4000, .max_short = 1080, .draw_cursor = true};
  // list_windows is left at its default, which reads the simulated world through scope. Input
  // threads log under app and the window handle, so a test can tell which window they served.
  ApplicationWindows apps{ApplicationEnv{
      .session_id = 3,
      .send = [this](const proto::HostMsg& m) -> Result<void> {
        if (refuse_sends) return fail("the session's send queue is full");
        sent.push_back(m);
        return {};
      },
      .flow = flow,
      .pipelines = &pipelines,
      .start_input = [this](const std::shared_ptr<capture::WindowTarget>& t) -> std::unique_ptr<SessionInputThread> {
        return std::make_unique<testing::RecordingInputThread>(input_log, fmt::format("app{}", t->window));
      },
      .focus = [this](const capture::WindowIdentity& w) { focused.push_back(w.window); },
      .clock = &clock,
  }};
  wnd::Hwnd editor = 0, mail = 0;
};

TEST_F(ApplicationTest, EveryListGetsNewIdsAndAnIdFromAnOldListIsClosed) {
  list();
  EXPECT_EQ(messages(), (std::vector<std::string>{"0: 1 Editor 640x480 2 Mail 640x480 @0"}));
  list();
  EXPECT_EQ(messages(), (std::vector<std::string>{"0: 3 Editor 640x480 4 Mail 640x480 @0"}));
  // Id 1 belongs to the first list, so nothing is streamed or started; the answer is a third list,
  // with state closed and ids 5 and 6.
  pick(1);
  EXPECT_FALSE(apps.streaming());
  EXPECT_EQ(messages(), (std::vector<std::string>{"1: 5 Editor 640x480 6 Mail 640x480 @0"}));
  EXPECT_TRUE(pipelines.calls.empty());
}

TEST_F(ApplicationTest, TheWindowIdSpaceRunsOut) {
  // Room for one more id with two windows to number: Editor gets 4294967295 and Mail fails. The
  // message is sent only after all windows are numbered, so none goes out.
  apps.set_next_window_id(4294967294u);
  auto r = run(apps.send_application_windows(AS::Choose));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "window id space exhausted");
  EXPECT_TRUE(sent.empty());
}

TEST_F(ApplicationTest, TheLockScreenSendsAnEmptyLockedListAndItsEndTheListAgain) {
  list();
  messages();
  refresh();  // nothing changed
  EXPECT_TRUE(messages().empty());
  // The locked list uses no ids, which is why the list after unlocking goes on with 3 and 4. The
  // second refresh on this desktop sends nothing, as the change was already recorded.
  world.set_input_desktop(u"Winlogon");
  refresh();
  EXPECT_EQ(messages(), std::vector<std::string>{"2: @0"});
  refresh();
  EXPECT_TRUE(messages().empty());
  // In lower case on purpose of the check: the desktop name is compared without regard to case.
  world.set_input_desktop(u"default");
  refresh();
  EXPECT_EQ(messages(), (std::vector<std::string>{"0: 3 Editor 640x480 4 Mail 640x480 @0"}));
  apps.request_refresh();
  refresh();
  EXPECT_EQ(messages(), (std::vector<std::string>{"0: 5 Editor 640x480 6 Mail 640x480 @0"}));
}

TEST_F(ApplicationTest, PickingStartsTheStreamOnItsWindow) {
  list();
  messages();
  const auto id = id_of(editor);
  pick(id);
  ASSERT_TRUE(apps.streaming());
  // The first frame will carry 42; the pointer isn't drawn into a window.
  EXPECT_EQ(messages(), std::vector<std::string>{"3: 1 Editor 640x480 @42"});
  const std::string started = fmt::format("start 0 window={} max_short=1080 cursor=0", editor);
  EXPECT_EQ(pipelines.calls, std::vector<std::string>{started});
  EXPECT_EQ(focused, std::vector<wnd::Hwnd>{editor});
  ASSERT_EQ(pipelines.running.size(), 1u);
  EXPECT_NE(pipelines.running[0]->start.cursor, nullptr);
  EXPECT_EQ(pipelines.running[0]->start.flow, flow);

  // Picking it again only brings it forward.
  pick(id);
  EXPECT_EQ(focused, (std::vector<wnd::Hwnd>{editor, editor}));
  EXPECT_EQ(pipelines.calls.size(), 1u);
  EXPECT_TRUE(messages().empty());

  // The stream's own limit, then the session's settings, retune it.
  apps.set_view_max_short(720, quality);
  quality.max_short = 480;
  apps.apply_quality(quality);
  EXPECT_EQ(pipelines.take_calls(),
            (std::vector<std::string>{started, "update 0 max_short=720 cursor=0", "update 0 max_short=480 cursor=0"}));
  // Wraps the stop, which returns no Result, into the form run() takes. The lambda object lives
  // until the whole statement ends, so its captures hold while the coroutine runs.
  run([&]() -> boost::asio::awaitable<Result<void>> {
    co_await apps.stop_application_stream();
    co_return Result<void>{};
  }());
  EXPECT_EQ(pipelines.take_calls(), std::vector<std::string>{"stop 0"});
  EXPECT_EQ(input_log->events, std::vector<std::string>{fmt::format("app{} stopped", editor)});
  EXPECT_EQ(apps.view_max_short(), 0);
  EXPECT_TRUE(apps.windows().empty());
}

TEST_F(ApplicationTest, AWindowThatCantBeShownWhenPickedIsReportedWithTheList) {
  struct Case {
    const char* name;
    std::function<void()> change;
    AS state;
  };
  const Case cases[] = {
      {"closed after the list", [&] { world.destroy_window(mail); }, AS::Closed},
      {"hidden after the list", [&] { world.set_visible(mail, false); }, AS::Closed},
      {"the lock screen came", [&] { world.set_input_desktop(u"Winlogon"); }, AS::Locked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    list();
    messages();
    const auto id = id_of(mail);
    c.change();
    // The id is still in the list read before the change, so the refusal comes from check_window()
    // and not from the lookup of an unknown id.
    pick(id);
    EXPECT_FALSE(apps.streaming());
    auto m = messages();
    ASSERT_EQ(m.size(), 1u);
    // Only the state is compared, because the ids and the windows left in the list differ from
    // case to case.
    EXPECT_EQ(m[0].substr(0, 2), std::to_string(static_cast<int>(c.state)) + ":");
    EXPECT_TRUE(pipelines.calls.empty());
    world.set_input_desktop(u"Default");
    // A process id of 0 means the handle no longer names a window, so a new Mail takes its place
    // for the next case.
    if (world.window_thread_process_id(mail).second == 0) mail = add(u"Mail", 5000);
    world.set_visible(mail, true);
  }
}

// One change to a shown, active Editor and what a single refresh must make of it. An empty message
// list means that nothing may be sent.
struct RefreshCase {
  const char* name;
  std::function<void(ApplicationTest&)> change;
  // With "{id}" for the shown window's id, "{seq}" for its first frame's and
  // "{next}", "{next2}" for the ids of a new list.
  std::vector<std::string> messages;
  bool released;                       // held keys and buttons released
  bool still_streaming;
};

TEST_F(ApplicationTest, RefreshReportsWhatChangedAboutTheShownWindow) {
  const RefreshCase cases[] = {
      {"nothing changed", [](ApplicationTest&) {}, {}, false, true},
      {"minimised", [](ApplicationTest& t) { t.world.set_iconic(t.editor, true); },
       {"5: {id} Editor 640x480 @{seq}"}, true, true},
      {"another window in front",
       [](ApplicationTest& t) { t.world.set_foreground(t.mail); }, {"4: {id} Editor 640x480 @{seq}"}, true, true},
      {"in front but disabled",
       [](ApplicationTest& t) { t.world.set_enabled(t.editor, false); }, {"4: {id} Editor 640x480 @{seq}"}, true, true},
      {"renamed", [](ApplicationTest& t) { t.world.set_title(t.editor, u"Editor - notes"); },
       {"3: {id} Editor - notes 640x480 @{seq}"}, false, true},
      {"resized", [](ApplicationTest& t) { t.world.set_frame(t.editor, {0, 0, 800, 600}); },
       {"3: {id} Editor 800x600 @{seq}"}, false, true},
      {"closed", [](ApplicationTest& t) { t.world.destroy_window(t.editor); }, {"1: {next} Mail 640x480 @0"}, false,
       false},
      {"its capture saw it close",
       [](ApplicationTest& t) {
         // The pipeline's source shares its target with the stream, so this acts as the capture
         // side would. Editor itself still exists and is therefore in the new list.
         std::get<std::shared_ptr<capture::WindowTarget>>(t.pipelines.running[0]->start.source)->closed = true;
       },
       {"1: {next} Editor 640x480 {next2} Mail 640x480 @0"}, false, false},
      {"the capture ended",
       [](ApplicationTest& t) {
         // The same window without the closed flag: the state is failed, 6, instead of closed, 1.
         std::get<std::shared_ptr<capture::WindowTarget>>(t.pipelines.running[0]->start.source)->ended = true;
       },
       {"6: {next} Editor 640x480 {next2} Mail 640x480 @0"}, false, false},
      {"cloaked", [](ApplicationTest& t) { t.world.set_cloaked(t.editor, 1); }, {"1: {next} Mail 640x480 @0"}, false,
       false},
      {"the lock screen", [](ApplicationTest& t) { t.world.set_input_desktop(u"Winlogon"); }, {"2: @0"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    showing(editor);
    const std::uint32_t id = *apps.streamed_window_id();
    // The first id a new list would give. When the counter stands at 2, the placeholders {next}
    // and {next2} become 3 and 4.
    const std::uint32_t next = apps.next_window_id() + 1;
    // Read before a frame is recorded below, so it still equals the number the stream took as its
    // first when it was picked.
    const std::uint32_t seq = flow->next_sequence();
    std::get<std::shared_ptr<capture::WindowTarget>>(pipelines.running[0]->start.source)->frame_seen = true;
    // Leaves one frame in flight, so that the check after the refresh can tell whether stopping
    // cleared it.
    flow->record_sent_frame(1000, true, flow->plan_frame(0), std::nullopt);
    c.change(*this);
    refresh();
    std::vector<std::string> expected;
    for (auto m : c.messages) {
      const std::pair<std::string, std::uint32_t> values[] = {{"{id}", id}, {"{next}", next}, {"{next2}", next + 1},
                                                              {"{seq}", seq}};
      // The order of the pairs does not matter: {next} can't match inside {next2}, because the
      // closing brace is part of the key.
      for (const auto& [key, value] : values) {
        if (auto at = m.find(key); at != std::string::npos) m.replace(at, key.size(), std::to_string(value));
      }
      expected.push_back(m);
    }
    EXPECT_EQ(messages(), expected);
    EXPECT_EQ(world.dpi_changes_outstanding(), 0);
    // Expected only where the stream goes on without the foreground. When a stream ends, its input
    // thread is ended instead and release_all is not called.
    EXPECT_EQ(input_log->count(fmt::format("app{} release_all", editor)), c.released ? 1 : 0);
    EXPECT_EQ(apps.streaming(), c.still_streaming);
    // An ended stream's flow control starts clean next time.
    EXPECT_EQ(flow->snapshot().in_flight.empty(), !c.still_streaming);
    if (!c.still_streaming) {
      EXPECT_EQ(pipelines.take_calls(), std::vector<std::string>{"stop 0"});
    }
    // Back to the starting world for the next case.
    run(apps.send_application_windows(AS::Choose));
    messages();
    world.set_input_desktop(u"Default");
    if (world.window_thread_process_id(editor).second == 0) {
      // Mail goes too, so that both windows are created again with Editor first, the order the
      // expected lists have.
      world.destroy_window(mail);
      editor = add(u"Editor", 4000);
      mail = add(u"Mail", 5000);
    }
    world.set_cloaked(editor, 0);
    world.set_iconic(editor, false);
    world.set_enabled(editor, true);
    world.set_title(editor, u"Editor");
    // Left, top, right and bottom: 740 - 100 by 580 - 100 gives the 640x480 of the expected
    // messages.
    world.set_frame(editor, {100, 100, 740, 580});
    world.set_foreground(editor);
  }
}

TEST_F(ApplicationTest, AWindowWithoutFramesFailsAfterEightSecondsNotCountingTimeMinimised) {
  showing(editor);
  // Exactly at the limit, which still passes because the check asks for more than 8 s.
  clock.advance(8s);
  refresh();
  EXPECT_TRUE(messages().empty());
  clock.advance(1s);
  // At 9 s the limit has passed, but being minimised is tested first, so the stream lives on and
  // its stamp moves to now.
  world.set_iconic(editor, true);
  refresh();  // minimised: the 8 s start again when it comes back
  EXPECT_EQ(messages().size(), 1u);
  clock.advance(20s);
  // Silent but needed: it moves the stamp from 9 s to 29 s. Without it the refresh after restoring
  // would count 20 s without a frame and fail the window.
  refresh();
  EXPECT_TRUE(messages().empty());
  world.set_iconic(editor, false);
  refresh();
  EXPECT_EQ(messages(), std::vector<std::string>{"3: 1 Editor 640x480 @42"});
  clock.advance(8s);
  refresh();
  EXPECT_TRUE(messages().empty());
  // 8.001 s after the last minimised refresh, so the window now fails. Editor still exists and is
  // listed again under a new id.
  clock.advance(1ms);
  refresh();
  EXPECT_EQ(messages(), std::vector<std::string>{"6: 3 Editor 640x480 4 Mail 640x480 @0"});
  EXPECT_FALSE(apps.streaming());
}

TEST_F(ApplicationTest, AFailedPushIsTheOperationsError) {
  refuse_sends = true;
  auto r = run(apps.send_application_windows(AS::Choose));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the session's send queue is full");
}

TEST_F(ApplicationTest, AFailedListingIsTheOperationsErrorAndNothingIsSent) {
  // A second instance whose listing throws. run_blocking() turns the exception into an error,
  // which is returned before any window is numbered, so the counter stays at 0.
  ApplicationWindows failing{ApplicationEnv{
      .send = [this](const proto::HostMsg& m) -> Result<void> {
        sent.push_back(m);
        return {};
      },
      .flow = flow,
      .pipelines = &pipelines,
      .clock = &clock,
      .list_windows = []() -> std::vector<capture::ListedWindow> { throw std::runtime_error("EnumWindows broke"); },
  }};
  auto r = run(failing.send_application_windows(AS::Choose));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the blocking task ended abnormally: EnumWindows broke");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(failing.next_window_id(), 0u);
}

}  // namespace
}  // namespace corvane::host
