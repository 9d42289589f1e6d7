// The media writer over in-memory connections: what reaches the relay lanes
// and streams, how a stalled lane ends it, the direct path's fall-back, and
// the sent-frame history the controller's feedback trims.
#include "link/host/media_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "link/fake_lane_conn.h"
#include "link/host/streams.h"
#include "proto/host_lanes.h"
#include "proto/media.h"

namespace corvane::link::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakePipe;
using testing::make_fake_conn_pair;
using testing::make_fake_pipe;

constexpr std::uint64_t kSession = 0x1234'5678'9abc;

// Seeds that differ give keys that differ in every byte, so a frame sealed with the wrong key
// fails to open in these tests.
secure::AeadKey writer_key(std::uint8_t seed) {
  secure::AeadKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}
const secure::AeadKey kWriterControlKey = writer_key(1), kWriterBulkKey = writer_key(2), kWriterAudioKey = writer_key(3);
// Streams 0 to 3 get seeds 10 to 13, apart from the seeds 1 to 3 used above.
secure::AeadKey video_key(unsigned n) { return writer_key(static_cast<std::uint8_t>(10 + n)); }

// A queued video packet: room for the length, the media header, a payload.
MediaPacket writer_video_packet(std::uint32_t seq, std::size_t payload = 100, std::uint8_t stream = 0) {
  proto::MediaHeader h;
  h.kind = proto::MediaKind::Video;
  h.seq = seq;
  h.stream = stream;
  MediaPacket p(4, 0);
  auto header = h.to_bytes();
  p.insert(p.end(), header.begin(), header.end());
  // The payload counts up from the low byte of seq, so neighbouring frames differ in their payload
  // as well as in their header: seq 5 gives 5, 6, 7 and so on.
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(seq + i));
  return p;
}

// Here payload_len counts everything after the 4-byte prefix, header included: audio_packet(963)
// is 967 bytes long. A length shorter than the header would cut it off.
MediaPacket audio_packet(std::size_t payload_len) {
  proto::MediaHeader h;
  h.kind = proto::MediaKind::Audio;
  MediaPacket p(4, 0);
  auto header = h.to_bytes();
  p.insert(p.end(), header.begin(), header.end());
  p.resize(4 + payload_len, 0x55);
  return p;
}

proto::HostMsg chat(std::string text) { return proto::host_msg::Chat{"host", std::move(text)}; }

// A media writer's inputs and what it writes to.
struct WriterRig {
  // Sets up only the relay, so media goes there unless a test adds a direct connection to paths.
  WriterRig() {
    std::tie(relay, relay_peer) = make_fake_conn_pair(ex);
    paths = std::make_shared<MediaPaths>(relay);
    auto [q, d] = SessionSendQueue::create(ex);
    queue.emplace(std::move(q));
    drain.emplace(std::move(d));
    for (auto& v : video) v = std::make_shared<MediaPacketChannel>(ex, kVideoPacketDepth);
    for (auto& h : histories) h = std::make_shared<SentFrameHistory>();
    audio = std::make_shared<MediaPacketChannel>(ex, kAudioPacketDepth);
  }

  // Call it once per rig: it moves the send halves of both pipes out. The channels, histories and
  // paths are shared, so the test can still feed and inspect them while the writer runs.
  MediaWriterInputs inputs() {
    MediaWriterInputs in{.session_id = kSession,
                         .lanes = SendQueueLanes(*drain),
                         .control_key = secure::SealKey(kWriterControlKey),
                         .bulk_key = secure::SealKey(kWriterBulkKey),
                         .control_lane = std::move(control.send),
                         .bulk_lane = std::move(bulk.send),
                         .video = {VideoWriterInput{video[0], secure::SealKey(video_key(0)), histories[0]},
                                   VideoWriterInput{video[1], secure::SealKey(video_key(1)), histories[1]},
                                   VideoWriterInput{video[2], secure::SealKey(video_key(2)), histories[2]},
                                   VideoWriterInput{video[3], secure::SealKey(video_key(3)), histories[3]}},
                         .audio = audio,
                         .audio_key = secure::SealKey(kWriterAudioKey),
                         .paths = paths,
                         .clock = &clock};
    return in;
  }
  void start() {
    // An exception from the writer is thrown again out of the poll in settle, which fails the
    // test. Until the writer ends, outcome stays empty, and tests use that to see that it is still
    // running.
    asio::co_spawn(ex, run_media_writer(inputs()), [this](std::exception_ptr e, Result<void> r) {
      if (e) std::rethrow_exception(e);
      outcome = std::move(r);
    });
    settle();
  }
  void settle() {
    // A context that ran out of work is stopped, and poll would do nothing without the restart.
    // The loop runs until no handler is ready. No deadline passes here, since the manual clock
    // moves only when a test advances it.
    io.restart();
    while (io.poll() > 0) {
    }
  }
  // Puts a packet on a channel, waiting for room like a pipeline does.
  void feed(MediaPacketChannel& channel, MediaPacket packet) {
    // The send isn't waited for: on a full channel it stays pending, and its result is ignored, so
    // feeding a closed channel goes unnoticed.
    asio::co_spawn(ex, channel.send(std::move(packet)), [](std::exception_ptr, bool) {});
    settle();
  }
  // Ends every source: the closed channels end the video and audio writers, and destroying the
  // queue ends both lanes. With all parts done, the writer can report success.
  void end_sources() {
    for (auto& v : video) v->close();
    audio->close();
    queue.reset();
    settle();
  }
  // The sealed frame of a one-frame stream opened with `key`.
  static Bytes open_frame(const Bytes& stream_bytes, const secure::AeadKey& key) {
    // The layout is the lane header, a 4-byte length, then the sealed unit to the end of the
    // stream.
    EXPECT_GT(stream_bytes.size(), kLaneHeaderSize + 4);
    Bytes unit(stream_bytes.begin() + kLaneHeaderSize + 4, stream_bytes.end());
    // Each call makes a new OpenKey, so the third frame of a stream has to open without the first
    // two having been seen.
    secure::OpenKey open(key, secure::ReplayMode::Window);
    auto plain = open.open_in_place(unit);
    // An empty result never equals a real packet, so the caller's comparison reports the failure.
    if (!plain) return {};
    return Bytes(plain->begin(), plain->end());
  }

  asio::io_context io;
  // The executor must be declared after io and before the pipes, whose initialisers use it.
  asio::any_io_executor ex = io.get_executor();
  ManualClock clock;
  std::shared_ptr<testing::FakeConn> relay, relay_peer;
  std::shared_ptr<MediaPaths> paths;
  std::optional<SessionSendQueue> queue;
  std::optional<SendQueueDrain> drain;
  // The send half goes to the writer in inputs(); the probe stays here to stall writes and read
  // what was written.
  FakePipe control = make_fake_pipe(ex);
  FakePipe bulk = make_fake_pipe(ex);
  std::array<std::shared_ptr<MediaPacketChannel>, 4> video;
  std::array<std::shared_ptr<SentFrameHistory>, 4> histories;
  std::shared_ptr<MediaPacketChannel> audio;
  std::optional<Result<void>> outcome;
};

class MediaWriter : public ::testing::Test, public WriterRig {};

TEST_F(MediaWriter, EachVideoFrameTravelsAloneOnAStreamOfItsOwn) {
  start();
  for (std::uint32_t seq : {5u, 6u, 7u}) feed(*video[0], writer_video_packet(seq));
  feed(*video[2], writer_video_packet(40, 3000, 2));
  end_sources();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().chain();

  const auto streams = relay->opened();
  ASSERT_EQ(streams.size(), 4u);
  // Pairs of sequence and stream number in the order fed. feed settles after each packet, so the
  // streams open in this order too.
  const std::array<std::pair<std::uint32_t, unsigned>, 4> sent{{{5, 0}, {6, 0}, {7, 0}, {40, 2}}};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto [seq, n] = sent[i];
    const Bytes written = streams[i].written();
    // Video stream n has lane kind 2 + n in the header, so stream 2 is expected as 4.
    const auto header = encode_lane_header(kSession, static_cast<std::uint8_t>(2 + n));
    ASSERT_TRUE(std::equal(header.begin(), header.end(), written.begin())) << i;
    EXPECT_TRUE(streams[i].finished()) << i;
    EXPECT_EQ(streams[i].priority(), 1);
    // Builds the packet again, as the one that was fed has been moved away.
    const MediaPacket packet = n == 0 ? writer_video_packet(seq) : writer_video_packet(seq, 3000, 2);
    // The 4 bytes of room for the length are not part of the sealed content, so the comparison
    // starts at the header.
    EXPECT_EQ(open_frame(written, video_key(n)), Bytes(packet.begin() + 4, packet.end())) << i;
  }
  EXPECT_EQ(histories[0]->sequences(), (std::vector<std::uint32_t>{5, 6, 7}));
  EXPECT_EQ(histories[2]->sequences(), (std::vector<std::uint32_t>{40}));
  // No session frame was queued, yet both lane streams are finished: the end of a lane alone makes
  // write_session_frames finish its stream.
  EXPECT_TRUE(control.probe.finished());
  EXPECT_TRUE(bulk.probe.finished());
}

TEST_F(MediaWriter, SessionFramesAreSealedInOrderOnTheirLanes) {
  start();
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(queue_host_msg(*queue, chat(text)));
  ASSERT_TRUE(queue_host_msg(*queue, proto::host_msg::Clipboard{"on the bulk lane"}));
  end_sources();
  ASSERT_TRUE(outcome && *outcome);

  // Takes the bytes by value because opening decrypts them in place. One strict OpenKey reads the
  // whole stream, so the frames must open in the order they were sealed.
  auto frames = [](Bytes written, const secure::AeadKey& key) {
    secure::OpenKey open(key, secure::ReplayMode::Strict);
    std::vector<proto::HostMsg> out;
    std::size_t at = 0;
    while (at + 4 <= written.size()) {
      const std::uint32_t len = written[at] | written[at + 1] << 8 | written[at + 2] << 16 | written[at + 3] << 24;
      auto plain = open.open_in_place(std::span(written).subspan(at + 4, len));
      EXPECT_TRUE(plain);
      if (!plain) break;
      auto m = proto::decode_host_msg(*plain);
      EXPECT_TRUE(m);
      if (m) out.push_back(*m);
      // Steps over the length and the sealed unit; a frame of 50 sealed bytes moves the position
      // by 54.
      at += 4 + len;
    }
    return out;
  };
  EXPECT_EQ(frames(control.probe.written(), kWriterControlKey),
            (std::vector<proto::HostMsg>{chat("one"), chat("two"), chat("three")}));
  EXPECT_EQ(frames(bulk.probe.written(), kWriterBulkKey),
            (std::vector<proto::HostMsg>{proto::host_msg::Clipboard{"on the bulk lane"}}));
}

TEST_F(MediaWriter, ALaneThatTakesNoBytesFor10sEndsTheWriterAndClosesEverything) {
  for (unsigned lane : {0u, 1u}) {
    SCOPED_TRACE(lane);
    WriterRig f;
    (lane == 0 ? f.control : f.bulk).probe.stall_writes(true);
    f.start();
    const proto::HostMsg msg = lane == 0 ? chat("stuck") : proto::HostMsg(proto::host_msg::Clipboard{"stuck"});
    ASSERT_TRUE(queue_host_msg(*f.queue, msg));
    // Lets the write begin before the clock moves, so its 10 s count from zero.
    f.settle();
    // One millisecond short of the limit the writer must still be running; the next one brings it
    // to exactly 10 s.
    f.clock.advance(9999ms);
    f.settle();
    EXPECT_FALSE(f.outcome);
    f.clock.advance(1ms);
    f.settle();
    ASSERT_TRUE(f.outcome);
    ASSERT_FALSE(*f.outcome);
    EXPECT_EQ(f.outcome->error().message(), "session writer stalled");
    // Whichever lane stalled, both refuse new messages, and the video and audio channels are
    // closed with them.
    EXPECT_EQ(queue_host_msg(*f.queue, chat("later")).error(), SendQueueError::Closed);
    EXPECT_EQ(queue_host_msg(*f.queue, proto::host_msg::Clipboard{"later"}).error(), SendQueueError::Closed);
    EXPECT_TRUE(f.video[1]->closed());
    EXPECT_TRUE(f.audio->closed());
  }
}

// The coroutine body never starts, so none of its local closers exist. The lanes are closed by the
// SendQueueLanes held in the coroutine's argument.
TEST_F(MediaWriter, AWriterDroppedBeforeItRanStillClosesBothLanes) {
  { auto never_run = run_media_writer(inputs()); }
  EXPECT_EQ(queue_host_msg(*queue, chat("x")).error(), SendQueueError::Closed);
  EXPECT_EQ(queue_host_msg(*queue, proto::host_msg::Clipboard{"x"}).error(), SendQueueError::Closed);
}

TEST_F(MediaWriter, APacketThatIsNotVideoEndsTheWriter) {
  MediaPacket short_header = writer_video_packet(1, 0);
  short_header.resize(27);  // header length 24 is more than 27 - 4
  MediaPacket cursor = writer_video_packet(1);
  // Only the kind byte is changed; the lengths are still valid, so this packet fails on its kind
  // alone.
  cursor[4] = 2;
  // One byte short of the 8 needed to read the header length.
  MediaPacket tiny(7, 0);
  for (const MediaPacket& bad : {short_header, cursor, tiny}) {
    // The first bad packet ends a writer, so each one gets a rig of its own.
    WriterRig f;
    f.start();
    f.feed(*f.video[3], bad);
    ASSERT_TRUE(f.outcome);
    ASSERT_FALSE(*f.outcome);
    EXPECT_EQ(f.outcome->error().message(), "not a video packet");
    // The check comes before any lane is opened, so the relay sees nothing.
    EXPECT_TRUE(f.relay->opened().empty());
  }
}

TEST_F(MediaWriter, SoundGoesAsDatagramsAndAPacketTooLargeIsDropped) {
  log::Capture capture;
  start();
  feed(*audio, audio_packet(963));
  // One byte over the largest payload that fits. The log line gives 968 because it counts the
  // 4-byte prefix too.
  feed(*audio, audio_packet(964));
  feed(*audio, audio_packet(100));
  end_sources();
  ASSERT_TRUE(outcome && *outcome);
  const auto sent = relay->sent_datagrams();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 1000u);  // 9 + 4 + 963 + 24: the packet alone
  // At 137 bytes there is no room for a copy of the first packet either.
  EXPECT_EQ(sent[1].size(), 9u + 4 + 100 + 24);  // the oversized one is not repeated
  EXPECT_EQ(sent[0][8], 0);
  bool logged = false;
  for (const auto& l : capture.lines()) {
    logged |= l.text == "dropped an audio packet too large for a datagram len=968";
  }
  EXPECT_TRUE(logged);
}

TEST_F(MediaWriter, DirectPathFirstThenTheRelayWhenItDoesNotOpenWithinASecond) {
  log::Capture capture;
  auto [direct, direct_peer] = make_fake_conn_pair(ex);
  paths->set_direct(direct, {});
  ASSERT_TRUE(paths->set_direct_active(true));
  start();
  feed(*video[1], writer_video_packet(1));
  ASSERT_EQ(direct->opened().size(), 1u);
  EXPECT_TRUE(relay->opened().empty());

  // Streams already open are unaffected; the next open waits until its deadline.
  direct->set_open_blocked(true);
  feed(*video[1], writer_video_packet(2));
  // The direct path has 1 s in all, so at 999 ms the frame must not have reached the relay.
  clock.advance(999ms);
  settle();
  EXPECT_TRUE(relay->opened().empty());
  clock.advance(1ms);
  settle();
  ASSERT_EQ(relay->opened().size(), 1u);
  const MediaPacket second = writer_video_packet(2);
  // The frame that timed out isn't lost: it arrives on the relay, sealed with the key of stream 1.
  EXPECT_EQ(open_frame(relay->opened()[0].written(), video_key(1)), Bytes(second.begin() + 4, second.end()));
  EXPECT_EQ(*paths->media().get(), nullptr);
  EXPECT_EQ(*paths->direct_fallbacks().get(), 1u);
  bool logged = false;
  for (const auto& l : capture.lines()) {
    logged |= l.text == "writing video to the direct path failed: timed out opening a frame stream on the direct path stream=1";
  }
  EXPECT_TRUE(logged);

  // Straight to the relay from now on.
  feed(*video[1], writer_video_packet(3));
  EXPECT_EQ(relay->opened().size(), 2u);
  // Frame 1 went over the direct path and the others over the relay, yet one history holds them
  // all.
  EXPECT_EQ(histories[1]->sequences(), (std::vector<std::uint32_t>{1, 2, 3}));
  end_sources();
  EXPECT_TRUE(outcome && *outcome);
}

TEST_F(MediaWriter, AFailedDirectAttemptOnAReplacedConnectionLeavesTheMediaPathAlone) {
  auto [old_direct, old_peer] = make_fake_conn_pair(ex);
  auto [new_direct, new_peer] = make_fake_conn_pair(ex);
  paths->set_direct(old_direct, {});
  ASSERT_TRUE(paths->set_direct_active(true));
  old_direct->set_open_blocked(true);
  start();
  feed(*video[0], writer_video_packet(1));
  // Swapped while the writer is still waiting on the old connection, whose timeout then comes
  // after the new one is in use.
  paths->set_direct(new_direct, {});
  ASSERT_TRUE(paths->set_direct_active(true));
  clock.advance(1s);
  settle();
  // The waiting frame goes to the relay and not to the new direct connection, as a frame gets one
  // direct attempt. The new connection stays the media path and no fall-back is counted.
  EXPECT_EQ(relay->opened().size(), 1u);
  EXPECT_EQ(*paths->media().get(), new_direct);
  EXPECT_EQ(*paths->direct_fallbacks().get(), 0u);
  end_sources();
}

// A relay stream that can't be opened ends the writer at once, whereas a relay write that times
// out costs only its frame.
TEST_F(MediaWriter, ARelayThatCannotOpenAFrameStreamEndsTheWriter) {
  start();
  relay->close(RelayClose{7, "gone"});
  feed(*video[0], writer_video_packet(1));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
}

// ---- The sent-frame history ----

struct HistoryFixture {
  // Never run; it only supplies the executor the pipes need.
  asio::io_context io;
  SentFrameHistory history;
  std::map<std::uint32_t, testing::PipeProbe> probes;
  void add(std::uint32_t seq) {
    auto pipe = make_fake_pipe(io.get_executor());
    // The probe still shows the stream's state after the history has released it. Each sequence
    // may be added once, since emplace keeps the first probe.
    probes.emplace(seq, pipe.probe);
    history.record(seq, std::move(pipe.send));
  }
};

TEST(SentFrames, LossAbandonsLaterFramesAndAcknowledgementReleasesEarlierOnes) {
  HistoryFixture f;
  for (std::uint32_t s : {9u, 10u, 11u, 12u}) f.add(s);
  EXPECT_EQ(abandon_writes_after(f.history, 10), 2u);
  EXPECT_EQ(f.history.sequences(), (std::vector<std::uint32_t>{9, 10}));
  // Reset with code 0 differs from no reset: here the optional holds 0, while for 9 and 10 below
  // it is empty.
  EXPECT_EQ(f.probes.at(11).reset_code(), 0u);
  EXPECT_EQ(f.probes.at(12).reset_code(), 0u);
  EXPECT_EQ(f.history.acknowledge(10), 2u);
  EXPECT_TRUE(f.history.sequences().empty());
  EXPECT_FALSE(f.probes.at(9).reset_code());
  EXPECT_FALSE(f.probes.at(10).reset_code());
}

TEST(SentFrames, AcknowledgementStopsAtTheFirstLaterFrame) {
  HistoryFixture f;
  for (std::uint32_t s : {3u, 4u, 5u, 6u}) f.add(s);
  // 3, 4 and 5 go; 6 against 5 gives a difference of 1 and stops the loop.
  EXPECT_EQ(f.history.acknowledge(5), 3u);
  EXPECT_EQ(f.history.sequences(), (std::vector<std::uint32_t>{6}));
}

TEST(SentFrames, SequencesCompareAcrossTheWrap) {
  {
    HistoryFixture f;
    for (std::uint32_t s : {0xFFFFFFFFu, 0u}) f.add(s);
    // Against 0xFFFFFFFE the differences are 1 for 0xFFFFFFFF and 2 for 0, so both count as later
    // although 0 is the smaller number.
    EXPECT_EQ(abandon_writes_after(f.history, 0xFFFFFFFE), 2u);
  }
  {
    HistoryFixture f;
    for (std::uint32_t s : {0xFFFFFFFFu, 0u}) f.add(s);
    EXPECT_EQ(f.history.acknowledge(0), 2u);
  }
  {
    HistoryFixture f;
    for (std::uint32_t s : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u, 2u, 3u}) f.add(s);
    // The differences to 2 run from -4 for 0xFFFFFFFE up to 0 for 2 itself, which makes five
    // entries; 3 gives 1 and stays.
    EXPECT_EQ(f.history.acknowledge(2), 5u);
    EXPECT_EQ(f.history.sequences(), (std::vector<std::uint32_t>{3}));
  }
}

TEST(SentFrames, HoldsAtMost128FramesReleasingTheOldestWithoutReset) {
  HistoryFixture f;
  // The 129th call finds 128 entries and drops sequence 1 before adding, leaving 2 to 129.
  for (std::uint32_t s = 1; s <= 129; ++s) f.add(s);
  const auto seqs = f.history.sequences();
  ASSERT_EQ(seqs.size(), 128u);
  EXPECT_EQ(seqs.front(), 2u);
  EXPECT_EQ(seqs.back(), 129u);
  EXPECT_FALSE(f.probes.at(1).reset_code());
  // Nothing here calls finish(), so the probe reports the stream as finished because it was
  // released.
  EXPECT_TRUE(f.probes.at(1).finished());
}

}  // namespace
}  // namespace corvane::link::host
