// An admitted session's I/O wired from the admission's lanes and keys: the
// controller's first control frame is its confirmation, the next one becomes
// an event, the session's messages, pongs and video leave on their lanes.
#include "link/host/session_io.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "link/fake_lane_conn.h"
#include "proto/media.h"

namespace corvane::link::host {
namespace {

namespace asio = boost::asio;
using testing::make_fake_conn_pair;
using testing::make_fake_pipe;

// Byte i is seed * 13 + i cut to 8 bits, so seed 1 gives 13, 14, 15 and so on. Calling it again
// with the same seed rebuilds the same key, which is how the test plays the controller's side.
secure::AeadKey io_key(std::uint8_t seed) {
  secure::AeadKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 13 + i);
  return k;
}
// The host opens with the key of `seed` and seals with that of `seed + 100`, so the two directions
// never share a key. `next` sets both the first seal counter and the replay state.
secure::ChannelKeys channel(std::uint8_t seed, secure::ReplayMode mode, std::uint64_t next = 0) {
  secure::ChannelKeys keys{secure::OpenKey(io_key(seed), mode), secure::SealKey(io_key(seed + 100), next)};
  keys.open.set_replay(secure::ReplayState{mode, next, next, 0});
  return keys;
}

TEST(SessionIoWiring, AnAdmittedSessionTalksThroughItsTasks) {
  asio::io_context io;
  auto ex = io.get_executor();
  ManualClock clock;
  // `poll` runs only handlers that are ready and never waits, so passes repeat until one runs
  // nothing. `restart` comes first because an io_context that ran out of work stays stopped and
  // would run no later handlers.
  auto settle = [&] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  constexpr std::uint64_t kId = 99;
  auto [relay, controller] = make_fake_conn_pair(ex);
  auto [registry, acceptor] = spawn_lane_acceptor(ex, relay, clock);
  auto control_out = make_fake_pipe(ex);
  auto control_in = make_fake_pipe(ex);
  auto bulk_out = make_fake_pipe(ex);

  using secure::ReplayMode;
  AdmittedSession session{
      .session_id = kId,
      .safety = "000-000",
      .intro = {},
      // The host sealed its verdict with control counter 0; the controller's
      // confirmation is still to come.
      .keys = secure::SessionKeys(secure::ChannelKeys{secure::OpenKey(io_key(1), ReplayMode::Strict),
                                                      secure::SealKey(io_key(101), 1)},
                                  channel(2, ReplayMode::Strict),
                                  {channel(3, ReplayMode::Window), channel(4, ReplayMode::Window),
                                   channel(5, ReplayMode::Window), channel(6, ReplayMode::Window)},
                                  channel(7, ReplayMode::Window), channel(8, ReplayMode::Window)),
      .lanes = std::make_unique<LaneSet>(ex, registry, kId),
      .control_out = std::move(control_out.send),
      .control_in = std::move(control_in.recv),
      .bulk_out = std::move(bulk_out.send)};
  auto prepared = prepare_session_io(session, relay, ex, clock);
  ASSERT_TRUE(prepared) << prepared.error().chain();
  // `s` refers into `prepared`. Its writer and streams are moved into the tasks below, while its
  // channels and queue stay here for the test to use.
  SessionIo& s = *prepared;
  std::optional<Result<void>> written;
  std::optional<std::optional<Error>> streamed;
  asio::co_spawn(ex, run_media_writer(std::move(s.writer)), [&](std::exception_ptr, Result<void> r) { written = r; });
  asio::co_spawn(ex, run_host_streams(std::move(s.streams)),
                 [&](std::exception_ptr, std::optional<Error> r) { streamed = r; });
  settle();
  // Both tasks are running but the controller has sent nothing, so no confirmation may show up
  // yet.
  EXPECT_FALSE(s.confirmation->try_receive());

  // The confirmation (an empty map) is the controller's control counter 0,
  // its first session message counter 1.
  secure::SealKey controller_control(io_key(1), 0);
  auto send_control = [&](Bytes frame) {
    ASSERT_TRUE(secure::seal_frame(controller_control, frame));
    // The stream and the bytes are parameters, not captures: the lambda object dies at the end of
    // this statement, while the coroutine frame keeps its own parameters until the write is done.
    asio::co_spawn(
        ex,
        [](LaneSendStream& out, Bytes f) -> asio::awaitable<void> {
          EXPECT_TRUE(co_await out.write_chunk(std::move(f)));
        }(*control_in.send, std::move(frame)),
        asio::detached);
    settle();
  };
  // The first four bytes are the body length, 1, in little-endian order; the fifth is the body.
  send_control(Bytes{1, 0, 0, 0, 0xA0});
  EXPECT_EQ(s.confirmation->try_receive(), std::optional<bool>(true));
  send_control(proto::encode_controller_msg_frame(proto::controller_msg::Privacy{true}));
  auto event = s.control_events->try_receive();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<session_event::Privacy>(*event), session_event::Privacy{true});

  // A ping is answered on the relay; a message and a video frame go out.
  ControlDatagramSealer controller_datagrams(secure::SealKey(io_key(8)), kId);
  // Seed 8 matches the opening half of the last channel given to `SessionKeys` above, so the host
  // can open this datagram.
  ASSERT_TRUE(controller->send_datagram(*seal_controller_datagram(controller_datagrams, proto::controller_datagram::Ping{5})));
  ASSERT_TRUE(queue_host_msg(s.queue, proto::host_msg::Chat{"host", "hello"}));
  proto::MediaHeader h;
  h.seq = 3;
  // Four zero bytes come first, so the header starts at offset 4; filler bytes of 1 then bring the
  // packet to 200 bytes in total.
  MediaPacket packet(4, 0);
  auto header = h.to_bytes();
  packet.insert(packet.end(), header.begin(), header.end());
  packet.resize(200, 1);
  EXPECT_EQ(s.video[2]->try_send(packet), Channel<MediaPacket>::TrySend::sent);
  settle();
  EXPECT_EQ(relay->sent_datagrams().size(), 1u);
  EXPECT_FALSE(control_out.probe.written().empty());
  ASSERT_EQ(relay->opened().size(), 1u);
  // The packet went into video channel 2, so its sequence number 3 must be recorded under the same
  // index.
  EXPECT_EQ(s.shared->sent_frames[2]->sequences(), (std::vector<std::uint32_t>{3}));

  // The last `settle` lets the tasks react to the close while the locals their completion handlers
  // write to still exist.
  controller->close(RelayClose{0, "done"});
  acceptor.reset();
  settle();
}

}  // namespace
}  // namespace corvane::link::host
