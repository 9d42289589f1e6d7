// One session's I/O end to end through the test relay, over the WebSocket
// link and over QUIC: the host's streams task and media writer on one side,
// the controller's lanes, merges and datagrams on the other. The keys of the
// admitted session are fixed (the handshake has its own tests); everything
// else is the program's own relay connection, lane routing and sealing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "link/files/fetch.h"
#include "link/files/remote_clip.h"
#include "link/files/stream.h"
#include "link/host/file_messages_test_support.h"
#include "link/host/session_io.h"
#include "link/relay/connect.h"
#include "link/relay/control.h"
#include "link/relay/quic_transport.h"
#include "link/transport.h"
#include "link/trust.h"
#include "link/wire.h"
#include "link/ws/test_support.h"
#include "proto/media.h"
#include "proto/relay.h"
#include "tests/support/finish_then_join.h"
#include "tools/relay/server.h"

namespace corvane::link::host {
namespace {

namespace asio = boost::asio;
namespace cm = proto::client_msg;
namespace sm = proto::server_msg;
namespace se = session_event;
using namespace std::chrono_literals;

using ws::testing::Transport;

// Byte i is seed * 11 + i modulo 256, so seed 1 starts 11, 12, 13 and seed 2 starts 22, 23, 24.
// Since 11 is odd, two different seeds never share a first byte, and so never a key.
secure::AeadKey relay_key(std::uint8_t seed) {
  secure::AeadKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 11 + i);
  return k;
}
// Controller to host, host to controller.
const secure::AeadKey kUpControl = relay_key(1), kUpBulk = relay_key(2), kUpDatagram = relay_key(3), kUpAudio = relay_key(4);
const secure::AeadKey kDownControl = relay_key(5), kDownBulk = relay_key(6), kDownDatagram = relay_key(7),
                      kDownAudio = relay_key(8);
// The two file secrets cross over between the ends. `kUpFiles` is the host's receive secret and
// the controller streamer's secret; `kDownFiles` is the host's send secret and the secret of the
// controller's tables. Swapping them on one side would leave the ends of a file lane with
// different secrets.
const secure::Bytes32 kUpFiles = [] {
  secure::Bytes32 b{};
  b.fill(0x5A);
  return b;
}();
const secure::Bytes32 kDownFiles = [] {
  secure::Bytes32 b{};
  b.fill(0xA5);
  return b;
}();
// Seeds 20 to 23 for the four video streams, apart from the seeds 1 to 8 used above.
secure::AeadKey down_video(unsigned n) { return relay_key(static_cast<std::uint8_t>(20 + n)); }

// Lays out a packet the way the video channel takes it: four bytes kept free in front, the media
// header, then the payload, each payload byte holding the low byte of the sequence number. Only
// sequence 0 is marked as a keyframe.
MediaPacket relay_video_packet(std::uint32_t seq, std::size_t payload) {
  proto::MediaHeader h;
  h.kind = proto::MediaKind::Video;
  h.flags = seq == 0 ? proto::kVideoKeyframe : 0;
  h.seq = seq;
  MediaPacket p(4, 0);
  auto header = h.to_bytes();
  p.insert(p.end(), header.begin(), header.end());
  p.resize(p.size() + payload, static_cast<std::uint8_t>(seq));
  return p;
}

// One end of the relay. The acceptor works on the connection and the registry, and a `LaneSet`
// made from that registry with a session id receives the lanes the other end opens for that
// session.
struct Client {
  relay::ConnectedRelay relay;
  std::shared_ptr<LaneRegistry> registry;
  std::unique_ptr<AcceptorHandle> acceptor;
};

// Runs the relay, the host and the controller on one io context, with the transport as the test
// parameter. `SetUp` starts only the relay; a test calls `admit` to connect both ends and get the
// host's wired session. `run`, `wait` and `run_until` drive the context from the test's own
// thread, so nothing moves while the test is doing something else.
class SessionIoThroughTheRelay : public ws::testing::LinkTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    auto r = tools::relay::TestRelay::start(io.get_executor(), {}, clock);
    ASSERT_TRUE(r) << r.error().chain();
    test_relay = std::move(*r);
    env.clock = &clock;
    // The QUIC connector is given the system clock, while the relay and the rest of the
    // environment use the fixture's clock.
    env.quic = relay::quic_relay_connector(Clock::system());
  }
  // Takes things down from the inside out: the session first, because it holds a lane registration
  // in the host's registry, then each acceptor before the connection it works on, then the relay.
  // `settle` comes last so that work set off by the closing can finish before the base fixture
  // goes.
  void TearDown() override {
    host_tasks.reset();
    admitted.reset();
    for (Client* c : {&host, &controller}) {
      c->acceptor.reset();
      // Null when the test ended before this client was connected.
      if (c->relay.conn) c->relay.conn->close(0, "done");
    }
    // `TearDown` also runs after a failed assertion in `SetUp`, when there may be no relay.
    if (test_relay) test_relay->stop();
    settle();
    LinkTest::TearDown();
  }

  // Connects one end and starts accepting its lanes at once, so that lanes opened by the peer have
  // somewhere to go. A host passes its registration as `first`; the controller passes none and
  // sends its request later.
  Client connect(relay::Role role, std::optional<proto::ClientMsg> first) {
    const std::string server = GetParam() == Transport::Quic
                                   ? test_relay->quic_server_text()
                                   : fmt::format("wss://127.0.0.1:{}", test_relay->wss_endpoint().port());
    // The relay's certificate is recognised by its SHA-256 fingerprint, read from the relay that
    // is running.
    auto settings = std::make_shared<const relay::RelaySettings>(
        relay::RelaySettings{server, "PC", "TestOS", std::nullopt, PinnedSha256{test_relay->fingerprint()}});
    auto c = run(relay::connect_relay_server(role, settings, make_cert_mismatch_flag(), std::move(first), env));
    // Helpers that return a value can't use the ASSERT macros, which need a void function, so they
    // throw and the test fails through the exception.
    if (!c) throw std::runtime_error(c.error().chain());
    Client out{std::move(*c), nullptr, nullptr};
    std::tie(out.registry, out.acceptor) = spawn_lane_acceptor(io.get_executor(), out.relay.conn, clock);
    return out;
  }
  // Reads control frames until one carries an M and drops the others for good. Callers therefore
  // have to ask for messages in the order the relay sends them.
  template <class M>
  M next(Client& c) {
    for (;;) {
      auto frame = run(read_frame(*c.relay.control_recv, proto::kRelayControlFrameLimit));
      // Covers both a read error and an orderly end of the stream, which arrives as an empty
      // result.
      if (!frame || !*frame) throw std::runtime_error("the relay's control stream ended");
      auto m = proto::decode_server_msg(**frame);
      // Must come before the access below, which dereferences the decoded message.
      if (!m || m->is_newer()) continue;
      if (auto* wanted = std::get_if<M>(&*m->message)) return *wanted;
    }
  }

  // The relay grants a session; the host side is an admitted session's
  // lanes and keys, wired into its tasks.
  SessionIo admit() {
    // The host has to register first, because the code it gets back is what the controller puts
    // into its connect request.
    host = connect(relay::Role::Host, proto::ClientMsg{cm::Register{std::nullopt, true, false}});
    const std::uint32_t code = next<sm::Registered>(host).code;
    controller = connect(relay::Role::Controller, std::nullopt);
    Bytes connect_frame;
    proto::encode_client_msg_frame(connect_frame, cm::Connect{1, code, std::nullopt, Bytes{1, 2, 3}});
    if (!run(controller.relay.control_send->write_all(connect_frame))) throw std::runtime_error("can't connect");
    id = next<sm::Incoming>(host).session_id;
    auto grant = relay::connect_outcome(next<sm::ConnectResult>(controller));
    // The host learns the session id from `Incoming`, the controller from its grant. Lanes are
    // opened and routed by this id, so the two must agree.
    if (!grant || grant->session_id != id) throw std::runtime_error("no grant for the session");
    auto ex = io.get_executor();
    // The session's outgoing lanes are opened by hand, in place of an admission that would bring
    // them along.
    auto control_lane = run(open_session_lane(*host.relay.conn, clock, id, LaneKind::control()));
    auto bulk_lane = run(open_session_lane(*host.relay.conn, clock, id, LaneKind::bulk()));
    if (!control_lane || !bulk_lane) throw std::runtime_error("can't open the host's lanes");
    using secure::ReplayMode;
    // Seen from the host: it opens with the up key and seals with the down key. The controller's
    // side in the tests uses the same pairs the other way round.
    auto keys = [](const secure::AeadKey& up, const secure::AeadKey& down, ReplayMode mode) {
      return secure::ChannelKeys{secure::OpenKey(up, mode), secure::SealKey(down)};
    };
    // Control and bulk are checked strictly, in order; video, audio and datagrams get a window,
    // because their pieces may arrive out of order or not at all. The controller's opening keys
    // use the same modes. The four video entries can share one up key, since the wiring takes only
    // their sealing halves.
    admitted = std::make_unique<AdmittedSession>(AdmittedSession{
        .session_id = id,
        .safety = "000-000",
        .intro = {},
        .keys = secure::SessionKeys(keys(kUpControl, kDownControl, ReplayMode::Strict),
                                    keys(kUpBulk, kDownBulk, ReplayMode::Strict),
                                    {keys(relay_key(99), down_video(0), ReplayMode::Window),
                                     keys(relay_key(99), down_video(1), ReplayMode::Window),
                                     keys(relay_key(99), down_video(2), ReplayMode::Window),
                                     keys(relay_key(99), down_video(3), ReplayMode::Window)},
                                    keys(kUpAudio, kDownAudio, ReplayMode::Window),
                                    keys(kUpDatagram, kDownDatagram, ReplayMode::Window)),
        .lanes = std::make_unique<LaneSet>(ex, host.registry, id),
        .control_out = std::move(*control_lane),
        .control_in = nullptr,  // the controller's lane arrives through the relay
        .bulk_out = std::move(*bulk_lane)});
    // Both secrets must be in place before the wiring is prepared, which reads them and then wipes
    // them.
    admitted->keys.files_send_secret = kDownFiles;
    admitted->keys.files_receive_secret = kUpFiles;
    auto prepared = prepare_session_io(*admitted, host.relay.conn, ex, clock);
    if (!prepared) throw std::runtime_error(prepared.error().chain());
    return std::move(*prepared);
  }

  relay::ConnectEnv env;
  std::unique_ptr<tools::relay::TestRelay> test_relay;
  Client host, controller;
  std::unique_ptr<TaskSet> host_tasks;
  // Set by `admit`; the controller's side needs it to open and receive lanes of the same session.
  std::uint64_t id = 0;
  std::unique_ptr<AdmittedSession> admitted;  // keeps the session's lane registration
};

TEST_P(SessionIoThroughTheRelay, MessagesDatagramsAndOneStreamPerVideoFrame) {
  SessionIo s = admit();
  auto ex = io.get_executor();
  // The inputs are moved out of the record, which keeps the session's ends. The references below
  // stay usable for as long as `s` lives.
  auto writer_done = start(run_media_writer(std::move(s.writer)));
  auto streams_done = start(run_host_streams(std::move(s.streams)));
  auto& control_events = s.control_events;
  auto& bulk_events = s.bulk_events;
  auto& shared = s.shared;
  auto& video = s.video;

  // The controller: its lanes out, the host's lanes in.
  LaneSet ctl_lanes(ex, controller.registry, id);
  // Only the two host lanes this test reads get a merge. Each takes its incoming lanes from the
  // controller's lane set and opens them with the matching down key.
  Merge host_control(ex, clock, LaneKind::control(), secure::OpenKey(kDownControl, secure::ReplayMode::Strict),
                     std::move(ctl_lanes.control));
  Merge host_video(ex, clock, LaneKind::video(0), secure::OpenKey(down_video(0), secure::ReplayMode::Window),
                   std::move(ctl_lanes.video[0]));
  auto up_control = run(open_session_lane(*controller.relay.conn, clock, id, LaneKind::control()));
  auto up_bulk = run(open_session_lane(*controller.relay.conn, clock, id, LaneKind::bulk()));
  ASSERT_TRUE(up_control && up_bulk);
  secure::SealKey up_control_seal(kUpControl), up_bulk_seal(kUpBulk);
  // The key comes by reference, so a single key object seals the frames of its lane in the order
  // they are written; the strict check at the host depends on that order.
  auto send_up = [&](LaneSendStream& lane, secure::SealKey& key, Bytes frame) {
    ASSERT_TRUE(secure::seal_frame(key, frame));
    ASSERT_TRUE(run(lane.write_chunk(std::move(frame))));
  };

  // The confirmation comes first on the controller's control lane.
  send_up(**up_control, up_control_seal, Bytes{1, 0, 0, 0, 0xA0});
  send_up(**up_control, up_control_seal, proto::encode_controller_msg_frame(proto::controller_msg::Chat{"hi host"}));
  send_up(**up_bulk, up_bulk_seal, proto::encode_controller_msg_frame(proto::controller_msg::Clipboard{"text"}));
  // The lane decides where a message surfaces: chat from the control lane in `control_events`,
  // clipboard text from the bulk lane in `bulk_events`. The confirmation sent before them causes
  // no event, so the chat is the first one.
  auto chat = run(control_events->receive());
  ASSERT_TRUE(chat);
  EXPECT_EQ(std::get<se::Chat>(*chat).text, "hi host");
  auto clip = run(bulk_events->receive());
  ASSERT_TRUE(clip);
  EXPECT_EQ(std::get<se::Clipboard>(*clip).text, "text");
  // The signal channel has room for one value, so the confirmation waits there although it is read
  // after the events.
  EXPECT_EQ(run(s.confirmation->receive()), std::optional<bool>(true));

  // A ping comes back as a pong with its stamp.
  ControlDatagramSealer up_sealer(secure::SealKey(kUpDatagram), id);
  send_controller_datagram(*std::make_shared<MediaPaths>(controller.relay.conn), up_sealer,
                           proto::controller_datagram::Ping{4242});
  // The pong comes back as a datagram, so it is taken from the datagram channel and opened here
  // with the datagram key instead of through a merge.
  auto pong = run(ctl_lanes.control_datagrams.receive());
  ASSERT_TRUE(pong);
  secure::OpenKey down_datagram(kDownDatagram, secure::ReplayMode::Window);
  auto body = secure::open_datagram_body(down_datagram, pong->datagram);
  ASSERT_TRUE(body);
  auto decoded = proto::decode_host_datagram(*body);
  ASSERT_TRUE(decoded && decoded->message);
  EXPECT_EQ(std::get<proto::host_datagram::Pong>(*decoded->message).t, 4242u);

  // Host messages and video frames, each frame on a stream of its own.
  ASSERT_TRUE(queue_host_msg(s.queue, proto::host_msg::Chat{"host", "hi controller"}));
  auto got = run(recv_host_message(host_control));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::get<proto::host_msg::Chat>(**got).text, "hi controller");
  constexpr std::uint32_t kFrames = 6;
  for (std::uint32_t seq = 0; seq < kFrames; ++seq) {
    const MediaPacket packet = relay_video_packet(seq, 20'000);
    EXPECT_TRUE(run(video[0]->send(packet)));
    // Reading each frame before sending the next fixes the order. Frames on streams of their own
    // may otherwise overtake one another.
    auto frame = run(host_video.next_frame());
    auto* merged = std::get_if<MergedFrame>(&frame);
    ASSERT_TRUE(merged) << frame.index();
    // The four free bytes at the front are not part of the plaintext; the header and the payload
    // are.
    EXPECT_EQ(merged->plaintext, Bytes(packet.begin() + 4, packet.end()));
  }
  // No acknowledgement has been sent yet, so all six written frames are still on record.
  EXPECT_EQ(shared->sent_frames[0]->sequences().size(), kFrames);
  run_until([&] { return host_video.running_readers() == 0; });  // every frame stream ends

  // An acknowledgement releases the written frames.
  send_controller_datagram(*std::make_shared<MediaPaths>(controller.relay.conn), up_sealer,
                           proto::controller_datagram::Ack{kFrames - 1, 0, 0});
  // The acknowledgement names sequence 5, the last one sent, and the record must become empty: it
  // covers the earlier frames 0 to 4 too.
  run_until([&] { return shared->sent_frames[0]->sequences().empty(); });

  // The controller ends its control lane: the streams task ends; the sources
  // end: the media writer ends.
  ASSERT_TRUE((*up_control)->finish());
  EXPECT_EQ(wait(streams_done), std::nullopt);
  // Closing the media channels ends only part of the writer's input; the send queue has to end as
  // well.
  for (auto& v : video) v->close();
  s.audio->close();
  {
    // Moving both into this block destroys them at its closing brace. The queue ends only when its
    // last handle is gone, and the file server's sink holds one beside the record's own. Without
    // this the wait for the writer below would not finish.
    auto gone = std::move(s.queue);
    auto files_ended = std::move(s.files_end);  // its sink's queue handle
  }
  auto written = wait(writer_done);
  EXPECT_TRUE(written) << written.error().chain();
}

// The controller's side of the clipboard-file exchange over the relay: its
// lanes up and its confirmation sent, the host's control and bulk lanes
// read for file messages, its own offers served on file lanes it opens
// (keyed with the host's fetching secret), and the host's file lanes taken
// (keyed with the host's serving secret).
struct ControllerFiles {
  // Mirrors the host's exchange with the file secrets exchanged. `lanes` is initialised first
  // because both merges take their channels out of it; its file lanes stay there until `start`.
  // The streamer's callback offers no direct connection, so the controller's serves go over the
  // relay connection.
  ControllerFiles(asio::any_io_executor ex, Clock& clock, const Client& controller, std::uint64_t id)
      : lanes(ex, controller.registry, id),
        host_bulk(ex, clock, LaneKind::bulk(), secure::OpenKey(kDownBulk, secure::ReplayMode::Strict),
                  std::move(lanes.bulk)),
        host_control(ex, clock, LaneKind::control(), secure::OpenKey(kDownControl, secure::ReplayMode::Strict),
                     std::move(lanes.control)),
        tables(std::make_shared<FilesEngine>(ex, kDownFiles)),
        outgoing(std::make_shared<Channel<proto::FileMsg>>(ex, 64)),
        own(std::make_shared<files::FilesServer>(ex, clock, std::make_unique<testing::QueuedFileSink>(outgoing),
                                                 std::make_shared<Watch<std::optional<std::uint32_t>>>(std::nullopt),
                                                 ex)),
        streamer(std::make_shared<files::FetchStreamer>(
            ex, clock, id, [relay = controller.relay.conn] { return files::FileLaneConns{nullptr, relay}; },
            kUpFiles, ex)),
        tasks(ex, "controller") {
    // Joins the two only after both exist, as the host's wiring does.
    files::attach_fetch_streamer(*own, streamer);
  }
  // Sends the confirmation and starts the tasks; false when a lane can't be
  // opened or written.
  asio::awaitable<bool> start(Clock& clock, LaneConn& conn, std::uint64_t id) {
    // The controller's own lanes can't be opened in the constructor, because opening them has to
    // be awaited.
    auto control = co_await open_session_lane(conn, clock, id, LaneKind::control());
    auto bulk = co_await open_session_lane(conn, clock, id, LaneKind::bulk());
    if (!control || !bulk) co_return false;
    up_control = std::move(*control);
    up_bulk = std::move(*bulk);
    // Sent before any task is spawned, so nothing can get ahead of it: the host takes the first
    // control frame as the confirmation.
    Bytes confirmation{1, 0, 0, 0, 0xA0};
    if (!secure::seal_frame(up_control_seal, confirmation)) co_return false;
    // Named: GCC 12 destroys a temporary in a co_await expression twice.
    auto writing = up_control->write_chunk(std::move(confirmation));
    if (!co_await std::move(writing)) co_return false;
    // From here on this task does the writing on both lanes and uses their sealing keys. It holds
    // references to members, so the object must stay in place until the tasks have been joined.
    tasks.spawn("up", testing::send_file_messages(outgoing, *up_control, up_control_seal, *up_bulk, up_bulk_seal));
    // Both readers are given the same `offered`, so the offer is noted whichever of the two lanes
    // brings it.
    tasks.spawn("down bulk", testing::take_file_messages(host_bulk, tables, own, offered));
    tasks.spawn("down control", testing::take_file_messages(host_control, tables, own, offered));
    tasks.spawn("file lanes", files::accept_file_lanes(tables, std::move(lanes.file), clock));
    co_return true;
  }
  // Ends the controller's exchange and its tasks, then its control lane.
  asio::awaitable<bool> stop() {
    // The exchange ends first, so that its serves and fetches are over before the tasks are
    // stopped. The join has to come before `finish`, because the "up" task writes to the control
    // lane until it has ended.
    own->end_session();
    tables->end_session();
    tasks.stop();
    co_await tasks.join();
    co_return up_control->finish().has_value();
  }

  LaneSet lanes;
  Merge host_bulk;
  Merge host_control;
  std::shared_ptr<FilesEngine> tables;
  std::shared_ptr<Channel<proto::FileMsg>> outgoing;
  std::shared_ptr<files::FilesServer> own;
  std::shared_ptr<files::FetchStreamer> streamer;
  SendStreamPtr up_control;
  SendStreamPtr up_bulk;
  secure::SealKey up_control_seal{kUpControl};
  secure::SealKey up_bulk_seal{kUpBulk};
  std::optional<proto::file_msg::Offer> offered;
  // Declared last and so destroyed first, while the lanes, tables and keys that its tasks refer to
  // still exist.
  TaskSet tasks;
};

TEST_P(SessionIoThroughTheRelay, TheControllerFetchesAFileTheHostOfferedOnItsFileLane) {
  // `mkdtemp` writes the chosen name over the six X characters, so this must be a writable array
  // and not a pointer to a literal.
  char folder_name[] = "/tmp/corvane-session-files-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_name), nullptr);
  struct Folder {
    std::filesystem::path path;
    // Removes the folder on every way out, also when an assertion returns early.
    ~Folder() { std::filesystem::remove_all(path); }
  } folder{folder_name};
  std::filesystem::create_directory(folder.path / "fetched");
  // Three frames on the lane: 262,144, 262,144 and 75,712 bytes.
  Bytes content(600'000);
  // Without i / 1000 the pattern would repeat every 256 bytes, and as 262,144 is a multiple of 256
  // the first two frames would be identical. With it, byte 262,144 is 262 modulo 256, that is 6,
  // where byte 0 is 0, so swapped or repeated frames show up.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 1000);
  {
    // The block closes the stream, which puts the whole content in the file before the host offers
    // it.
    std::ofstream out(folder.path / "report.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }

  SessionIo s = admit();
  auto ex = io.get_executor();
  auto writer_done = start(run_media_writer(std::move(s.writer)));
  auto streams_done = start(run_host_streams(std::move(s.streams)));

  ControllerFiles ctl(ex, clock, controller, id);
  ASSERT_TRUE(run(ctl.start(clock, *controller.relay.conn, id)));

  // The host offers the file; the controller fetches it whole.
  const auto clip = s.files->offer_clipboard_files(files::clip_items_from_paths({folder.path / "report.bin"}), false);
  ASSERT_TRUE(clip);
  // The offer travels as a file message over the host's lanes, so it shows up only while the
  // context runs.
  run_until([&] { return ctl.offered.has_value(); });
  ASSERT_EQ(ctl.offered->clip, *clip);
  ASSERT_EQ(ctl.offered->items.size(), 1u);
  const proto::FileEntry entry = ctl.offered->items.front();
  EXPECT_EQ(entry.size, content.size());
  // Size and time come from the offer as received, which is all a real controller would know about
  // the file. The fetch is given both the controller's tables and its file server.
  auto fetched = run(files::fetch_remote_file(files::SessionFiles{ctl.tables, ctl.own, &clock}, *clip,
                                              files::FilePath{"report.bin"}, entry.size, entry.mtime,
                                              folder.path / "fetched", {}, ex));
  ASSERT_TRUE(fetched) << files::file_error_text(fetched.error());
  // Compares what was written to disk, not just the reported success.
  std::ifstream in(*fetched, std::ios::binary);
  const Bytes on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(on_disk, content);
  // The host's serve may end a little after the controller has its last byte, so this waits
  // instead of checking once.
  run_until([&] { return s.files->serve_count() == 0; });

  // The exchange ends with the session.
  { auto ended = std::move(s.files_end); }
  EXPECT_TRUE(s.files->closed());

  // The order matters from here. Finishing the controller's control lane ends the streams task;
  // closing the media channels and releasing the queue then end the writer. The sink's queue
  // handle already went with `files_end`.
  ASSERT_TRUE(run(ctl.stop()));
  EXPECT_EQ(wait(streams_done), std::nullopt);
  for (auto& v : s.video) v->close();
  s.audio->close();
  { auto gone = std::move(s.queue); }
  auto written = wait(writer_done);
  EXPECT_TRUE(written) << written.error().chain();
}

TEST_P(SessionIoThroughTheRelay, TheHostReadsTheControllersOfferFromAThreadOfItsOwn) {
  Bytes content(600'000);
  // As in the test above, the divided term keeps the pattern from repeating every 256 bytes, so
  // misplaced pieces would be noticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13 + i / 777);
  // A copy for the offer, while `content` stays here to be compared at the end.
  auto shared_content = std::make_shared<const std::vector<std::uint8_t>>(content);

  SessionIo s = admit();
  auto ex = io.get_executor();
  auto writer_done = start(run_media_writer(std::move(s.writer)));
  auto streams_done = start(run_host_streams(std::move(s.streams)));

  ControllerFiles ctl(ex, clock, controller, id);
  ASSERT_TRUE(run(ctl.start(clock, *controller.relay.conn, id)));

  // The controller offers a clipboard picture; the host's session hears of
  // it as an image offer.
  const auto clip = ctl.own->offer_clipboard_image(shared_content);
  ASSERT_TRUE(clip);
  std::optional<SessionEvent> event;
  // The condition also does the receiving: each round stores the result in `event`, and the loop
  // stops as soon as it holds one.
  run_until([&] { return (event = s.bulk_events->try_receive()).has_value(); });
  // Points into `event`, which therefore has to stay alive until the last use of `remote`.
  auto* remote = std::get_if<session_event::RemoteFiles>(&*event);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->clip, *clip);
  EXPECT_TRUE(remote->image);
  ASSERT_EQ(remote->items->size(), 1u);
  EXPECT_TRUE(files::is_current_peer_offer(*remote->engine.tables, *clip));

  // The clipboard code's thread reads it whole while the runtime runs here.
  auto offer = files::remote_clip_files(*remote);
  const proto::FileEntry entry = offer->items().front();
  std::optional<std::expected<Bytes, proto::FileError>> read;  // written by the reader before `finished`
  // Orders the access to `read`, which is not atomic itself: the reader fills it before setting
  // this flag, and the test looks at it only after seeing the flag set.
  std::atomic<bool> finished{false};
  std::thread reader([&] {
    // Sets the flag on every way out of the thread, including the early return on a read error.
    // Being declared first it is destroyed last, after the file and the buffers, so a set flag
    // means they are gone.
    struct Finished {
      std::atomic<bool>& flag;
      ~Finished() { flag = true; }
    } mark{finished};
    auto file = offer->open(entry.path, entry.size, entry.mtime);
    Bytes all;
    Bytes buffer(100'000);
    for (;;) {
      // Blocks this thread until the data has arrived, and the data is moved by the context that
      // the test's thread runs. Reading on that thread would wait for itself.
      auto got = file->read(buffer);
      if (!got) {
        read = std::unexpected(got.error());
        return;
      }
      // A read of 0 bytes marks the end. With a buffer of 100,000 bytes the 600,000 bytes take at
      // least six reads, and each may return less than it was asked for.
      if (*got == 0) break;
      all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    offer->ready();
    read = std::move(all);
  });
  // On every path the reader ends before it is joined: a test that fails
  // early ends the host's fetches and runs the runtime until the read returns.
  corvane::testing::FinishThenJoin joiner{reader, [&] {
    // Ends the fetches so that a read still waiting returns with an error. The loop goes on
    // running the context, because that return may need work done there.
    s.fetches->end_session();
    while (!finished) {
      // A context that has run out of work stays stopped, and `run_one_for` would return at once
      // without this call.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
  }};
  run_until([&] { return finished && !ctl.own->pending_ready().get()->has_value(); });
  // The outer optional is filled by now, because the flag was seen; this checks the result inside
  // it.
  ASSERT_TRUE(read->has_value()) << files::file_error_text(read->error());
  EXPECT_EQ(**read, content);
  run_until([&] { return ctl.own->serve_count() == 0; });

  { auto ended = std::move(s.files_end); }
  // The same question was answered with yes before the exchange ended.
  EXPECT_FALSE(files::is_current_peer_offer(*remote->engine.tables, *clip));
  ASSERT_TRUE(run(ctl.stop()));
  EXPECT_EQ(wait(streams_done), std::nullopt);
  for (auto& v : s.video) v->close();
  s.audio->close();
  { auto gone = std::move(s.queue); }
  // The event carries handles to the session's file engine. It was needed up to the check above
  // and is released before the wait for the writer.
  event.reset();
  auto written = wait(writer_done);
  EXPECT_TRUE(written) << written.error().chain();
}

// Each test above runs once over the WebSocket link and once over QUIC.
INSTANTIATE_TEST_SUITE_P(Transports, SessionIoThroughTheRelay, ::testing::Values(Transport::Wss, Transport::Quic),
                         ws::testing::transport_name);

}  // namespace
}  // namespace corvane::link::host
