/*
 * Checks the path record, the direct lane writer, control datagram sealing and the audio wait
 * against fake connections, with no real network or time. Each test gets a fresh MediaPaths whose
 * relay is a fake connection; a direct one exists beside it but counts only after set_direct.
 * Coroutines are spawned on the fixture's io_context and advance only while settle() runs, and
 * deadlines pass only when the manual clock is advanced. A test therefore spawns, settles, and
 * then looks at what the fakes recorded.
 */
#include "link/paths.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "link/fake_lane_conn.h"

namespace corvane::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeConn;
using testing::make_fake_conn_pair;

// Byte i is 11 * i + 2 modulo 256, so the key begins 2, 13, 24. Sealer and opener are built from
// this same key.
const secure::AeadKey kPathsKey = [] {
  secure::AeadKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(11 * i + 2);
  return k;
}();

// Two equal bytes per frame: the value tells which frame it was, and the total length tells how
// many were written.
SharedFrame frame_of(std::uint8_t b) { return std::make_shared<const Bytes>(Bytes{b, b}); }

// io is declared first and so destroyed last, after the connections and paths that were built on
// its executor.
struct PathsTest : ::testing::Test {
  asio::io_context io;
  ManualClock clock;
  std::shared_ptr<FakeConn> relay, relay_peer, direct, direct_peer;
  std::unique_ptr<MediaPaths> paths;
  PathsTest() {
    std::tie(relay, relay_peer) = make_fake_conn_pair(io.get_executor());
    std::tie(direct, direct_peer) = make_fake_conn_pair(io.get_executor());
    paths = std::make_unique<MediaPaths>(relay);
  }
  void settle() {
    for (int i = 0; i < 10; ++i) {
      // A poll that runs out of work leaves the context stopped, and without restart() the next
      // poll would run nothing.
      io.restart();
      io.poll();
    }
  }
};

TEST_F(PathsTest, MediaMovesOnlyWhenToldAndOnlyToAnExistingDirectConnection) {
  EXPECT_FALSE(paths->set_direct_active(true));
  // Asking for the direct path with none installed leaves null as null, which is no change, so the
  // version stays 0.
  EXPECT_EQ(paths->media().version(), 0u);
  EXPECT_EQ(paths->media_connection(), relay);

  paths->set_direct(direct, {});
  EXPECT_EQ(*paths->media().get(), nullptr);
  EXPECT_EQ(paths->current_direct_connection(), direct);
  EXPECT_TRUE(paths->set_direct_active(true));
  EXPECT_TRUE(paths->set_direct_active(true));
  EXPECT_EQ(paths->media().version(), 1u);  // watchers heard once
  EXPECT_EQ(paths->media_connection(), direct);

  // Removing the connection while it carries media moves media to the relay first, and that is the
  // second change: version 1 becomes 2.
  paths->set_direct(nullptr, {});
  EXPECT_EQ(*paths->media().get(), nullptr);
  EXPECT_EQ(paths->media().version(), 2u);
  EXPECT_EQ(paths->media_connection(), relay);
  EXPECT_FALSE(paths->set_direct_active(true));
}

// Frames steer media both ways until line one of the host's choice arrives; after that a relay
// frame no longer pulls media off the direct path.
TEST_F(PathsTest, ControllerFollowsFramesUntilTheHostChooses) {
  paths->set_direct(direct, {});
  paths->follow_video_frame(true);
  EXPECT_EQ(paths->media_connection(), direct);
  paths->follow_video_frame(false);
  EXPECT_EQ(paths->media_connection(), relay);
  paths->on_host_media_path(true);
  EXPECT_EQ(paths->media_connection(), direct);
  paths->follow_video_frame(false);  // the host's choice holds
  EXPECT_EQ(paths->media_connection(), direct);
  paths->on_host_media_path(false);
  EXPECT_EQ(paths->media_connection(), relay);
}

TEST_F(PathsTest, FallbackOnlyForTheCurrentDirectConnection) {
  paths->set_direct(direct, {});
  paths->set_direct_active(true);
  auto [other, other_peer] = make_fake_conn_pair(io.get_executor());
  // A late failure on a connection that isn't the installed one must not move media or raise the
  // counter.
  EXPECT_FALSE(paths->fall_back_from_direct(other));
  EXPECT_EQ(paths->media_connection(), direct);
  EXPECT_EQ(*paths->direct_fallbacks().get(), 0u);
  EXPECT_TRUE(paths->fall_back_from_direct(direct));
  EXPECT_EQ(paths->media_connection(), relay);
  EXPECT_EQ(*paths->direct_fallbacks().get(), 1u);
  // Media already on the relay: the counter still grows, media watchers hear nothing.
  const auto seen = paths->media().version();
  // The first fallback left direct_ installed, so the same connection still matches and the
  // counter goes from 1 to 2.
  EXPECT_TRUE(paths->fall_back_from_direct(direct));
  EXPECT_EQ(*paths->direct_fallbacks().get(), 2u);
  EXPECT_EQ(paths->media().version(), seen);
}

TEST_F(PathsTest, CopiesBeyondSixtyFourAreDropped) {
  auto [tx, rx] = make_direct_lane_queue(io.get_executor());
  paths->copy_to_direct(frame_of(0));  // no direct connection yet: nothing happens
  paths->set_direct(direct, std::move(tx));
  // Frames 0 to 64 are offered and nobody reads, so 0 to 63 fill the queue and frame 64 is
  // dropped: the newest is lost, not the oldest.
  for (int i = 0; i < 65; ++i) paths->copy_to_direct(frame_of(static_cast<std::uint8_t>(i)));
  EXPECT_EQ(rx.size(), 64u);
  EXPECT_EQ(**rx.try_receive(), *frame_of(0));
  // A full queue is not a closed one, so it stays installed.
  EXPECT_TRUE(paths->has_copy_queue());
}

// Takes the frame by value so that it lives in this coroutine while the write below holds it by
// reference. out stays empty until the write has completed.
asio::awaitable<void> write_control(MediaPaths* p, LaneSendStream* s, Clock* c, SharedFrame f,
                                    std::optional<Result<void>>* out) {
  *out = co_await write_control_lane_frame(*p, *s, *c, f);
}

TEST_F(PathsTest, WithTheCopyQueueFullTheRelayWriteStillHappens) {
  auto [tx, rx] = make_direct_lane_queue(io.get_executor());
  paths->set_direct(direct, std::move(tx));
  auto relay_lane = testing::make_fake_pipe(io.get_executor());
  for (int i = 0; i < 65; ++i) {
    std::optional<Result<void>> out;
    asio::co_spawn(io, write_control(paths.get(), relay_lane.send.get(), &clock,
                                     frame_of(static_cast<std::uint8_t>(i)), &out),
                   asio::detached);
    settle();
    // The outer optional shows that the write completed, the inner result that it succeeded.
    ASSERT_TRUE(out && *out);
  }
  // The 65th frame found no place in the queue yet reached the relay: 64 copies are waiting, while
  // 65 * 2 = 130 bytes were written.
  EXPECT_EQ(rx.size(), 64u);
  EXPECT_EQ(relay_lane.probe.written().size(), 65u * 2);
}

TEST_F(PathsTest, WriterWritesCopiesAndFinishesWhenTheQueueIsReplaced) {
  auto [tx, rx] = make_direct_lane_queue(io.get_executor());
  auto pipe = testing::make_fake_pipe(io.get_executor());
  paths->set_direct(direct, std::move(tx));
  asio::co_spawn(io, run_direct_lane_writer(std::move(pipe.send), std::move(rx)), asio::detached);
  paths->copy_to_direct(frame_of(1));
  paths->copy_to_direct(frame_of(2));
  settle();
  EXPECT_EQ(pipe.probe.written(), (Bytes{1, 1, 2, 2}));
  EXPECT_FALSE(pipe.probe.finished());
  // The same connection is installed again, but with an empty sender. Dropping the old sender ends
  // the queue, the writer's receive gives nothing, and it finishes the stream.
  paths->set_direct(direct, {});
  settle();
  EXPECT_TRUE(pipe.probe.finished());
}

TEST_F(PathsTest, DeadWriterIsNoticedOnTheNextCopy) {
  auto [tx, rx] = make_direct_lane_queue(io.get_executor());
  auto pipe = testing::make_fake_pipe(io.get_executor());
  paths->set_direct(direct, std::move(tx));
  asio::co_spawn(io, run_direct_lane_writer(std::move(pipe.send), std::move(rx)), asio::detached);
  // Makes the writer's next write fail, so it returns without finishing the stream and its end of
  // the queue goes with it.
  pipe.recv->stop(0);
  paths->copy_to_direct(frame_of(1));  // the write fails, the writer ends
  settle();
  // The writer has ended, but only a send attempt reveals that, so the queue still counts as
  // present.
  EXPECT_TRUE(paths->has_copy_queue());
  // This send finds the queue closed; the frame is lost and the sender removed.
  paths->copy_to_direct(frame_of(2));
  EXPECT_FALSE(paths->has_copy_queue());
  auto [tx2, rx2] = make_direct_lane_queue(io.get_executor());
  paths->set_direct(direct, std::move(tx2));
  // A new queue makes copies work again after a dead writer. rx2 is kept but not read, so the
  // frame stays countable.
  paths->copy_to_direct(frame_of(3));
  EXPECT_EQ(rx2.size(), 1u);
}

TEST_F(PathsTest, ControlDatagramsTravelBothPathsAndOpenOnce) {
  ControlDatagramSealer sealer(secure::SealKey(kPathsKey), 77);
  send_host_datagram(*paths, sealer, 5);  // relay only
  paths->set_direct(direct, {});
  send_host_datagram(*paths, sealer, 6);
  ASSERT_EQ(relay->sent_datagrams().size(), 2u);
  ASSERT_EQ(direct->sent_datagrams().size(), 1u);
  // Equal bytes show that the datagram was sealed once and then sent twice, not sealed once per
  // path.
  EXPECT_EQ(direct->sent_datagrams()[0], relay->sent_datagrams()[1]);

  Bytes first = relay->sent_datagrams()[0];
  auto header = secure::read_datagram_header(first);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->session_id, 77u);
  EXPECT_EQ(header->kind, 1);
  secure::OpenKey open(kPathsKey, secure::ReplayMode::Window);
  auto body = secure::open_datagram_body(open, first);
  ASSERT_TRUE(body);
  EXPECT_EQ(Bytes(body->begin(), body->end()), (Bytes{0x82, 0x00, 0x81, 0x05}));  // Pong {5}
  Bytes via_direct = direct->sent_datagrams()[0];
  Bytes via_relay = relay->sent_datagrams()[1];
  EXPECT_TRUE(secure::open_datagram_body(open, via_direct));
  // The same opener has already accepted the direct copy, so its replay window refuses the relay's
  // duplicate. This is how a receiver acts once on a datagram sent over both paths.
  EXPECT_EQ(secure::open_datagram_body(open, via_relay).error(), secure::FrameOpenError::Reordered);

  send_controller_datagram(*paths, sealer,
                           proto::ControllerDatagram(proto::controller_datagram::Lost{9, 1}));
  EXPECT_EQ(relay->sent_datagrams().size(), 3u);
}

TEST_F(PathsTest, SealingAndRelayFailuresAreOnlyLogged) {
  log::Capture capture;
  ControlDatagramSealer sealer(secure::SealKey(kPathsKey), 1);
  // The limit is met from both sides: 968 appended bytes fail to seal, 967 still pass.
  EXPECT_FALSE(sealer.seal([](Bytes& out) { out.resize(out.size() + 968, 0); }));
  EXPECT_TRUE(sealer.seal([](Bytes& out) { out.resize(out.size() + 967, 0); }));
  EXPECT_TRUE(capture.contains("corvane_link::paths", log::Level::debug,
                               "can't seal a control datagram: datagram payload too large"));
  // With the relay closed and no direct connection the send has nowhere to go; the caller gets no
  // error, just the log line.
  relay->close(RelayClose{0, "bye"});
  send_host_datagram(*paths, sealer, 1);
  EXPECT_TRUE(capture.contains("corvane_link::paths", log::Level::debug,
                               "dropped a control datagram: connection lost"));
}

// Sets done after the datagram was sent or dropped, so a false value means the send is still
// waiting for room.
asio::awaitable<void> audio(MediaPaths* p, Clock* c, Bytes d, bool* done) {
  co_await send_audio_datagram(*p, *c, std::move(d));
  *done = true;
}

TEST_F(PathsTest, AudioWaitsFortyMillisecondsForRoomOnTheMediaConnection) {
  log::Capture capture;
  paths->set_direct(direct, {});
  paths->set_direct_active(true);
  bool done = false;
  asio::co_spawn(io, audio(paths.get(), &clock, Bytes(100, 1), &done), asio::detached);
  settle();
  ASSERT_TRUE(done);
  EXPECT_EQ(direct->sent_datagrams().size(), 1u);
  EXPECT_EQ(relay->sent_datagrams().size(), 0u);

  // One byte short of the 100-byte datagram, so the send has to wait.
  direct->set_datagram_room(99);
  done = false;
  asio::co_spawn(io, audio(paths.get(), &clock, Bytes(100, 2), &done), asio::detached);
  settle();
  EXPECT_FALSE(done);
  clock.advance(20ms);
  // Room is freed 20 ms into the wait, inside the 40 ms limit; the sender wakes, finds 100 >= 100
  // and sends.
  direct->set_datagram_room(100);
  settle();
  ASSERT_TRUE(done);
  EXPECT_EQ(direct->sent_datagrams().size(), 2u);

  direct->set_datagram_room(10);
  done = false;
  asio::co_spawn(io, audio(paths.get(), &clock, Bytes(100, 3), &done), asio::detached);
  settle();
  // The limit runs from the start of this send, so at 39 ms it still waits. One more millisecond
  // reaches the deadline, room is still 10, and the datagram is dropped, leaving the count at 2.
  clock.advance(39ms);
  settle();
  EXPECT_FALSE(done);
  clock.advance(1ms);
  settle();
  ASSERT_TRUE(done);
  EXPECT_EQ(direct->sent_datagrams().size(), 2u);
  EXPECT_TRUE(capture.contains("corvane_link::paths", log::Level::debug,
                               "the datagram send buffer stayed full, dropped a datagram"));
}

}  // namespace
}  // namespace corvane::link
