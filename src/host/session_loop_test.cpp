// The host session loop against recording parts on the manual clock: the
// starts and hellos by kind, the confirmation and its deadline, liveness,
// the goodbye, the ends, view-only refusals, the event handlers, reports
// sent only on change, the clipboard watch, and a flood of events and
// changes of which nothing may be lost.
#include "src/host/session_loop.h"

#include <future>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "platform/sim/display_world.h"
#include "platform/sim/input_hooks_sim.h"
#include "src/host/input/marker.h"
#include "src/host/session_parts_recording.h"
#include "src/host/session_state.h"
#include "src/host/virtual_display/manager.h"
#include "src/host/virtual_display/test_support.h"
#include "tests/support/eventually.h"

namespace corvane::host {
namespace {

namespace asio = boost::asio;
namespace ev = link::host::session_event;
namespace hm = proto::host_msg;
using namespace std::chrono_literals;

// The name is read from the alternative's type, not from the message, so the view stays valid
// after the message is gone. That is why `sent_names()` can return views and why they compare
// directly with literals such as "Hello".
std::string_view msg_name(const proto::HostMsg& m) {
  return std::visit([](const auto& v) { return std::string_view(std::decay_t<decltype(v)>::kName); }, m);
}

// The display number gives the one-based name and the position: index 1 becomes "DISPLAY2" at x
// 1920. The step is a fixed 1920 whatever the width, so display 0 has to be 1920 wide for display
// 1 to begin where it ends.
proto::DisplayInfo display(std::uint8_t index, std::uint32_t width) {
  proto::DisplayInfo d;
  d.index = index;
  d.name = fmt::format("DISPLAY{}", index + 1);
  d.x = index * 1920;
  d.width = width;
  d.height = 1080;
  return d;
}

// A batch of exactly one event, so each one the loop handles is one "input batch" call in the
// record. Tests count those calls to know how many events arrived.
ev::Input key_input() { return ev::Input{{proto::InputEvent{proto::input_event::Key{"KeyA", true}}}}; }

// Runs one session on a context that only the test's own thread polls, so nothing in the loop
// moves unless a helper calls `settle()`. `run_session()` starts the coroutine, `event()`,
// `confirm()` and `advance()` each feed it and then settle. What it did is read from two records:
// messages to the controller in `sent`, and calls on the host's parts in `host.calls`. The two
// records are separate, so the order between a message and a call isn't visible.
class SessionLoopTest : public ::testing::Test {
 public:
  SessionLoopTest() {
    env.status = &status;
    env.clock = &clock;
    // Only the flows and the kind reach the recording host. The rest of the input is left out, so
    // a test that needs more of it, such as the session id, has to replace this function before
    // `run_session()`.
    env.make_parts = [this](const SessionPartsInput& in) {
      return host.make_parts(in.flows, in.kind);
    };
    env.platform_info = [] { return std::pair<std::string, std::string>("test-pc", "Windows 11 Pro 23H2"); };
    env.terminals_allowed = &terminals_allowed;
    intro.name = "laptop";
    intro.settings.fps = 30;
    intro.settings.bitrate_kbps = 4000;
    // The start information a desktop session gets unless a test replaces it before
    // `run_session()`: two displays, one codec and no notice. Expectations such as two displays in
    // the hello or "shown 2" rest on it.
    host.start_info = DesktopStartInfo{{display(0, 1920), display(1, 2560)}, {proto::Codec::H264}, std::nullopt};
    // Both lanes need a reader: messages on a lane nobody drains would never show up in `sent`.
    // The readers are only queued here and first run in the first `settle()`.
    for (unsigned lane : {0u, 1u}) spawn(read_lane(lane));
  }
  // A session still running at the end of a test is let go while the members it uses still exist:
  // closing the channels ends it, and the last `settle()` runs that end. Without it the coroutine
  // would remain suspended until the context's own destruction.
  ~SessionLoopTest() override {
    control->close();
    bulk->close();
    settle();
  }

  // With `detached`, an exception leaving the coroutine is dropped without a word. A helper
  // coroutine that fails therefore shows only by what is missing afterwards, for example messages
  // that never reach `sent`.
  void spawn(asio::awaitable<void> a) { asio::co_spawn(io, std::move(a), asio::detached); }

  // Appends what it decodes to `sent` until the lane gives no more frames. Both lanes write to the
  // same vector, so its order is the order in which frames were taken from the queue.
  asio::awaitable<void> read_lane(unsigned lane) {
    for (;;) {
      auto frame = co_await queue.second.next_frame(lane);
      if (!frame) co_return;
      // The message begins after the first four bytes of the frame, so a frame must have at least
      // four for `subspan` to be valid. A frame that doesn't decode is skipped without failing the
      // test; it shows as a missing message.
      auto m = proto::decode_host_msg(std::span(**frame).subspan(4));
      if (m) sent.push_back(std::move(*m));
    }
  }

  // Starts the session and runs it until it waits for something. The intro, the start information
  // and the environment are read from the fixture, so a test changes them before this call; a
  // change made afterwards isn't seen by the start.
  void run_session(proto::SessionMode mode = proto::SessionMode::Desktop) {
    // The fields not set below keep their defaults: no media channels, no clipboard-file exchange,
    // no executor of its own, and `commands_seen` at 0, so a disconnect signalled before the start
    // counts as new.
    SessionLoopInput in(queue.first);
    in.session_id = 7;
    in.kind = mode;
    in.intro = intro;
    in.peer = peer;
    in.safety = "123-456";
    in.control_events = control;
    in.bulk_events = bulk;
    in.confirmation = confirmation;
    in.commands = commands;
    in.shared = shared;
    in.writer = writer;
    in.guard = guard;
    in.services = services;
    in.terminals = &terminals;
    in.started = [this] { started = true; };
    // The coroutine holds the only lasting reference to the promise, since the local one goes when
    // this function returns. If the session is dropped before `set_value`, the promise dies unset
    // and the future reports a broken promise instead of waiting forever.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    result = promise->get_future();
    // The lambda captures nothing and gets what it needs as parameters, because the closure is a
    // temporary that is gone once this statement ends, while parameters live in the coroutine's
    // frame. `env` is passed by reference and so must outlive the session; the fixture's member
    // does.
    asio::co_spawn(
        io,
        [](const SessionLoopEnv& env, SessionLoopInput in,
           std::shared_ptr<std::promise<Result<void>>> p) -> asio::awaitable<void> {
          p->set_value(co_await run_session_loop(env, std::move(in)));
        }(env, std::move(in), promise),
        asio::bind_cancellation_slot(drop.slot(), asio::detached));
    settle();
  }

  // Runs whatever is ready; the manual clock doesn't move.
  void settle() {
    // A context that runs out of work is stopped, and `poll()` then returns at once until
    // `restart()` is called, so each round restarts it first. Repeating the round lets work that
    // becomes ready after one poll run in a later one.
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.poll();
    }
  }
  // The clock jumps the whole distance before the handlers run, so code on the context sees the
  // end time and not the times between. Tests that must keep the controller active across several
  // liveness ticks advance in steps of 5 s and touch the activity before each.
  void advance(Clock::duration d) {
    clock.advance(d);
    settle();
  }
  // The channel holds one value, so the send succeeds even if the loop isn't reading yet, but a
  // second confirmation before the first is taken would fail here. The assertion returns only from
  // this helper, not from the test that called it.
  void confirm() {
    ASSERT_EQ(confirmation->try_send(true), Channel<bool>::TrySend::sent);
    settle();
  }
  // Sends through the control channel whatever the kind of event, clipboard and files included.
  // The bulk channel is used only by the test that floods both.
  void event(link::host::SessionEvent e) {
    ASSERT_EQ(control->try_send(std::move(e)), link::host::SessionEventChannel::TrySend::sent);
    settle();
  }
  // A wait of zero only asks for the state. It is false before `run_session()` and false again
  // after `outcome()` has taken the result, because the future is no longer valid then; check it
  // before taking the outcome.
  bool ended() const { return result.valid() && result.wait_for(0s) == std::future_status::ready; }
  // Can be taken once per session, as `get()` empties the future. For a session still running it
  // returns an error rather than calling `get()`: the context is polled by this same thread, so
  // waiting here would never end.
  Result<void> outcome() {
    EXPECT_TRUE(ended());
    return ended() ? result.get() : fail("still running");
  }
  std::vector<std::string_view> sent_names() const {
    std::vector<std::string_view> names;
    for (const auto& m : sent) names.push_back(msg_name(m));
    return names;
  }
  // Copies the messages of one type in the order they were received, so `back()` is the latest
  // state told to the controller and the size is the number of times it was told.
  template <class T>
  std::vector<T> sent_of() const {
    std::vector<T> out;
    for (const auto& m : sent)
      if (auto* v = std::get_if<T>(&m)) out.push_back(*v);
    return out;
  }
  // Counts by prefix, so the text given decides how much is counted: "keyframe" covers "keyframe
  // 0" and "keyframe 1", while "keyframe 0" leaves the second out.
  std::size_t calls_named(std::string_view prefix) const {
    return std::ranges::count_if(host.calls, [&](const std::string& c) { return c.starts_with(prefix); });
  }

  // Additions and removals are recorded in different places on purpose of the checks: `added` is a
  // plain list in which a repeated addition would show as {7, 7}, while a removal goes into the
  // host's calls, where its order among the releases of the parts can be compared.
  struct Services : SessionServices {
    explicit Services(testing::RecordingHost& host) : host(host) {}
    void add_remote_control(std::uint64_t id) override { added.push_back(id); }
    void remove_remote_control(std::uint64_t id, bool clean) override {
      host.calls.push_back(fmt::format("remote control {} {}", id, clean ? "clean" : "lost"));
    }
    testing::RecordingHost& host;
    std::vector<std::uint64_t> added;
  };

  // Declared before the context: the session's waiting tasks may still
  // watch these while the context is torn down.
  ManualClock clock;
  // Must stay above `host`, which is a reference to the object made here, and below the clock it
  // is made with. Members are initialised in the order they are declared.
  std::shared_ptr<testing::RecordingHost> host_record = testing::RecordingHost::create(clock);
  testing::RecordingHost& host = *host_record;
  Watch<bool> terminals_allowed{true};
  link::host::HostStatusCell status{link::host::HostStatus{}};
  asio::io_context io;
  // `first` is the sending side handed to the session; `second` is the draining side, read by
  // `read_lane()` and used to close a lane under the session.
  std::pair<link::SessionSendQueue, link::SendQueueDrain> queue = link::SessionSendQueue::create(io.get_executor());
  std::shared_ptr<link::host::SessionEventChannel> control =
      std::make_shared<link::host::SessionEventChannel>(io.get_executor(), link::host::kControlEventDepth);
  std::shared_ptr<link::host::SessionEventChannel> bulk =
      std::make_shared<link::host::SessionEventChannel>(io.get_executor(), link::host::kBulkEventDepth);
  std::shared_ptr<link::host::ConfirmationSignal> confirmation =
      std::make_shared<link::host::ConfirmationSignal>(io.get_executor(), 1);
  std::shared_ptr<link::host::CommandWatch> commands =
      std::make_shared<link::host::CommandWatch>(link::host::CommandWatchState{});
  std::shared_ptr<link::host::StreamsShared> shared = std::make_shared<link::host::StreamsShared>(clock.now());
  std::shared_ptr<TaskOutcome> writer = std::make_shared<TaskOutcome>(io.get_executor());
  std::shared_ptr<Services> services = std::make_shared<Services>(host);
  // The test and the session each hold a reference to the guard. The removal from remote control
  // recorded as "lost" comes with the last one, so a test that wants to see it among the session's
  // releases resets this member first.
  std::shared_ptr<EndingGuard> guard = std::make_shared<EndingGuard>(services);
  std::shared_ptr<link::host::SessionTerminals> terminals;
  SessionLoopEnv env;
  proto::ControllerIntro intro;
  proto::Peer peer{"laptop (relay)", asio::ip::make_address("2001:db8::8")};
  std::future<Result<void>> result;
  // Drops the session's task half-way (its host link went).
  asio::cancellation_signal drop;
  bool started = false;
  std::vector<proto::HostMsg> sent;
};

// A second session beside the test's own, for tables of cases.
struct Fresh : SessionLoopTest {
  // A gtest fixture is abstract until `TestBody` is defined; the empty body lets a test create the
  // fixture itself. Each one has its own clock, context, queue and record, so the cases of a table
  // can't affect each other.
  void TestBody() override {}
};

TEST_F(SessionLoopTest, ADesktopSessionSaysHelloWithItsNormalisedViewThenReportsInOrder) {
  log::Capture capture;
  // Five entries: a duplicate display, one beyond the displays; at most four kept.
  intro.view = {{1, 720}, {1, 0}, {5, 0}, {0, 0}, {0, 480}};
  run_session();
  ASSERT_TRUE(started);
  EXPECT_FALSE(ended());
  // The test never confirms the handshake: the hello and these first reports go out before the
  // confirmation. The hello has to come first, since the reports follow it.
  EXPECT_EQ(sent_names(), (std::vector<std::string_view>{"Hello", "Mic", "Privacy", "Extension", "Gamepad"}));
  const auto hello = sent_of<hm::Hello>().at(0).hello;
  EXPECT_EQ(hello.hostname, "test-pc");
  EXPECT_EQ(hello.os, "Windows 11 Pro 23H2");
  EXPECT_EQ(hello.version, "0.4.4");
  EXPECT_EQ(hello.displays, (std::vector<proto::DisplayInfo>{display(0, 1920), display(1, 2560)}));
  // The current display is the first one of the view, here 1, not the lowest number.
  EXPECT_EQ(hello.current_display, 1);
  EXPECT_EQ(hello.codecs, std::vector<proto::Codec>{proto::Codec::H264});
  EXPECT_EQ(hello.platform, proto::HostPlatform::Windows);
  EXPECT_FALSE(hello.touch);
  EXPECT_TRUE(hello.actions.empty());
  // The list shown carries only the display numbers in view order; the limit of 720 isn't part of
  // it. The copy into a vector is for the comparison.
  EXPECT_EQ(std::vector<std::uint8_t>(hello.shown.begin(), hello.shown.end()), (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(hello.max_streams, 4);
  // The complete list is compared, so an added, missing or moved call fails. The display is kept
  // awake and its idle time reset before the displays are read, and the pipelines are assigned
  // only after the input and the clipboard watch are started.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"release offer source", "keep display awake", "reset display idle",
                                                  "read displays", "start input", "restart clipboard watch",
                                                  "assign [1:720, 0:0] cursor=false", "probe mic",
                                                  "probe gamepads"}));
  EXPECT_TRUE(capture.contains("corvane_lib::host::session", log::Level::info,
                               "desktop session starting displays=2 view=[1:720, 0:0]"));
  EXPECT_TRUE(capture.contains("corvane_link::host::session", log::Level::info, "session started session_id=7"));
}

TEST_F(SessionLoopTest, TheHelloFollowsTheSessionKind) {
  struct Case {
    proto::SessionMode mode;
    std::size_t displays;
    std::size_t codecs;
    std::uint8_t max_streams;
  };
  // The cast makes a kind outside the named ones, which must get the same hello as a desktop. A
  // terminal session has nothing to show, hence no displays, no codecs and no streams. The
  // application kind has a test of its own.
  for (const Case& c : {Case{proto::SessionMode::Desktop, 2, 1, 4}, Case{proto::SessionMode::ViewOnly, 2, 1, 4},
                        Case{static_cast<proto::SessionMode>(9), 2, 1, 4},
                        Case{proto::SessionMode::Terminal, 0, 0, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Fresh fresh;
    fresh.run_session(c.mode);
    const auto hellos = fresh.sent_of<hm::Hello>();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].hello.displays.size(), c.displays);
    EXPECT_EQ(hellos[0].hello.codecs.size(), c.codecs);
    EXPECT_EQ(hellos[0].hello.max_streams, c.max_streams);
    EXPECT_EQ(hellos[0].hello.version, "0.4.4");
  }
}

TEST_F(SessionLoopTest, TheConnectedControllerCarriesItsSessionKind) {
  struct Case {
    proto::SessionMode mode;
    bool terminal, application, view_only;
  };
  for (const Case& c : {Case{proto::SessionMode::Desktop, false, false, false},
                        Case{proto::SessionMode::Terminal, true, false, false},
                        Case{proto::SessionMode::Application, false, true, false},
                        Case{proto::SessionMode::ViewOnly, false, false, true}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Fresh fresh;
    fresh.run_session(c.mode);
    fresh.confirm();
    // At most one of the three flags is set in a case, and a desktop has none. The entire record
    // is compared, so a flag set for the wrong kind fails too.
    const auto entries = fresh.status.get()->controllers;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (link::host::ConnectedController{.session_id = 7,
                                                           .peer = fresh.peer,
                                                           .safety = "123-456",
                                                           .terminal = c.terminal,
                                                           .application = c.application,
                                                           .view_only = c.view_only}));
  }
}

TEST_F(SessionLoopTest, WithoutDisplaysTheStartWaitsForTheVirtualOneAndTheDeadlineCountsFromItsEnd) {
  host.start_info = DesktopStartInfo{{}, {proto::Codec::H264}, proto::Notice{proto::notice::WindowsToGo{}}};
  // This is what makes the start wait at all: with no display present but a virtual one possible,
  // the loop holds back even the hello until a display appears or the limit passes.
  host.virtual_displays_available = true;
  run_session();
  EXPECT_FALSE(started);
  EXPECT_TRUE(sent.empty());
  advance(15s);  // the display wait's limit
  ASSERT_TRUE(started);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(msg_name(sent[0]), "Hello");
  EXPECT_TRUE(sent_of<hm::Hello>()[0].hello.displays.empty());
  EXPECT_TRUE(sent_of<hm::Hello>()[0].hello.shown.empty());
  const auto notices = sent_of<hm::NoticeMsg>();
  // The loop's own notice about the missing displays comes first, then the one carried by the
  // start information. Both follow the hello, which already tells an empty display list.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<proto::notice::NoDisplays>(*notices[0].notice));
  EXPECT_TRUE(std::holds_alternative<proto::notice::WindowsToGo>(*notices[1].notice));
  EXPECT_TRUE(host.called("assign [] cursor=false"));
  // The activity check counts from the admission: keep the controller alive.
  shared->last_activity.touch(clock.now());
  // The start ended at 15 s, so the deadline is at 25 s: at 24.999 s the session still runs, and 1
  // ms later it ends. Counted from the admission, the 10 s would have been over before the hello
  // was sent.
  advance(9999ms);
  EXPECT_FALSE(ended());
  advance(1ms);
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the controller didn't confirm the handshake");
}

TEST_F(SessionLoopTest, TheConfirmationMakesTheControllerKnownAndStopsTheDeadline) {
  log::Capture capture;
  intro.privacy = true;
  run_session();
  // The hello has been sent by now, yet the host shows no controller: the entry in the status is
  // made by the confirmation alone.
  EXPECT_TRUE(status.get()->controllers.empty());
  confirm();
  EXPECT_TRUE(capture.contains("corvane_link::host::session", log::Level::info,
                               "the controller confirmed the handshake"));
  ASSERT_EQ(status.get()->controllers.size(), 1u);
  EXPECT_EQ(status.get()->controllers[0],
            (link::host::ConnectedController{.session_id = 7, .peer = peer, .safety = "123-456"}));
  EXPECT_EQ(services->added, std::vector<std::uint64_t>{7});
  EXPECT_TRUE(host.called("input prepare"));
  EXPECT_TRUE(host.called("attach gamepads"));
  EXPECT_TRUE(host.called("privacy true"));
  // Privacy asked for again: the session is already a remote control.
  event(ev::Privacy{true});
  EXPECT_EQ(services->added, std::vector<std::uint64_t>{7});
  // Four steps of 5 s reach 20 s, well past the 10 s deadline. The activity is touched before each
  // step so that the silence check can't be what ends the session.
  for (int i = 0; i < 4; ++i) {
    shared->last_activity.touch(clock.now());
    advance(5s);
  }
  EXPECT_FALSE(ended());
}

TEST_F(SessionLoopTest, AControllerSilentForThirtySecondsIsStillAliveAndEndedAfterThat) {
  run_session();
  confirm();
  // The activity was last noted at 0. The tick at 30 s finds exactly 30 s of silence, which isn't
  // more than the limit; at 34.999 s no new tick is due; the tick at 35 s finds 35 s and ends the
  // session. Silence is therefore noticed up to one period after the limit.
  advance(30s);
  EXPECT_FALSE(ended());
  advance(4999ms);
  EXPECT_FALSE(ended());
  advance(1ms);  // the next tick
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the controller stopped responding");
}

TEST_F(SessionLoopTest, VideoUnacknowledgedForTwentySecondsEndsTheSession) {
  run_session();
  confirm();
  ASSERT_EQ(host.flows.size(), 4u);
  auto& flow = *host.flows[0];
  // One frame is recorded as sent on stream 0 at time 0 and never acknowledged. The activity is
  // touched before each step below, so the controller counts as present and only the missing
  // acknowledgement can end the session. The 20 s tick is still within the limit; the one at 25 s
  // isn't.
  flow.record_sent_frame(1000, true, flow.plan_frame(0), std::nullopt);
  for (int i = 0; i < 4; ++i) {
    shared->last_activity.touch(clock.now());
    advance(5s);
  }
  EXPECT_FALSE(ended());  // 20 s: not more than 20 s
  shared->last_activity.touch(clock.now());
  advance(5s);
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the controller stopped acknowledging video");
}

TEST_F(SessionLoopTest, ADisconnectBeforeTheStartSendsOnlyTheGoodbye) {
  // Set before the loop exists. The session acts on versions after `commands_seen`, which is 0
  // here, so it sees the signal at its start and sends the goodbye in place of a hello.
  commands->set({proto::ByeReason::CodeChanged, false});
  run_session();
  ASSERT_TRUE(outcome());
  ASSERT_EQ(sent_names(), std::vector<std::string_view>{"Bye"});
  EXPECT_EQ(sent_of<hm::Bye>()[0].reason, proto::ByeReason::CodeChanged);
  // Nothing started; the session only leaves the virtual display record.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"stop pipelines", "drop pipelines", "leave virtual displays"}));
  EXPECT_FALSE(started);
}

TEST_F(SessionLoopTest, AKickSaysGoodbyeAndEndsWell) {
  log::Capture capture;
  run_session();
  confirm();
  commands->set({proto::ByeReason::Kicked, false});
  settle();
  // A disconnect by the host is a success for the loop, not an error. The goodbye is the last
  // message and is sent once.
  ASSERT_TRUE(outcome());
  EXPECT_EQ(sent_names().back(), "Bye");
  EXPECT_EQ(sent_of<hm::Bye>().size(), 1u);
  EXPECT_TRUE(capture.contains("corvane_link::host::session", log::Level::info,
                               "the local user disconnected the controller reason=Kicked"));
  // The session's record is released at the end.
  EXPECT_TRUE(host.called("input stop"));
  EXPECT_TRUE(host.called("release display awake"));
}

TEST_F(SessionLoopTest, AClosedSignalIsNoGoodbyeAndTheEventsEndingIsACleanEnd) {
  run_session();
  // The same reason as a kick but with the closed mark set. The mark decides: the session neither
  // says goodbye nor ends, and goes on until its events end.
  commands->set({proto::ByeReason::Kicked, true});
  settle();
  EXPECT_FALSE(ended());
  EXPECT_TRUE(sent_of<hm::Bye>().empty());
  event(key_input());  // queued before the end: still handled
  control->close();
  settle();
  ASSERT_TRUE(outcome());
  EXPECT_EQ(calls_named("input batch"), 1u);
  EXPECT_TRUE(sent_of<hm::Bye>().empty());
}

// A desktop session holding every part: the input thread, two pipelines,
// sound, the microphone, the clipboard watch, the display-awake count, a
// remote control and the gamepads.
struct HoldingEverything : SessionLoopTest {
  // Call it first in the test, then end the session in the way to be examined. It leaves the call
  // record empty, so what the record holds afterwards belongs to the end alone.
  void start_holding() {
    // Two view entries give two pipelines, and the sound below is asked for in the intro; both are
    // read at the start, so they are set before `run_session()`. The microphone is turned on by an
    // event after the confirmation.
    intro.view = {{0, 0}, {1, 0}};
    intro.audio = true;
    run_session();
    confirm();
    event(ev::Mic{true});
    ASSERT_TRUE(host.called("start mic"));
    // The host link hands the controller's microphone packets to the session's sink.
    ASSERT_EQ(shared->mic_slot.get(), host.mic_sink);
    ASSERT_TRUE(host.called("attach gamepads"));
    ASSERT_EQ(services->added, std::vector<std::uint64_t>{7});
    guard.reset();  // only the session's reference is left
    host.calls.clear();
  }
};

TEST_F(HoldingEverything, TheEndStopsTheMediaThenReleasesTheRestInOrder) {
  start_holding();
  // Closing the control events is how the controller's leaving looks to the loop. It is an end
  // without an error, which is what adds the last two calls to the list below.
  control->close();
  settle();
  ASSERT_TRUE(outcome());
  const std::vector<std::string> expected{
      // The media stops first; the pipelines' threads are waited for.
      "input stop", "stop pipelines", "unsubscribe audio", "stop mic",
      // Then the ordered release of what is left.
      "drop pipelines", "release clipboard", "leave mic", "leave virtual displays", "release display awake",
      "remote control 7 lost",  // the last reference of a still registered guard
      "leave gamepads",
      // The controller left without an error: the virtual microphone and its
      // pads needn't wait for it.
      "end mic use", "unplug departed pads"};
  EXPECT_EQ(host.calls, expected);
}

// A controller that stopped responding may come back: the virtual
// microphone and its pads keep waiting for it.
TEST_F(HoldingEverything, AnEndByAnErrorLeavesThePadsAndTheMicrophoneWaiting) {
  start_holding();
  // One jump past the 30 s silence limit to the tick at 35 s, with no activity since the start, so
  // the session ends with an error.
  advance(35s);
  auto r = outcome();
  ASSERT_FALSE(r);
  ASSERT_FALSE(host.calls.empty());
  // Being the last call, it shows that nothing follows the release of the gamepads here, where a
  // clean end goes on to two more calls.
  EXPECT_EQ(host.calls.back(), "leave gamepads");
  EXPECT_FALSE(host.called("end mic use"));
  EXPECT_FALSE(host.called("unplug departed pads"));
}

TEST_F(HoldingEverything, ASessionDroppedHalfWayReleasesInOrderWithoutWaitingForItsPipelines) {
  start_holding();
  // The cancellation ends the session's coroutine where it waits, so the line that sets the
  // promise is never reached.
  drop.emit(asio::cancellation_type::terminal);
  settle();
  // A broken promise also makes its future ready, so this holds although no result was ever set.
  ASSERT_TRUE(ended());
  EXPECT_THROW(result.get(), std::future_error);  // no result: the task was dropped
  // Compared with a normal end there is no "stop pipelines", the step that waits for their
  // threads: a dropped task can't wait, so the pipelines are dropped first and the rest is
  // released after them. As after an error, the microphone use isn't ended and the pads aren't
  // unplugged.
  const std::vector<std::string> expected{"drop pipelines", "input stop", "unsubscribe audio", "release clipboard",
                                          "stop mic", "leave mic", "leave virtual displays",
                                          "release display awake", "remote control 7 lost", "leave gamepads"};
  EXPECT_EQ(host.calls, expected);
}

TEST_F(SessionLoopTest, ApplicationAndTerminalSessionsReleaseWhatTheirKindHolds) {
  {
    Fresh app;
    app.run_session(proto::SessionMode::Application);
    app.confirm();
    // The test's reference goes before the record is cleared, so the "remote control 7 lost"
    // expected below can only come from the session letting go of its own.
    app.guard.reset();
    app.host.calls.clear();
    app.control->close();
    app.settle();
    ASSERT_TRUE(app.outcome());
    EXPECT_EQ(app.host.calls, (std::vector<std::string>{"stop window stream", "release display awake",
                                                        "remote control 7 lost"}));
  }
  Fresh terminal;
  terminal.run_session(proto::SessionMode::Terminal);
  terminal.confirm();
  terminal.host.calls.clear();
  terminal.control->close();
  terminal.settle();
  ASSERT_TRUE(terminal.outcome());
  // A terminal session isn't registered as a remote control and holds no display, so the only
  // thing to give back is the request that keeps the system awake.
  EXPECT_EQ(terminal.host.calls, std::vector<std::string>{"system may sleep"});
}

// Privacy mode asked for by the controller, on the host's virtual display
// record with the manager's passes run by the test, over the simulated
// virtual display driver and low-level hooks: the local keyboard and mouse
// are blocked while privacy mode is on.
struct PrivacyThroughTheSession : SessionLoopTest {
  PrivacyThroughTheSession() {
    platform::sim::SimMonitor local;
    local.target_id = 1;
    m.driver.add_local_monitor(local);
    m.driver.attach(world);
    m.driver.restore_saved_layout();
    manager.start();
    // Replaces the fixture's function: the parts are the recording ones except for the virtual
    // displays, which join the real record under the session's id. This is how a privacy event
    // reaches the manager. It refers to `displays`, so the session has to be gone before that
    // member is.
    env.make_parts = [this](const SessionPartsInput& in) {
      auto parts = host.make_parts(in.flows, in.kind);
      parts.virtual_displays = join_virtual_displays(displays, in.session_id, true);
      return parts;
    };
  }
  // The members of this class are destroyed before the base destructor runs, so the closing done
  // there would come too late for a session still joined to `displays`. The session is ended here
  // first, and only then is the manager finished, pairing the `start()` in the constructor.
  ~PrivacyThroughTheSession() override {
    // The session goes before the record it is in.
    control->close();
    settle();
    manager.finish();
  }

  // Static because it is called while `displays` is being initialised; it needs only the clock,
  // which belongs to the base and exists by then.
  static virtual_display::VirtualDisplayState::Environment display_env(Clock& clock) {
    virtual_display::VirtualDisplayState::Environment e;
    e.clock = &clock;
    e.privacy_mode = [] { return true; };
    // A real thread, unlike the rest of the test. The input block runs on it, so its hooks appear
    // at some moment after the pass that started it, which the manual clock doesn't control.
    e.start_thread = [](std::string, std::function<void()> body) { return std::thread(std::move(body)); };
    e.manager = [](virtual_display::VirtualDisplayState&) {};  // the test runs the passes
    return e;
  }
  // The block's hooks are in place (its thread installs them) or gone.
  bool blocking() {
    // Waits in repeated looks, since the hooks are installed by another thread. Both must be there
    // exactly once; one alone would leave half of the local input free.
    return corvane::testing::eventually([&] { return hooks.installed(13) == 1 && hooks.installed(14) == 1; });
  }
  // Asks once without waiting, so it is only right after a pass: the pass that ends the block must
  // have stopped its thread and taken both hooks out before it returns.
  bool not_blocking() {
    return !manager.input_block_running() && hooks.installed(13) == 0 && hooks.installed(14) == 0;
  }
  // Whether a key press reaches the desktop.
  bool local_key_passes() { return hooks.keyboard(platform::hooks::kWmKeyDown, {}).get(); }
  // The key carries the injected flag and the marker of the host's own injection. That is what
  // tells the controller's input from a local key press, for which `local_key_passes()` sends
  // neither.
  bool controller_key_passes() {
    return hooks
        .keyboard(platform::hooks::kWmKeyDown,
                  {0x41, 0x1E, platform::hooks::kLlkhfInjected, 0, input::kInjectedInputMarker})
        .get();
  }
  // Two steps are needed: the event only puts the request into the shared record, and nothing
  // changes on the host until a pass of the manager acts on it. No manager thread runs here, so
  // the pass is made by hand.
  void privacy(bool on) {
    event(ev::Privacy{on});
    manager.pass();
  }

  virtual_display::testing::VirtualDisplayMachine m;
  platform::sim::SimDisplayWorld world;
  platform::gfx::testing::ScopedGraphics graphics{world};
  platform::sim::SimInputHooks hooks{clock};
  platform::hooks::testing::ScopedInputHooks hooks_scope{hooks};
  virtual_display::VirtualDisplayState displays{display_env(clock)};
  // Last because it works on `displays`: members are destroyed in reverse order, so the manager
  // goes before the record, and both go before the simulated hooks and graphics.
  virtual_display::VirtualDisplayManager manager{displays};
};

struct FreshPrivacy : PrivacyThroughTheSession {
  // Lets the plain test below create one fixture for each way of ending, as `Fresh` does for the
  // other tables.
  void TestBody() override {}
};

TEST_F(PrivacyThroughTheSession, TheControllersPrivacyBlocksTheLocalInputUntilItTurnsItOff) {
  run_session();
  confirm();
  EXPECT_TRUE(not_blocking());
  privacy(true);
  ASSERT_TRUE(blocking());
  // The two keys are checked together to show that the block goes by where the input comes from: a
  // local key is stopped while the controller's still passes.
  EXPECT_FALSE(local_key_passes());
  EXPECT_TRUE(controller_key_passes());
  EXPECT_EQ(services->added, std::vector<std::uint64_t>{7});  // privacy made it a remote control
  privacy(false);
  EXPECT_TRUE(not_blocking());
  EXPECT_TRUE(local_key_passes());
}

// Every end of the session lets its privacy request go: the block stays
// while privacy mode is held for the end of remote control (which locks the
// screen first), and goes when that ends privacy mode.
TEST(PrivacyThroughTheSessionEnd, EveryEndLetsTheBlockGoWithTheEndOfRemoteControl) {
  // The same steps for both ends, so that a session dropped by its host link leaves the record in
  // the same state as one that ended by itself.
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped half-way" : "ended");
    FreshPrivacy t;
    t.run_session();
    t.confirm();
    t.privacy(true);
    ASSERT_TRUE(t.blocking());
    if (dropped) {
      t.drop.emit(asio::cancellation_type::terminal);
    } else {
      t.control->close();
    }
    t.settle();
    ASSERT_TRUE(t.ended());
    // The session left the record (which keeps the displays 30 s for a
    // next session); its privacy request is held for the end of remote control.
    t.clock.advance(30s);
    // The clock was moved without settling, as the session is over; the record is read for the
    // time given here. After the 30 s no session is wanted any more, but the privacy request still
    // is, so the pass that follows must leave the block running.
    const auto wishes = t.displays.read_wishes(t.clock.now());
    EXPECT_FALSE(wishes.sessions);
    EXPECT_TRUE(wishes.privacy);
    t.manager.pass();
    EXPECT_TRUE(t.manager.input_block_running());  // privacy mode is held for the end of remote control
    t.displays.end_privacy_with_remote_control();
    t.manager.pass();
    EXPECT_TRUE(t.not_blocking());
    EXPECT_TRUE(t.local_key_passes());
  }
}

TEST_F(SessionLoopTest, TheMediaWriterEndingEndsTheSession) {
  struct Case {
    bool failed;
    std::string text;
  };
  for (const Case& c : {Case{false, "session writer ended: session writer stalled"},
                        Case{true, "session writer failed: session writer stalled"}}) {
    Fresh fresh;
    fresh.run_session(proto::SessionMode::Terminal);
    // The flag chooses the wording only: false gives "ended", true gives "failed". In both cases
    // the writer's stopping is an error for the session, with the writer's own error appended to
    // the text.
    fresh.writer->finish(Error("session writer stalled"), c.failed);
    fresh.settle();
    auto r = fresh.outcome();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.text);
  }
}

TEST_F(SessionLoopTest, AViewOnlySessionActsOnNothingOnTheHostAndTellsNothingOfIt) {
  log::Capture capture;
  // The wish for privacy in the intro is refused as well, not just the event: the hello stays the
  // only message, and no call for it may appear.
  intro.privacy = true;
  run_session(proto::SessionMode::ViewOnly);
  confirm();
  EXPECT_EQ(sent_names(), std::vector<std::string_view>{"Hello"});
  EXPECT_FALSE(host.called("start input"));
  // An empty view in the intro falls back to display 0 without a limit. The cursor flag is true
  // here, while the desktop tests expect false for the same call.
  EXPECT_TRUE(host.called("assign [0:0] cursor=true"));
  // A copy, not a reference, taken after the start and the confirmation. Comparing it after the
  // refused events shows that none of them touched a part of the host, whatever the call would
  // have been named.
  const auto before = host.calls;
  std::vector<link::host::SessionEvent> refused;
  refused.emplace_back(key_input());
  refused.emplace_back(ev::Application{3});
  refused.emplace_back(ev::Clipboard{"secret"});
  refused.emplace_back(ev::RemoteFiles{{}, nullptr, 4, false});
  refused.emplace_back(ev::Mic{true});
  refused.emplace_back(ev::Privacy{true});
  refused.emplace_back(ev::Extend{true});
  refused.emplace_back(ev::Terminal{proto::term_request::Open{1, {80, 24}, std::nullopt}});
  for (auto& e : refused) event(std::move(e));
  // Changes of what a view-only session never reports.
  host.privacy.set({proto::PrivacyState::On, std::nullopt});
  host.gamepads.set({proto::GamepadSupport::Ready, std::nullopt});
  settle();
  EXPECT_EQ(host.calls, before);
  EXPECT_EQ(sent_names(), std::vector<std::string_view>{"Hello"});
  EXPECT_FALSE(capture.contains("corvane_lib::host::session", log::Level::debug, "chat"));
  EXPECT_FALSE(ended());
  // What it does handle, at debug (a controller chooses how often).
  event(ev::Chat{"hi"});
  EXPECT_TRUE(capture.contains("corvane_lib::host::session", log::Level::debug,
                               "chat message received from controller session_id=7 len=2"));
  EXPECT_FALSE(capture.contains("corvane_lib::host::session", log::Level::info, "chat"));
}

TEST_F(SessionLoopTest, ReportsAreSentOnlyWhenTheyChange) {
  run_session();
  confirm();
  // A lambda, so that the number is taken anew each time. It counts messages of all types, which
  // makes an unexpected report of another kind fail as well.
  const auto reports = [&] { return sent.size(); };
  const auto start = reports();
  host.privacy.set({proto::PrivacyState::Off, std::nullopt});  // the value sent at the start
  host.gamepads.set({proto::GamepadSupport::Unsupported, std::nullopt});
  settle();
  EXPECT_EQ(reports(), start);
  host.privacy.set({proto::PrivacyState::On, std::nullopt});
  host.gamepads.set({proto::GamepadSupport::Unsupported, std::string("no dock")});  // only the detail differs
  settle();
  ASSERT_EQ(reports(), start + 2);
  EXPECT_EQ(sent_of<hm::Privacy>().back().state, proto::PrivacyState::On);
  EXPECT_EQ(sent_of<hm::Gamepad>().back().detail, "no dock");
  // The microphone turned off reports its probed state, here the one sent.
  event(ev::Mic{false});
  // The count is still two above the start: the probe gave the state already told, so nothing was
  // sent. Once the probe answers Busy, the same event is reported.
  EXPECT_EQ(reports(), start + 2);
  host.mic_probe = {proto::MicState::Busy, std::nullopt};
  event(ev::Mic{false});
  EXPECT_EQ(sent_of<hm::Mic>().back().state, proto::MicState::Busy);
  // The microphone passthrough reports its own states.
  event(ev::Mic{true});
  host.mic_state->set({proto::MicState::Ready, std::nullopt});
  settle();
  host.mic_state->set({proto::MicState::Ready, std::nullopt});
  settle();
  // "preparing" from the start, then the thread's "ready" once.
  ASSERT_EQ(sent_of<hm::Mic>().size(), 4u);
  EXPECT_EQ(sent_of<hm::Mic>()[2].state, proto::MicState::Preparing);
  EXPECT_EQ(sent_of<hm::Mic>().back().state, proto::MicState::Ready);
  // A display change notice reaches the stream assignment; the extension
  // state it answers is told only when it changed.
  host.display_changes.set(1);
  settle();
  // The assignment can release held keys through the session's input thread.
  EXPECT_TRUE(host.called("displays changed input=true"));
  // Still only the report from the start: the first display change was answered with the state
  // already told. The second one is answered with Starting, which makes two.
  EXPECT_EQ(sent_of<hm::Extension>().size(), 1u);
  host.extension = proto::ExtensionState::Starting;
  host.display_changes.set(2);
  settle();
  ASSERT_EQ(sent_of<hm::Extension>().size(), 2u);
  EXPECT_EQ(sent_of<hm::Extension>().back().state, proto::ExtensionState::Starting);
}

TEST_F(SessionLoopTest, AFailedMicrophoneIsRetriedEveryFiveSecondsUntilItChanges) {
  // Probes happen at 0 s and 5 s with no driver, then at 10 s with Ready, which is reported. At 15
  // s there is no fourth probe, because the retry runs only while the state is a failed one. The
  // whole test stays under the 30 s silence limit.
  host.mic_probe = {proto::MicState::NoDriver, std::nullopt};
  run_session();
  confirm();
  EXPECT_EQ(calls_named("probe mic"), 1u);
  advance(5s);
  EXPECT_EQ(calls_named("probe mic"), 2u);
  host.mic_probe = {proto::MicState::Ready, std::nullopt};
  advance(5s);
  EXPECT_EQ(calls_named("probe mic"), 3u);
  EXPECT_EQ(sent_of<hm::Mic>().back().state, proto::MicState::Ready);
  advance(5s);
  EXPECT_EQ(calls_named("probe mic"), 3u);
}

TEST_F(SessionLoopTest, AClipboardUpdateTheQueueRefusesIsDroppedWithAWarning) {
  log::Capture capture;
  run_session();
  confirm();
  // Makes the queue refuse what is sent on lane 1, the one clipboard updates use. Such a refusal
  // must cost only the update: the session goes on, and each lost update also clears the offer
  // that wasn't confirmed.
  queue.second.close_lane(1);
  host.clipboard_polls.push_back(clipboard_poll::Text{"one"});
  advance(300ms);
  EXPECT_FALSE(ended());
  EXPECT_TRUE(host.called("clear unconfirmed offer"));
  EXPECT_TRUE(capture.contains("corvane_lib::host::session", log::Level::warn, "dropped a clipboard update"));
  host.clipboard_polls.push_back(clipboard_poll::Text{"two"});
  advance(300ms);
  EXPECT_EQ(calls_named("clear unconfirmed offer"), 2u);
  EXPECT_FALSE(ended());
}

TEST_F(SessionLoopTest, CopiedFilesAreOfferedByWhereTheyCanBeRead) {
  struct Case {
    ClipboardPoll poll;
    bool engine, agent, tray;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> two{"C:/a.txt", "C:/b.txt"};
  // Without an engine nothing is read, and files already open are released. Paths are read by this
  // process when there is no agent and through the tray when there is one; an agent without a tray
  // reads nothing and logs it. An empty path list is read but gives 0 files, which are released
  // and not offered.
  std::vector<Case> cases{
      {clipboard_poll::Ready{{2, nullptr}}, true, false, false, {"offer 2"}},
      {clipboard_poll::Ready{{2, nullptr}}, false, false, false, {"release 2"}},
      {clipboard_poll::Paths{two}, false, true, true, {}},
      {clipboard_poll::Paths{two}, true, true, false, {}},
      {clipboard_poll::Paths{two}, true, true, true, {"read through tray", "offer 2"}},
      {clipboard_poll::Paths{two}, true, false, false, {"read here", "offer 2"}},
      {clipboard_poll::Paths{{}}, true, false, false, {"read here", "release 0"}},
  };
  for (auto& c : cases) {
    Fresh fresh;
    log::Capture capture;
    fresh.host.files_engine = c.engine;
    fresh.host.agent = c.agent;
    fresh.host.tray = c.tray;
    fresh.run_session();
    // Marks the end of the start's calls, so that only those made for this poll are compared. The
    // session isn't confirmed here; the clipboard watch runs from the start, and 300 ms is one of
    // its periods.
    const auto before = fresh.host.calls.size();
    fresh.host.clipboard_polls.push_back(c.poll);
    fresh.advance(300ms);
    EXPECT_EQ(std::vector<std::string>(fresh.host.calls.begin() + before, fresh.host.calls.end()), c.calls);
    EXPECT_EQ(capture.contains("corvane_lib::winsvc::clip", log::Level::info,
                               "no tray to read the copied files, not offering them"),
              c.engine && c.agent && !c.tray);
  }
}

TEST(SessionRules, AKeyframeIsWantedUnlessTheLastOneIsLaterThanTheRequest) {
  struct Case {
    std::uint32_t last, after;
    bool wanted;
  };
  // The numbers wrap at 2^32. 5 lies 21 after 0xFFFFFFF0, so it counts as later and no keyframe is
  // wanted; the reverse pair counts as earlier, so one is. A plain comparison would get both
  // wrong. An equal number isn't later, so the keyframe is still wanted.
  for (const Case& c : {Case{100, 99, false}, Case{100, 100, true}, Case{100, 101, true}, Case{0, 5, true},
                        Case{5, 0xFFFFFFF0u, false}, Case{0xFFFFFFF0u, 5, true}}) {
    EXPECT_EQ(session::keyframe_wanted(c.last, c.after), c.wanted) << c.last << " after " << c.after;
  }
}

TEST(SessionRules, AStreamShowsWithTheSmallerOfTwoLimits) {
  struct Case {
    std::uint16_t settings, stream, combined;
  };
  // Zero means no limit, so the result isn't a plain minimum: 0 with 720 gives 720, and only 0
  // with 0 stays without a limit.
  for (const Case& c : {Case{0, 0, 0}, Case{1080, 0, 1080}, Case{0, 720, 720}, Case{1080, 720, 720},
                        Case{480, 720, 480}}) {
    EXPECT_EQ(session::combined_max_short(c.settings, c.stream), c.combined);
  }
}

TEST_F(SessionLoopTest, EventsReachThePipelinesAndTheInputThread) {
  intro.view = {{0, 720}, {1, 0}};
  run_session();
  confirm();
  auto& streams = host.calls;
  // Keyframes: stream 0's last keyframe is later than the request.
  host.last_keyframes[0] = 100;
  const auto before = streams.size();
  // Stream 0 had a keyframe at 100, later than 99, so it gets none; stream 1 gets one; stream 3
  // has no pipeline and is ignored. The event without a request asks for a keyframe on both
  // streams, whatever was sent last. That gives 1, then 0 and 1.
  event(ev::Keyframe{ev::KeyframeRequest{99, 0}});
  event(ev::Keyframe{ev::KeyframeRequest{99, 1}});
  event(ev::Keyframe{ev::KeyframeRequest{99, 3}});  // no pipeline
  event(ev::Keyframe{});
  EXPECT_EQ(std::vector<std::string>(streams.begin() + before, streams.end()),
            (std::vector<std::string>{"keyframe 1", "keyframe 0", "keyframe 1"}));
  // Settings, with each stream's own limit.
  proto::QualitySettings q = intro.settings;
  q.max_short = 1080;
  q.fps = 60;
  // The new limit of 1080 is combined with each stream's own from the view: stream 0 keeps its
  // smaller 720, and stream 1, which has none, gets 1080. The bitrate is the 4000 of the intro,
  // from which the settings were copied.
  event(ev::Settings{q});
  EXPECT_TRUE(host.called("settings 0 fps=60 kbps=4000 max_short=720 cursor=false"));
  EXPECT_TRUE(host.called("settings 1 fps=60 kbps=4000 max_short=1080 cursor=false"));
  // Input: gamepad events go to the pads and leave the batch.
  event(ev::Input{{proto::InputEvent{proto::input_event::ReleaseAll{}},
                   proto::InputEvent{proto::input_event::GamepadRemoved{1}}}});
  // The pads are handed the whole batch of two events; the gamepad event is then gone from it, so
  // the input thread gets one. The 2 after "shown" is the number of displays shown.
  EXPECT_TRUE(host.called("gamepad events 2"));
  EXPECT_TRUE(host.called("input batch 1 shown 2"));
  // A view equal to the current one changes nothing; another one is shown
  // and told.
  const auto assigns = calls_named("assign");
  event(ev::View{{{0, 720}, {1, 0}}});
  EXPECT_EQ(calls_named("assign"), assigns);
  event(ev::View{{{1, 0}}});
  EXPECT_TRUE(host.called("assign [1:0] cursor=false"));
  ASSERT_FALSE(sent_of<hm::Displays>().empty());
  EXPECT_EQ(sent_of<hm::Displays>().back().current, 1);
  // Clipboard text and files from the controller.
  event(ev::Clipboard{"copied"});
  event(ev::RemoteFiles{{}, nullptr, 9, false});
  EXPECT_TRUE(host.called("apply text copied"));
  EXPECT_TRUE(host.called("apply files 9"));
  // Extension: reported at the start, so it is passed on.
  event(ev::Extend{true});
  EXPECT_TRUE(host.called("extension true"));
}

TEST_F(SessionLoopTest, NothingIsLostWhileTheLoopIsBusy) {
  run_session();
  confirm();
  constexpr int kEvents = 300;
  // The streams task's side: more events than the channels hold, on both,
  // sent while watched values change.
  spawn([](std::shared_ptr<link::host::SessionEventChannel> control,
           std::shared_ptr<link::host::SessionEventChannel> bulk) -> asio::awaitable<void> {
    // Named: GCC 12 destroys a temporary in a co_await expression twice.
    for (int i = 0; i < kEvents; ++i) {
      link::host::SessionEvent input = key_input();
      // Waits while the channel is full, so this side goes on only as the loop takes events. The
      // shared pointers are parameters and not captures, since the lambda is gone long before the
      // sending ends.
      co_await control->send(std::move(input));
      if (i % 50 == 0) {
        link::host::SessionEvent text = ev::Clipboard{fmt::format("text {}", i)};
        co_await bulk->send(std::move(text));
      }
    }
  }(control, bulk));
  for (int i = 0; i < 20; ++i) {
    io.restart();
    // At most one handler runs between two changes of the watched value, so the changes fall
    // between the steps of the sending and of the loop and not at quiet moments.
    io.run_one();
    host.privacy.set({i % 2 == 0 ? proto::PrivacyState::On : proto::PrivacyState::Off, std::nullopt});
  }
  settle();
  settle();
  EXPECT_EQ(calls_named("input batch"), static_cast<std::size_t>(kEvents));
  // One text for each fiftieth event: 0, 50, 100, 150, 200 and 250, so six. They take the bulk
  // channel and must arrive even though the control channel is flooded at the same time.
  EXPECT_EQ(calls_named("apply text"), 6u);
  // The last change, with i at 19, is Off. Values in between may be passed over, as a watch holds
  // only the newest, but the final one must be told.
  EXPECT_EQ(sent_of<hm::Privacy>().back().state, proto::PrivacyState::Off);
  EXPECT_FALSE(ended());
}

TEST_F(SessionLoopTest, AnApplicationSessionRefreshesItsWindowsOnlyOnceConfirmed) {
  run_session(proto::SessionMode::Application);
  const auto hello = sent_of<hm::Hello>().at(0).hello;
  EXPECT_EQ(hello.max_streams, 1);
  EXPECT_TRUE(hello.displays.empty());
  EXPECT_EQ(hello.codecs, std::vector<proto::Codec>{proto::Codec::H264});
  event(ev::Application{5});  // before the confirmation: ignored
  // Three refresh periods pass without a refresh, so the timer isn't acted on before the
  // confirmation.
  advance(900ms);
  EXPECT_FALSE(host.called("refresh applications"));
  EXPECT_FALSE(host.called("pick 5"));
  EXPECT_FALSE(host.called("keep display awake"));
  // The record isn't cleared before this, and the comparison below is with the entire list: the
  // application session made no call on the host's parts until it was confirmed.
  confirm();
  // The display is kept awake from the confirmation, and the first refresh
  // is due at once.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"keep display awake", "refresh applications"}));
  EXPECT_EQ(services->added, std::vector<std::uint64_t>{7});
  advance(300ms);
  EXPECT_EQ(calls_named("refresh applications"), 2u);
  event(ev::Application{5});
  event(ev::Application{});
  EXPECT_TRUE(host.called("pick 5"));
  EXPECT_TRUE(host.called("pick none"));
  // The window stream: keyframes for stream 0 only, one-entry views on display 0.
  host.window_stream = true;
  event(ev::Keyframe{ev::KeyframeRequest{0, 1}});
  EXPECT_EQ(calls_named("keyframe"), 0u);
  event(ev::Keyframe{ev::KeyframeRequest{0, 0}});
  EXPECT_EQ(calls_named("keyframe 0"), 1u);
  // A view on display 1 is ignored, since an application has a single picture under number 0; the
  // one on display 0 sets the window's limit. The settings are passed with the intro's rates and
  // `max_short=0`, because the 720 goes to the window stream by its own call.
  event(ev::View{{{1, 720}}});
  event(ev::View{{{0, 720}}});
  EXPECT_EQ(calls_named("window max_short"), 1u);
  EXPECT_TRUE(host.called("window max_short 720"));
  EXPECT_TRUE(host.called("settings 0 fps=30 kbps=4000 max_short=0 cursor=false"));
  event(ev::RemoteFiles{{}, nullptr, 2, false});
  EXPECT_TRUE(host.called("decline files 2"));
}

TEST_F(SessionLoopTest, TheSoundStatusIsToldAsNotices) {
  intro.audio = true;
  run_session();
  ASSERT_TRUE(host.called("subscribe audio"));
  // A text in the status means the sound failed and becomes the notice's detail; an empty status
  // after it means it recovered. Only two notices in all shows that the empty status at the start
  // wasn't told as a recovery.
  host.audio_status->set(std::string("the sound device is gone"));
  settle();
  host.audio_status->set(std::nullopt);
  settle();
  const auto notices = sent_of<hm::NoticeMsg>();
  ASSERT_EQ(notices.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<proto::notice::AudioFailed>(*notices[0].notice));
  EXPECT_EQ(std::get<proto::notice::AudioFailed>(*notices[0].notice).detail, "the sound device is gone");
  EXPECT_TRUE(std::holds_alternative<proto::notice::AudioRecovered>(*notices[1].notice));
  // Sound off, then on again: a new subscription, whose changes are told.
  event(ev::Audio{false});
  event(ev::Audio{true});
  EXPECT_EQ(calls_named("subscribe audio"), 2u);
  // Set after the second subscription, so a loop still watching the first one's status would send
  // no third notice.
  host.audio_status->set(std::string("again"));
  settle();
  EXPECT_EQ(sent_of<hm::NoticeMsg>().size(), 3u);
}

TEST_F(SessionLoopTest, GamepadsWithoutTheirDriverAreProbedEveryFiveSeconds) {
  host.gamepad_probe = GamepadReport{proto::GamepadSupport::NoDriver, std::nullopt};
  run_session();
  confirm();
  EXPECT_EQ(sent_of<hm::Gamepad>().back().state, proto::GamepadSupport::NoDriver);
  EXPECT_EQ(calls_named("probe gamepads"), 1u);
  // Touched before each step to keep the session clear of the silence check. The probes are at the
  // start, at 5 s and at 10 s; the last finds the driver, so the tick at 15 s makes none.
  shared->last_activity.touch(clock.now());
  advance(5s);
  EXPECT_EQ(calls_named("probe gamepads"), 2u);
  // The probe publishes a change, which is reported; the probing stops.
  host.gamepad_probe = GamepadReport{proto::GamepadSupport::Ready, std::nullopt};
  shared->last_activity.touch(clock.now());
  advance(5s);
  EXPECT_EQ(calls_named("probe gamepads"), 3u);
  EXPECT_EQ(sent_of<hm::Gamepad>().back().state, proto::GamepadSupport::Ready);
  shared->last_activity.touch(clock.now());
  advance(5s);
  EXPECT_EQ(calls_named("probe gamepads"), 3u);
}

TEST_F(SessionLoopTest, ATerminalSessionWithoutTerminalsAnswersOpensAndEndsWhenTerminalsAreTurnedOff) {
  run_session(proto::SessionMode::Terminal);
  confirm();
  EXPECT_TRUE(host.called("keep system awake"));
  EXPECT_EQ(status.get()->controllers.size(), 1u);
  // A confirmed terminal session is listed among the controllers but isn't a remote control of the
  // desktop, unlike an application session.
  EXPECT_TRUE(services->added.empty());
  event(ev::Terminal{proto::term_request::Open{3, {80, 24}, std::nullopt}});
  event(ev::Terminal{proto::term_request::Resize{3, {100, 30}}});
  event(ev::Chat{"ignored"});
  const auto answers = sent_of<hm::Terminal>();
  // Only the request to open is answered, with a failure under its own id 3 so that the controller
  // can match it. The resize of a terminal that was never opened gets no answer.
  ASSERT_EQ(answers.size(), 1u);
  const auto* failed = std::get_if<proto::term_event::Failed>(&*answers[0].event);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->id, 3u);
  // Setting the switch to the value it has wakes the watchers without a real change. The loop must
  // go by the value, so only switching it off ends the session.
  terminals_allowed.set(true);
  settle();
  EXPECT_FALSE(ended());
  terminals_allowed.set(false);
  settle();
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "remote terminals were turned off on this computer");
  EXPECT_TRUE(host.called("system may sleep"));
}

}  // namespace
}  // namespace corvane::host
