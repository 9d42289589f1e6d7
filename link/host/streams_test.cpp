// The host streams task over in-memory connections: a controller opens its
// lanes and sends frames and datagrams through the host's lane acceptor, as
// the relay would deliver them, and the task turns them into session events,
// pongs and history trims.
#include "link/host/streams.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/log.h"
#include "link/audio_redundancy.h"
#include "link/fake_lane_conn.h"
#include "proto/controller_msg.h"
#include "proto/host_lanes.h"

namespace corvane::link::host {
namespace {

namespace asio = boost::asio;
namespace ctl = proto::controller_msg;
namespace cd = proto::controller_datagram;
namespace ie = proto::input_event;
namespace se = session_event;
using namespace std::chrono_literals;
using testing::make_fake_conn_pair;
using testing::make_fake_pipe;

// In decimal this is 65261, the session_id that the late-input test looks for in the log text.
constexpr std::uint64_t kStreamSession = 0xfeed;

// Byte i is seed * 7 + i cut to eight bits, so seed 1 starts at 7, seed 2 at 14, and the four keys
// below all differ. A frame sealed for one lane therefore doesn't open with another lane's key.
secure::AeadKey stream_key(std::uint8_t seed) {
  secure::AeadKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return k;
}
const secure::AeadKey kControlKey = stream_key(1), kBulkKey = stream_key(2), kDatagramKey = stream_key(3),
                      kAudioKey = stream_key(4);

// Records feedback; `on_lost` answers `recover`.
struct FakeFeedback : VideoFeedback {
  void on_ack(std::uint8_t stream, std::uint32_t seq, std::uint64_t) override { acks.emplace_back(stream, seq); }
  void on_path_change(bool clear) override { path_changes.push_back(clear); }
  // The answer steers the history: after false every recorded frame stays, after true the frames
  // past `decoded` are given up.
  bool on_lost(std::uint8_t stream, std::uint32_t decoded) override {
    losses.emplace_back(stream, decoded);
    return recover;
  }
  void on_report(std::uint8_t stream, std::uint32_t frames, std::uint32_t) override {
    reports.emplace_back(stream, frames);
  }
  bool recover = true;
  std::vector<std::pair<int, std::uint32_t>> acks, losses, reports;
  std::vector<bool> path_changes;
};

struct RecordingMic : MicSink {
  void push_packet(Bytes packet) override { packets.push_back(std::move(packet)); }
  std::vector<Bytes> packets;
};

// Gives two different answers to each request, so that a test can check both how many were queued
// and in which order.
struct FakeFs : FsService {
  std::vector<proto::FsResponse> handle(const proto::FsRequest&, bool may_write) override {
    ++requests;
    writable = may_write;
    return {proto::fs_response::Ok{1}, proto::fs_response::Ok{2}};
  }
  void cancel_transfers() override { ++*cancels; }
  int requests = 0;
  // Shared, so that a test can still read the count after it has handed its own reference to the
  // service away.
  std::shared_ptr<int> cancels = std::make_shared<int>(0);
  // Starts as true, so a later false proves that `handle` was really told the controller may not
  // write.
  bool writable = true;
};

// Everything runs on one io_context that makes progress only inside settle(), and time moves only
// through clock.advance(). The helpers that act for the controller call settle() themselves, so a
// test can check the result right after the call.
class HostStreams : public ::testing::Test {
 public:
  HostStreams() {
    std::tie(host_conn, controller_conn) = make_fake_conn_pair(ex);
    std::tie(registry, acceptor) = spawn_lane_acceptor(ex, host_conn, clock);
    lanes = std::make_unique<LaneSet>(ex, registry, kStreamSession);
    shared = std::make_shared<StreamsShared>(clock.now());
    shared->pong = [this](std::uint64_t t) { pongs.push_back(t); };
    control_events = std::make_shared<SessionEventChannel>(ex, kControlEventDepth);
    bulk_events = std::make_shared<SessionEventChannel>(ex, kBulkEventDepth);
    confirmation = std::make_shared<ConfirmationSignal>(ex, 1);
    auto [q, d] = SessionSendQueue::create(ex);
    queue.emplace(std::move(q));
    drain.emplace(std::move(d));
  }
  // Closing the connection and dropping the acceptor lets the remaining coroutines end in
  // settle(), while the members they refer to still exist. Without it, suspended coroutines would
  // be destroyed only with `io`, which is declared first and so goes last.
  ~HostStreams() override {
    controller_conn->close(RelayClose{0, "done"});
    acceptor.reset();
    settle();
  }

  // Moves the lane receivers out of `lanes`, so it can be called once per fixture. A test that
  // needs a file manager sets `fs` on the result before it passes it to start().
  StreamsInputs inputs() {
    // Lane frames arrive in order and are opened with Strict replay checking; datagrams may be
    // lost or overtake each other, so their keys use a Window.
    StreamsInputs in{
        .session_id = kStreamSession,
        .control = std::make_unique<Merge>(ex, clock, LaneKind::control(),
                                           secure::OpenKey(kControlKey, secure::ReplayMode::Strict),
                                           std::move(lanes->control)),
        .bulk = std::make_unique<Merge>(ex, clock, LaneKind::bulk(),
                                        secure::OpenKey(kBulkKey, secure::ReplayMode::Strict),
                                        std::move(lanes->bulk)),
        .control_datagrams = std::move(lanes->control_datagrams),
        .audio_datagrams = std::move(lanes->audio_datagrams),
        .control_datagram_key = secure::OpenKey(kDatagramKey, secure::ReplayMode::Window),
        .audio_key = secure::OpenKey(kAudioKey, secure::ReplayMode::Window),
        .shared = shared,
        .files = nullptr,
        .fs = std::nullopt,
        .control_events = control_events,
        .bulk_events = bulk_events,
        .direct_offers = nullptr,
        .path_echoes = nullptr,
        .confirmation = confirmation,
        .send_queue = *queue,
        .blocking = {},
        .clock = &clock};
    return in;
  }
  void start(StreamsInputs in) {
    asio::co_spawn(ex, run_host_streams(std::move(in)), [this](std::exception_ptr e, std::optional<Error> r) {
      // Rethrown from the completion handler, an exception leaves io.poll() inside settle() and
      // fails the test, instead of passing for an ordinary end.
      if (e) std::rethrow_exception(e);
      outcome = std::move(r);
    });
    settle();
  }
  void start() { start(inputs()); }
  // Runs whatever is ready without waiting for anything. An io_context that ran out of work counts
  // as stopped and poll() would return 0 at once, hence the restart() first.
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  // The controller's side.
  void open_lanes() {
    // Leaves the two sending ends in control_out and bulk_out, which send_frame() and confirm()
    // dereference, so a test must call this before it sends on a lane.
    asio::co_spawn(
        ex,
        [this]() -> asio::awaitable<void> {
          auto c = co_await open_session_lane(*controller_conn, clock, kStreamSession, LaneKind::control());
          auto b = co_await open_session_lane(*controller_conn, clock, kStreamSession, LaneKind::bulk());
          EXPECT_TRUE(c && b);
          control_out = std::move(*c);
          bulk_out = std::move(*b);
        },
        asio::detached);
    settle();
  }
  void send_frame(LaneSendStream& lane, secure::SealKey& key, Bytes frame) {
    EXPECT_TRUE(secure::seal_frame(key, frame));
    // The coroutine gets the lane and the frame as parameters, not captures: parameters live in
    // its own frame, while this temporary closure is gone after the statement. The lane is only
    // referred to and must outlive the write.
    asio::co_spawn(
        ex,
        [](LaneSendStream& lane, Bytes frame) -> asio::awaitable<void> {
          EXPECT_TRUE(co_await lane.write_chunk(std::move(frame)));
        }(lane, std::move(frame)),
        asio::detached);
    settle();
  }
  // A little-endian length of 1 and a one-byte body, 0xa0, which is an empty map in CBOR. The task
  // takes messages only after such a first frame, so tests that send messages call this first.
  void confirm() { send_frame(*control_out, control_seal, Bytes{1, 0, 0, 0, 0xa0}); }
  // Fills the bulk lane of the send queue with small frames until it takes
  // no more; how many it took.
  std::size_t fill_bulk_lane() {
    // Encoded once, and the same SharedFrame is pushed each time. It goes to lane 1, the index
    // under which the drain's calls address the bulk lane.
    const SharedFrame filler =
        proto::encode_host_msg_frame(proto::HostMsg(proto::host_msg::Chat{"host", "filler"})).frame;
    std::size_t queued = 0;
    while (queue->push(FramePush{PushKind::Queued, 0, 1, filler})) ++queued;
    return queued;
  }
  // The protocol's own controller_msg_lane picks the lane, and with it the matching sealing key,
  // so a test needn't know where a message belongs.
  void send(const proto::ControllerMsg& msg) {
    const bool bulk = proto::controller_msg_lane(msg) == proto::Lane::Bulk;
    send_frame(bulk ? *bulk_out : *control_out, bulk ? bulk_seal : control_seal,
               proto::encode_controller_msg_frame(msg));
  }
  // Needs no open lane: a datagram goes straight over the connection, sealed with a key of its
  // own.
  void datagram(const proto::ControllerDatagram& d) {
    auto sealed = seal_controller_datagram(datagram_sealer, d);
    ASSERT_TRUE(sealed);
    (void)controller_conn->send_datagram(*sealed);
    settle();
  }
  // Empties the channel without waiting. A sender held back by a full channel gets its message in
  // only at the next settle(), so it isn't part of this result.
  std::vector<SessionEvent> take(SessionEventChannel& channel) {
    std::vector<SessionEvent> out;
    while (auto e = channel.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // Takes the signal out of the channel, so after one confirmation a second call answers false.
  bool confirmed() {
    auto v = confirmation->try_receive();
    return v.has_value();
  }

  // Declared first and therefore destroyed last, after the channels, queues and connections that
  // were made with its executor.
  asio::io_context io;
  asio::any_io_executor ex = io.get_executor();
  ManualClock clock;
  std::shared_ptr<testing::FakeConn> host_conn, controller_conn;
  std::shared_ptr<LaneRegistry> registry;
  std::unique_ptr<AcceptorHandle> acceptor;
  std::unique_ptr<LaneSet> lanes;
  std::shared_ptr<StreamsShared> shared;
  std::shared_ptr<SessionEventChannel> control_events, bulk_events;
  std::shared_ptr<ConfirmationSignal> confirmation;
  std::optional<SessionSendQueue> queue;
  std::optional<SendQueueDrain> drain;
  std::vector<std::uint64_t> pongs;
  // Two levels: the outer one is empty while the task still runs, the inner one is empty when it
  // ended without an error. A quiet end is thus `outcome` set and `*outcome` empty.
  std::optional<std::optional<Error>> outcome;

  SendStreamPtr control_out, bulk_out;
  // These seal with the keys that inputs() opens with. They are members because one sealing key
  // has to serve all frames of its lane in a row.
  secure::SealKey control_seal{kControlKey}, bulk_seal{kBulkKey}, audio_seal{kAudioKey};
  ControlDatagramSealer datagram_sealer{secure::SealKey(kDatagramKey), kStreamSession};
};

// Follows a task from the handshake to its end: the confirmation is signalled once, each message
// comes out on the channel of its lane, and a finished control lane closes both channels.
TEST_F(HostStreams, ConfirmationThenMessagesArriveAsSessionEvents) {
  start();
  open_lanes();
  EXPECT_FALSE(confirmed());
  confirm();
  EXPECT_TRUE(confirmed());

  // Both values are too low on purpose: the session must see them raised to 1 frame per second and
  // 100 kbps.
  send(ctl::Settings{proto::QualitySettings{.fps = 0, .bitrate_kbps = 50}});
  send(ctl::SelectDisplay{2});
  send(ctl::Chat{"hello"});
  send(ctl::Clipboard{"copied text"});
  send(ctl::Direct{});  // for the direct-path task, not the session
  auto control = take(*control_events);
  // Five messages were sent: three come out here, the clipboard text on the bulk channel, and
  // Direct on neither.
  ASSERT_EQ(control.size(), 3u);
  EXPECT_EQ(std::get<se::Settings>(control[0]).settings.fps, 1);
  EXPECT_EQ(std::get<se::Settings>(control[0]).settings.bitrate_kbps, 100u);
  // Selecting display 2 reaches the session as a view with a single stream.
  EXPECT_EQ(std::get<se::View>(control[1]), (se::View{{proto::StreamView{2, 0}}}));
  EXPECT_EQ(std::get<se::Chat>(control[2]).text, "hello");
  auto bulk = take(*bulk_events);
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(std::get<se::Clipboard>(bulk[0]).text, "copied text");

  // The end of the control lane ends the whole task without an error. Both event channels are
  // closed with it, so a reader learns that nothing more will come.
  ASSERT_TRUE(control_out->finish());
  settle();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(control_events->closed());
  EXPECT_TRUE(bulk_events->closed());
}

TEST_F(HostStreams, TheFirstFrameMustBeAMap) {
  struct Case {
    Bytes body;
    bool accepted;
  };
  // In CBOR terms the bodies are an empty map, a map with one pair and an empty array. What the
  // map holds doesn't matter, only that it is one.
  for (const Case& c : {Case{{0xa0}, true}, Case{{0xa1, 0x01, 0x02}, true}, Case{{0x80}, false}}) {
    SCOPED_TRACE(c.body.size());
    // Each case needs a task that hasn't had its first frame yet, so each gets a whole fixture of
    // its own. The empty TestBody only makes the class one that can be instantiated.
    struct Rig : HostStreams {
      void TestBody() override {}
    } rig;
    rig.start();
    rig.open_lanes();
    // The length prefix needs just its lowest byte, as no body here is longer than three bytes.
    Bytes frame{static_cast<std::uint8_t>(c.body.size()), 0, 0, 0};
    frame.insert(frame.end(), c.body.begin(), c.body.end());
    rig.send_frame(*rig.control_out, rig.control_seal, frame);
    EXPECT_EQ(rig.confirmed(), c.accepted);
    if (c.accepted) {
      EXPECT_FALSE(rig.outcome);
    } else {
      ASSERT_TRUE(rig.outcome && *rig.outcome);
      EXPECT_EQ((*rig.outcome)->message(), "the controller's first frame isn't a handshake confirmation");
      // A refused frame closes the signal too, so whoever waits for the confirmation is released.
      EXPECT_TRUE(rig.confirmation->closed());
    }
  }
}

// A controller that leaves before it confirms is no error, unlike one that sends a wrong first
// frame. The signal is closed without ever having been given.
TEST_F(HostStreams, ControlLaneEndingBeforeTheConfirmationEndsQuietly) {
  start();
  open_lanes();
  ASSERT_TRUE(control_out->finish());
  settle();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_FALSE(confirmed());
  EXPECT_TRUE(confirmation->closed());
}

// No lane is opened and nothing is confirmed here: control datagrams are served independently of
// both.
TEST_F(HostStreams, PingGetsPongAndTouchesActivity) {
  start();
  clock.advance(5s);
  EXPECT_EQ(last_activity_age(shared->last_activity, clock), 5s);
  datagram(cd::Ping{77});
  EXPECT_EQ(pongs, (std::vector<std::uint64_t>{77}));
  EXPECT_EQ(last_activity_age(shared->last_activity, clock), 0s);

  // Anything that is not a sealed control datagram is dropped unopened.
  clock.advance(1s);
  auto sealed = *seal_controller_datagram(datagram_sealer, cd::Ping{78});
  // Three variants of one sealed ping: byte 8 changed, padded to 1001 bytes, and cut to its first
  // nine. None may add a pong or refresh the activity time, so the age stays at the one second
  // just advanced.
  Bytes wrong_kind = sealed;
  wrong_kind[8] = 2;
  Bytes too_long = sealed;
  too_long.resize(1001);
  Bytes bare(sealed.begin(), sealed.begin() + 9);
  for (const Bytes& d : {wrong_kind, too_long, bare}) (void)controller_conn->send_datagram(d);
  settle();
  EXPECT_EQ(pongs.size(), 1u);
  EXPECT_EQ(last_activity_age(shared->last_activity, clock), 1s);
}

TEST_F(HostStreams, AckAndLostTrimOrAbandonTheHistory) {
  auto feedback = std::make_shared<FakeFeedback>();
  start();
  std::map<std::uint32_t, testing::PipeProbe> probes;
  for (std::uint32_t s : {9u, 10u, 11u, 12u}) {
    // The probe stays behind to tell whether the stream was reset, while the sending end moves
    // into the history.
    auto pipe = make_fake_pipe(ex);
    probes.emplace(s, pipe.probe);
    shared->sent_frames[1]->record(s, std::move(pipe.send));
  }
  // Before the session publishes its flows, feedback is ignored but acks still trim.
  datagram(cd::Lost{10, 1});
  EXPECT_EQ(shared->sent_frames[1]->sequences().size(), 4u);

  ASSERT_TRUE(shared->feedback_slot.set(feedback));
  // With `recover` false the feedback declines, and all four frames must stay.
  feedback->recover = false;
  datagram(cd::Lost{10, 1});
  EXPECT_EQ(shared->sent_frames[1]->sequences().size(), 4u);

  feedback->recover = true;
  // The controller has decoded up to frame 10 of stream 1. Frames 11 and 12 are abandoned and
  // their streams reset with code 0, while 9 and 10 wait for an acknowledgement.
  datagram(cd::Lost{10, 1});
  EXPECT_EQ(shared->sent_frames[1]->sequences(), (std::vector<std::uint32_t>{9, 10}));
  EXPECT_EQ(probes.at(11).reset_code(), 0u);
  EXPECT_EQ(probes.at(12).reset_code(), 0u);

  // An acknowledgement of 10 covers 9 as well, so the history is empty. Frames trimmed this way
  // are only forgotten, and the stream of frame 9 shows no reset.
  datagram(cd::Ack{10, 555, 1});
  EXPECT_TRUE(shared->sent_frames[1]->sequences().empty());
  EXPECT_FALSE(probes.at(9).reset_code());

  datagram(cd::Report{proto::VideoReport{30, 1}, 4});  // no such stream
  datagram(cd::Report{proto::VideoReport{30, 1}, 2});
  EXPECT_EQ(feedback->acks, (std::vector<std::pair<int, std::uint32_t>>{{1, 10}}));
  // Three losses were sent but two recorded, as the first came before the feedback was published.
  // The declined one counts, because it was asked about.
  EXPECT_EQ(feedback->losses, (std::vector<std::pair<int, std::uint32_t>>{{1, 10}, {1, 10}}));
  EXPECT_EQ(feedback->reports, (std::vector<std::pair<int, std::uint32_t>>{{2, 30}}));
}

TEST_F(HostStreams, LateInputIsReplacedByReleaseAll) {
  log::Capture capture;
  start();
  open_lanes();
  confirm();
  const ie::Key key{"KeyA", true};
  // Stamps on a controller clock that started with the task: offset 0 is on time.
  auto input_at = [&](std::uint64_t t, std::vector<proto::InputEvent> events) {
    send(ctl::Input{t, std::move(events)});
    return take(*control_events);
  };
  // One Input message gives at most one session event; none at all stands for an empty list.
  auto events_of = [](const std::vector<SessionEvent>& got) {
    EXPECT_LE(got.size(), 1u);
    return got.empty() ? std::vector<proto::InputEvent>{} : std::get<se::Input>(got[0]).events;
  };
  using Events = std::vector<proto::InputEvent>;

  // The first stamp, 0 at clock time 0, fixes how the controller's clock relates to the host's;
  // later messages are judged against it.
  EXPECT_EQ(events_of(input_at(0, {key})), Events{key});
  clock.advance(3s);
  // Sent at 0 s, arriving at 3 s: late.
  EXPECT_EQ(events_of(input_at(0, {key, ie::GamepadRemoved{1}})), (Events{ie::ReleaseAll{}, ie::GamepadRemoved{1}}));
  // Still the same late run: the keys were already released, so only the gamepad removal passes.
  // With nothing but a key in the message, as in the next check, no event is left to send.
  EXPECT_EQ(events_of(input_at(0, {key, ie::GamepadRemoved{2}})), (Events{ie::GamepadRemoved{2}}));
  EXPECT_TRUE(input_at(0, {key}).empty());
  // On time again: whole; then late again: a new release.
  EXPECT_EQ(events_of(input_at(3'000'000, {key})), Events{key});
  // The message that was on time ended the first run, so this late one releases the keys again.
  EXPECT_EQ(events_of(input_at(0, {key})), Events{ie::ReleaseAll{}});

  std::size_t warned = 0;
  for (const auto& l : capture.lines()) {
    warned += l.level == log::Level::warn && l.text == "dropping input that arrived too late session_id=65261";
  }
  // Four messages came late, in two runs: the warning is given once per run and not per message.
  EXPECT_EQ(warned, 2u);
}

TEST_F(HostStreams, MicrophonePacketsReachThePublishedSink) {
  start();
  // The number is written at bytes 4 and 16, one byte each, so it must stay below 256. It makes
  // every packet different, which lets the test tell a repeated packet from a new one.
  auto packet = [](std::uint32_t seq) {
    Bytes p(40, 0);
    p[0] = 3;
    p[3] = 24;
    p[4] = static_cast<std::uint8_t>(seq);
    p[16] = static_cast<std::uint8_t>(seq);
    return p;
  };
  // All datagrams are built from the same history and may carry earlier packets again. The sink
  // must still get packets 2 and 3 once each, and never packet 1, which came before there was a
  // sink.
  AudioHistory history;
  auto send_audio = [&](std::uint32_t seq) {
    auto body = build_redundant_audio_datagram(history, packet(seq));
    auto d = secure::seal_audio_datagram(audio_seal, kStreamSession, *body);
    ASSERT_TRUE(d);
    (void)controller_conn->send_datagram(*d);
    settle();
  };
  send_audio(1);  // no sink yet: dropped
  auto mic = std::make_shared<RecordingMic>();
  ASSERT_TRUE(shared->mic_slot.set(mic));
  send_audio(2);
  send_audio(3);
  ASSERT_EQ(mic->packets.size(), 2u);
  EXPECT_EQ(mic->packets[0], packet(2));
  EXPECT_EQ(mic->packets[1], packet(3));
}

TEST_F(HostStreams, FileManagerAnswersAreQueuedInOrder) {
  auto fs = std::make_shared<FakeFs>();
  auto in = inputs();
  // False means no writing; the service reports below what it was told.
  in.fs.emplace(fs, false);
  start(std::move(in));
  open_lanes();
  confirm();
  send(ctl::Fs{proto::FsRequest(proto::fs_request::Roots{7})});
  EXPECT_EQ(fs->requests, 1);
  EXPECT_FALSE(fs->writable);
  // Both answers of the one request are on the bulk lane, lane 1.
  EXPECT_EQ(drain->queued_frames(1), 2u);
  ASSERT_TRUE(control_out->finish());
  settle();
  ASSERT_TRUE(outcome);
  // This test still holds the manager: nothing is cancelled.
  EXPECT_EQ(*fs->cancels, 0);
}

TEST_F(HostStreams, FileManagerAnswersWaitForRoomOnAFullBulkLane) {
  auto fs = std::make_shared<FakeFs>();
  auto in = inputs();
  in.fs.emplace(fs, true);
  start(std::move(in));
  open_lanes();
  confirm();
  // From here on the lane has no room, so the request is run but its two answers have to wait and
  // the count stays as it was.
  const std::size_t queued = fill_bulk_lane();
  send(ctl::Fs{proto::FsRequest(proto::fs_request::Roots{7})});
  EXPECT_EQ(fs->requests, 1);
  EXPECT_EQ(drain->queued_frames(1), queued);

  // The lane's writer takes two frames: both answers get their place, in order.
  std::vector<SharedFrame> written;
  // A named closure, because the coroutine reaches its captures through it and it has to exist
  // until the last frame is written.
  auto write = [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < queued + 2; ++i) {
      auto frame = co_await drain->next_frame(1);
      if (!frame) co_return;
      written.push_back(std::move(*frame));
      // Stopping after two frames frees exactly two places, just enough for the waiting answers.
      if (written.size() == 2) co_await clock.sleep_for(1h);  // the lane stalls again
    }
  };
  asio::co_spawn(ex, write(), asio::detached);
  settle();
  // Waiting for room goes by the clock, so the places are filled only once time has moved.
  clock.advance(10ms);
  settle();
  // Two frames went out and two answers came in, so the lane is exactly full again.
  EXPECT_EQ(drain->queued_frames(1), queued);
  clock.advance(1h);
  settle();
  ASSERT_EQ(written.size(), queued + 2);
  std::vector<proto::FsResponse> answers;
  // The fillers were queued first and come out first, which leaves the answers at the last two
  // positions.
  for (std::size_t i = queued; i < queued + 2; ++i) {
    // The first four bytes are the length prefix, which the decoder doesn't take.
    auto msg = proto::decode_host_msg(std::span(*written[i]).subspan(4));
    ASSERT_TRUE(msg);
    const auto* fs_msg = std::get_if<proto::host_msg::Fs>(&*msg);
    ASSERT_TRUE(fs_msg != nullptr && fs_msg->response);
    answers.push_back(*fs_msg->response);
  }
  EXPECT_EQ(answers, (std::vector<proto::FsResponse>{proto::fs_response::Ok{1}, proto::fs_response::Ok{2}}));
  ASSERT_TRUE(control_out->finish());
  settle();
}

// A session whose bulk-lane writer stopped (it stalled) still has requests
// buffered behind the one waiting for room: none of them is run once the
// lane is closed, and they cost one line, not one each.
TEST_F(HostStreams, FileManagerRequestsAreDroppedUnreadOnceTheBulkLaneIsClosed) {
  log::Capture logs;
  auto fs = std::make_shared<FakeFs>();
  auto in = inputs();
  in.fs.emplace(fs, true);
  start(std::move(in));
  open_lanes();
  confirm();
  fill_bulk_lane();
  send(ctl::Fs{proto::FsRequest(proto::fs_request::DownloadAck{1, 0})});
  EXPECT_EQ(fs->requests, 1);  // its answers wait for room
  // These pile up behind the request whose answers are waiting; the service must not see any of
  // them.
  for (int i = 0; i < 55; ++i) send(ctl::Fs{proto::FsRequest(proto::fs_request::DownloadAck{1, 0})});
  drain->close_lane(1);
  // Lets the waiting request try again and find that the lane is closed.
  clock.advance(10ms);
  settle();
  EXPECT_EQ(fs->requests, 1);
  for (int i = 0; i < 3; ++i) send(ctl::Fs{proto::FsRequest(proto::fs_request::Roots{7})});
  EXPECT_EQ(fs->requests, 1);
  const std::string_view target = "corvane_link::host::streams";
  // One line stands for all 58 dropped requests, the 55 buffered ones and the three sent after the
  // close. The request already under way adds none about its unsent answers.
  EXPECT_EQ(logs.count(target, log::Level::warn, "dropping its file-manager requests"), 1u);
  EXPECT_EQ(logs.count(target, log::Level::warn, "a file-manager answer was not sent"), 0u);
  ASSERT_TRUE(control_out->finish());
  settle();
}

// Answers one download chunk of `size` bytes to every request.
struct ChunkFs : FsService {
  explicit ChunkFs(std::size_t size) : size(size) {}
  std::vector<proto::FsResponse> handle(const proto::FsRequest&, bool) override {
    return {proto::fs_response::DownloadChunk{5, 0, Bytes(size, 0x5a), false}};
  }
  void cancel_transfers() override {}
  std::size_t size;
};

// Runs serve_fs_request on `io` until it is done, its blocking calls on
// `blocking` (`io` itself when empty).
std::optional<FsServed> serve_now(asio::io_context& io, const FsManagerHandle& fs, const SessionSendQueue& queue,
                                  Clock& clock, proto::FsRequest request, asio::any_io_executor blocking = {}) {
  std::optional<FsServed> served;
  // With no executor given the blocking calls run on `io` as well, and the whole exchange stays on
  // the calling thread.
  if (!blocking) blocking = io.get_executor();
  auto serving = serve_fs_request(fs, queue, blocking, clock, std::move(request));
  asio::co_spawn(io, std::move(serving), [&](std::exception_ptr e, FsServed s) {
    if (e) std::rethrow_exception(e);
    served = s;
  });
  io.restart();
  // run() and not poll(): with a thread pool as `blocking` the result arrives from another thread
  // and has to be waited for. Nobody advances the clock meanwhile, so the bulk lane should have
  // room for the answers or be closed.
  io.run();
  return served;
}

// A frame over the bulk lane's 2 MiB budget can't be sent: the controller
// hears an Io error for the transfer instead of waiting for the chunk.
TEST(ServeFsRequest, AnAnswerTooLargeForTheBulkLaneBecomesAnIoError) {
  asio::io_context io;
  ManualClock clock;
  auto [queue, drain] = SessionSendQueue::create(io.get_executor());
  // 3 << 20 is 3,145,728 bytes, one MiB over the budget even before the frame's own overhead.
  const FsManagerHandle fs(std::make_shared<ChunkFs>(3 << 20), true);
  // Done even so: the request counts as served once the error has taken the place of the chunk.
  ASSERT_EQ(serve_now(io, fs, queue, clock, proto::FsRequest(proto::fs_request::DownloadAck{5, 0})), FsServed::Done);
  ASSERT_EQ(drain.queued_frames(1), 1u);
  std::optional<SharedFrame> frame;
  asio::co_spawn(io, drain.next_frame(1), [&](std::exception_ptr e, std::optional<SharedFrame> f) {
    if (e) std::rethrow_exception(e);
    frame = std::move(f);
  });
  io.restart();
  io.run();
  ASSERT_TRUE(frame && *frame);
  auto msg = proto::decode_host_msg(std::span(**frame).subspan(4));
  ASSERT_TRUE(msg);
  const auto* answer = std::get_if<proto::host_msg::Fs>(&*msg);
  ASSERT_TRUE(answer != nullptr && answer->response);
  const auto* error = std::get_if<proto::fs_response::Error>(&*answer->response);
  ASSERT_TRUE(error != nullptr);
  // The error names the chunk's transfer, so the controller can tell which download failed.
  EXPECT_EQ(error->transfer_id, 5u);
  EXPECT_EQ(error->code, proto::FsErrorCode::Io);
}

// A download whose chunks are read ahead: `handle` answers the start,
// `answer_at_once` an acknowledgement once its chunk is read ahead.
struct ReadAheadFs : FsService {
  std::vector<proto::FsResponse> handle(const proto::FsRequest&, bool) override {
    ++handled;
    return {proto::fs_response::DownloadMeta{5, "f", 3}, chunk()};
  }
  void cancel_transfers() override {}
  std::optional<std::vector<proto::FsResponse>> answer_at_once(const proto::FsRequest&) override {
    // read_ahead() runs on the blocking executor's thread and this on the session's, so `ready`
    // and `read_for` are touched only under the mutex.
    std::lock_guard lock(mutex);
    // No chunk is ready, so the caller has to fall back to `handle`, which would show up in
    // `handled`.
    if (!ready) return std::nullopt;
    ready = false;
    return std::vector<proto::FsResponse>{chunk()};
  }
  void read_ahead(std::uint32_t id) override {
    std::lock_guard lock(mutex);
    read_for.push_back(id);
    ready = true;
    read.notify_all();
  }
  // Braces evaluate from left to right, so `sent == 3` sees the raised count: the third call gives
  // offset 2, raises `sent` to 3 and marks its chunk as the last.
  proto::FsResponse chunk() { return proto::fs_response::DownloadChunk{5, sent++, Bytes(1, 0x5a), sent == 3}; }
  // Waits until `n` read aheads have run.
  bool wait_read_aheads(std::size_t n) {
    std::unique_lock lock(mutex);
    // The time limit makes a read ahead that never comes fail the test instead of hanging it.
    return read.wait_for(lock, std::chrono::seconds(30), [&] { return read_for.size() >= n; });
  }

  int handled = 0;
  std::uint64_t sent = 0;
  std::mutex mutex;
  std::condition_variable read;
  std::vector<std::uint32_t> read_for;
  bool ready = false;
};

// Each chunk queued that isn't the last is read ahead on the blocking
// executor, and the acknowledgement that asks for it is answered on the
// session's own, without a blocking call.
TEST(ServeFsRequest, AQueuedChunkIsReadAheadAndItsAcknowledgementAnsweredAtOnce) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  ManualClock clock;
  auto [queue, drain] = SessionSendQueue::create(io.get_executor());
  auto manager = std::make_shared<ReadAheadFs>();
  const FsManagerHandle fs(manager, true);
  auto serve = [&](proto::FsRequest request) {
    return serve_now(io, fs, queue, clock, std::move(request), blocking.get_executor());
  };
  ASSERT_EQ(serve(proto::fs_request::DownloadStart{5, "/f", 0}), FsServed::Done);
  // Without this wait the acknowledgement could overtake the read ahead on the pool's thread, find
  // nothing ready and go to `handle`.
  ASSERT_TRUE(manager->wait_read_aheads(1));
  ASSERT_EQ(serve(proto::fs_request::DownloadAck{5, 1}), FsServed::Done);
  ASSERT_TRUE(manager->wait_read_aheads(2));
  ASSERT_EQ(serve(proto::fs_request::DownloadAck{5, 2}), FsServed::Done);  // the last chunk
  // Lets everything given to the pool finish first, so a third read ahead, past the last chunk,
  // would be seen by the checks below.
  blocking.join();
  EXPECT_EQ(manager->handled, 1);
  EXPECT_EQ(manager->read_for, (std::vector<std::uint32_t>{5, 5})) << "the last chunk was read past";
  // The download's description and its three chunks.
  EXPECT_EQ(drain.queued_frames(1), 4u);
}

// Once the bulk lane's writer has stopped, a request isn't run at all.
TEST(ServeFsRequest, ARequestAfterTheBulkLaneClosedIsNotRun) {
  asio::io_context io;
  ManualClock clock;
  auto [queue, drain] = SessionSendQueue::create(io.get_executor());
  auto counting = std::make_shared<FakeFs>();
  const FsManagerHandle fs(counting, true);
  drain.close_lane(1);
  EXPECT_EQ(serve_now(io, fs, queue, clock, proto::FsRequest(proto::fs_request::Roots{7})), FsServed::LaneClosed);
  EXPECT_EQ(counting->requests, 0);
}

TEST_F(HostStreams, TheRelayCloseReasonIsNothingWhileTheConnectionIsOpen) {
  std::optional<std::optional<RelayClose>> reason;
  auto ask = [&] {
    // Cleared before each question, so an earlier answer can't pass for the new one. The outer
    // level tells that the coroutine finished, the inner one whether there is a close reason.
    reason.reset();
    asio::co_spawn(ex, relay_close_reason(*host_conn),
                   [&](std::exception_ptr, std::optional<RelayClose> r) { reason = std::move(r); });
    settle();
  };
  ask();
  ASSERT_TRUE(reason);
  EXPECT_FALSE(*reason);
  controller_conn->close(RelayClose{9, "bye"});
  ask();
  ASSERT_TRUE(reason && *reason);
  EXPECT_EQ((*reason)->text(), "application closed (9): bye");
}

TEST(FsManagerHandles, ReleasingTheLastReferenceCancelsTheTransfers) {
  auto fs = std::make_shared<FakeFs>();
  // Taken before `fs` is moved into the handle, since the count is read when the service has no
  // handle left.
  auto cancels = fs->cancels;
  std::optional<FsManagerHandle> first(std::in_place, std::move(fs), true);
  // A copy shares the manager, so releasing the first handle cancels nothing while this one
  // remains.
  std::optional<FsManagerHandle> second(*first);
  first.reset();
  EXPECT_EQ(*cancels, 0);
  second.reset();
  EXPECT_EQ(*cancels, 1);
}

TEST_F(HostStreams, AFullBulkChannelHoldsBackTheBulkLaneOnly) {
  start();
  open_lanes();
  confirm();
  for (int i = 0; i < 3; ++i) send(ctl::Clipboard{std::to_string(i)});
  send(ctl::Chat{"still flowing"});
  // Two of the three messages fill the channel and the third waits inside the task. The chat comes
  // through all the same, because the control lane doesn't wait for the bulk one.
  EXPECT_EQ(bulk_events->size(), 2u);
  ASSERT_EQ(take(*control_events).size(), 1u);
  EXPECT_EQ(take(*bulk_events).size(), 2u);
  // The channel has room now, but the waiting message moves in only when the task runs again.
  settle();
  EXPECT_EQ(take(*bulk_events).size(), 1u);
}

// An event that can't be delivered because the session loop closed its channel is a quiet end too:
// the task finishes without an error.
TEST_F(HostStreams, TheSessionLoopLettingGoOfControlEventsEndsTheTask) {
  start();
  open_lanes();
  confirm();
  control_events->close();
  send(ctl::Chat{"nobody listens"});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
}

TEST_F(HostStreams, SwitchingTheMediaPathTellsTheControllerAndAsksForAKeyframe) {
  auto feedback = std::make_shared<FakeFeedback>();
  ASSERT_TRUE(shared->feedback_slot.set(feedback));
  MediaPaths paths(host_conn);
  auto [direct, peer] = make_fake_conn_pair(ex);
  paths.set_direct(direct, {});
  EXPECT_TRUE(switch_media_path(paths, *queue, *shared, *control_events, true, true));
  // Media now goes over the direct connection instead of the host's first one.
  EXPECT_EQ(*paths.media().get(), direct);
  EXPECT_EQ(drain->queued_frames(0), 0u);  // a latest-value slot, not the queue
  EXPECT_EQ(feedback->path_changes, std::vector<bool>{true});
  auto events = take(*control_events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<se::Keyframe>(events[0]), se::Keyframe{});
}

TEST_F(HostStreams, TheFilesEnginesSinkQueuesUntilClosed) {
  FileMsgSink sink(*queue);
  EXPECT_TRUE(sink.send(proto::file_msg::Offer{4, {}, false}));  // a bulk-lane message
  EXPECT_TRUE(sink.send(proto::file_msg::Cancel{2}));            // a control-lane one
  EXPECT_EQ(drain->queued_frames(1), 1u);
  EXPECT_EQ(drain->queued_frames(0), 1u);
  sink.close();
  // The lanes are still open here; it is the closed sink that refuses.
  EXPECT_FALSE(sink.send(proto::file_msg::Cancel{3}));
  drain->close_lane(0);
  // The other way round: a fresh sink that nobody closed, on a control lane that is.
  FileMsgSink refused(*queue);
  EXPECT_FALSE(refused.send(proto::file_msg::Cancel{4}));
}

}  // namespace
}  // namespace corvane::link::host
