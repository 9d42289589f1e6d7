/*
 * Tests the ordered reorder stage and the video reassembly stage as bare state machines, fed
 * counters, frames and instants by hand, and then the whole merge over fake pipes. In the merge
 * tests a sealed frame is written to a pipe whose receive end went through the inbox, and
 * `poll_next` runs a `next_frame` coroutine until the io_context has nothing ready. Everything
 * runs on the test's own thread, and waits are measured on a manual clock that the tests advance,
 * so deadlines can be checked to the millisecond. A merge must be made before lanes are added, and
 * a pull still waiting must be cancelled before its merge is destroyed.
 */
#include "link/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "link/fake_lane_conn.h"

namespace corvane::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakePipe;
using testing::make_fake_pipe;

// Both ends use this key: `sealed_frame` seals with it and `MergeTest::make` opens with it. The
// bytes run 1, 8, 15 and so on, cut to 8 bits.
const secure::AeadKey kMergeKey = [] {
  secure::AeadKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

// A sealed frame (length prefix included) with counter `counter`.
Bytes sealed_frame(std::uint64_t counter, const Bytes& body) {
  // A fresh key that starts at the wanted counter lets a test seal frames in any order, and seal
  // one counter twice to get a relay and a direct copy.
  secure::SealKey key(kMergeKey, counter);
  // Four bytes are kept in front for the length prefix, which sealing fills in; the body follows
  // them.
  Bytes frame(4, 0);
  frame.insert(frame.end(), body.begin(), body.end());
  // Capacity for the bytes that sealing adds, so growing the frame needn't move it.
  frame.reserve(frame.size() + secure::kSealOverhead);
  EXPECT_TRUE(secure::seal_frame(key, frame));
  return frame;
}

// An opened video frame: kind 1, flags, header length, seq, optional
// long-term reference extension, then a payload byte.
Bytes video_plain(std::uint32_t seq, bool keyframe, std::optional<std::uint32_t> ltr_ref = {},
                  std::size_t payload = 1) {
  Bytes p(24, 0);
  p[0] = 1;
  p[1] = keyframe ? 1 : 0;
  // Little-endian in bytes 4 to 7: seq 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  if (ltr_ref) {
    // The extension is its type, its length of 4 and the little-endian reference, at offsets 24,
    // 25 and 26 to 29.
    p.push_back(1);
    p.push_back(4);
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(*ltr_ref >> (8 * i)));
  }
  // Set after the extension and before the payload, so the header length counts the first but not
  // the second: 24 without a reference, 30 with one.
  p[3] = static_cast<std::uint8_t>(p.size());
  p.insert(p.end(), payload, 0xAB);
  return p;
}

// Builds an already classified entry, so the state machine tests need neither sealing nor header
// parsing. The 100 plaintext bytes are filler; decisions rest on the class, reference and seq
// given here.
VideoReassembly::Entry entry(std::uint32_t seq, VideoClass cls, std::uint32_t ref = 0,
                             std::uint64_t arrival = 0) {
  VideoReassembly::Entry e;
  e.plaintext = Bytes(100, 1);
  e.info = VideoFrameInfo{cls, ref, seq};
  e.arrival_us = arrival;
  return e;
}

// ---- ordered reorder ----

TEST(OrderedReorder, RelayAheadFailsDirectAheadIsBufferedAndRelayCopyDropped) {
  OrderedReorder r(5);
  EXPECT_EQ(r.insert(6, {Bytes(30), 0, false}, true).error().message(),
            "a session frame was dropped or reordered");
  ASSERT_TRUE(r.insert(6, {Bytes(30), 0, true}, false));
  EXPECT_EQ(r.pending_count(), 1u);
  ASSERT_TRUE(r.insert(5, {Bytes(30), 0, false}, true));
  // Taking 5 leaves the next counter at 5. Only `advance` moves it to 6, and without that the
  // later `take_next` would look for 5 again.
  ASSERT_TRUE(r.take_next());
  r.advance();
  ASSERT_TRUE(r.insert(6, {Bytes(31), 0, false}, true));  // the relay copy: a duplicate
  auto six = r.take_next();
  ASSERT_TRUE(six);
  // The flag tells the two copies apart: the direct one that came first stayed, and the relay's
  // did not replace it.
  EXPECT_TRUE(six->direct);
  r.advance();
  ASSERT_TRUE(r.insert(3, {Bytes(30), 0, false}, true));  // late: dropped
  EXPECT_EQ(r.pending_count(), 0u);
  // Bytes are given back when a frame is taken and never charged for a dropped copy, so the count
  // returns to exactly zero.
  EXPECT_EQ(r.pending_bytes(), 0u);
}

TEST(OrderedReorder, DirectBudgetNeverRefusesTheNextCounter) {
  OrderedReorder r(0);
  // A direct frame that fills the budget exactly still fits. The single byte of counter 2 is then
  // too much, yet its insert succeeds, because dropping a direct copy is not an error.
  ASSERT_TRUE(r.insert(1, {Bytes(kDirectReorderBudget), 0, true}, false));
  ASSERT_TRUE(r.insert(2, {Bytes(1), 0, true}, false));
  EXPECT_EQ(r.pending_count(), 1u);  // 2 was over the budget
  // Counter 0 is the awaited one, so it is taken although the budget is used up: 8,388,608 + 100
  // bytes are then pending. Refusing it would leave the buffered counter 1 stuck behind it.
  ASSERT_TRUE(r.insert(0, {Bytes(100), 0, true}, false));
  EXPECT_EQ(r.pending_count(), 2u);
  EXPECT_EQ(r.pending_bytes(), kDirectReorderBudget + 100);
}

// ---- classification ----

TEST(ClassifyVideoFrame, ReadsTheMediaHeader) {
  auto key = classify_video_frame(video_plain(9, true));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->cls, VideoClass::Keyframe);
  EXPECT_EQ(key->seq, 9u);
  // A reference close to the 32-bit maximum shows that all four bytes are read, and read as
  // unsigned.
  auto ltr = classify_video_frame(video_plain(10, false, 0xFFFFFFFEu));
  ASSERT_TRUE(ltr);
  EXPECT_EQ(ltr->cls, VideoClass::LongTermReference);
  EXPECT_EQ(ltr->reference, 0xFFFFFFFEu);
  EXPECT_EQ(classify_video_frame(video_plain(11, false))->cls, VideoClass::Delta);

  // An extension that doesn't fit ends the scan.
  Bytes cut = video_plain(12, false, 5u);
  // Byte 25 is the extension's length. It now claims 9 bytes where the 30-byte header has 4 left,
  // so the reference is ignored and the frame counts as a delta instead of failing.
  cut[25] = 9;
  EXPECT_EQ(classify_video_frame(cut)->cls, VideoClass::Delta);

  // In turn: shorter than the fixed header, a kind other than 1, a header length of 23 where at
  // least 24 is needed, and a header length of 25 in a frame of only 24 bytes.
  for (Bytes bad : {Bytes{1, 0, 0}, [] { Bytes b = video_plain(1, true); b[0] = 2; return b; }(),
                    [] { Bytes b = video_plain(1, true); b[3] = 23; return b; }(),
                    [] { Bytes b = video_plain(1, true, {}, 0); b[3] = 25; return b; }()}) {
    EXPECT_EQ(classify_video_frame(bad).error().message(), "unexpected packet on the video stream");
  }
}

// ---- video reassembly state machine ----

struct VideoMachine : ::testing::Test {
  ManualClock clock;
  VideoReassembly v{LaneKind::video(0), 0};
  std::optional<MergeOutput> next() {
    // The clock is read once so that both forms of the time describe the same instant. With no
    // earliest progress given, a wait counts from its own start.
    const auto now = clock.now();
    return v.next_ready(now, micros_since_origin(now), std::nullopt);
  }
};

TEST_F(VideoMachine, HandsOutInOrderAndSkipsToDecodableFrames) {
  log::Capture capture;
  // Frame numbers and seqs are separate: frame 0 carries seq 100. Order and gaps go by the frame
  // number.
  v.insert(0, entry(100, VideoClass::Keyframe));
  v.insert(1, entry(101, VideoClass::Delta));
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*next()));
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*next()));
  EXPECT_FALSE(next());
  // 2..5 arrive normally, 6 is missing, 7 is a keyframe and 8 a delta.
  for (std::uint64_t f = 2; f < 6; ++f) v.insert(f, entry(100 + f, VideoClass::Delta));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(std::holds_alternative<MergedFrame>(*next()));
  v.insert(7, entry(107, VideoClass::Keyframe));
  v.insert(8, entry(108, VideoClass::Delta));
  // The clock hasn't moved since 6 went missing, yet 7 comes out: a keyframe needs no earlier
  // frame, so there is no point in waiting for 6.
  auto seven = next();
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*seven));
  EXPECT_TRUE(capture.contains("corvane_link::merge", log::Level::debug,
                               "video: not waiting for missing frames lane=Video(0) from=6 to=7"));
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*next()));  // 8 follows 7
  EXPECT_EQ(v.next_frame(), 9u);
}

TEST_F(VideoMachine, SkipsToTheSmallestPendingFrameNotTheDecodableOne) {
  v.insert(0, entry(1, VideoClass::Keyframe));
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*next()));
  // 1 missing; 2 a delta, 3 missing, 4 a keyframe.
  v.insert(2, entry(3, VideoClass::Delta));
  v.insert(4, entry(5, VideoClass::Keyframe));
  // The pending keyframe 4 ends the wait for 1, but the machine moves on only to 2, the smallest
  // pending frame. As 1 was never handed out, delta 2 is reported as dropped; the next call then
  // passes over the missing 3 to reach 4.
  auto a = next();
  ASSERT_TRUE(std::holds_alternative<DroppedFrame>(*a));
  EXPECT_EQ(std::get<DroppedFrame>(*a).seq, 3u);
  auto b = next();
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*b));
  EXPECT_EQ(v.next_frame(), 5u);
}

TEST_F(VideoMachine, DeltaAfterDroppedIsNotDecodableUntilKeyframeOrKnownReference) {
  // Seqs start two below the 32-bit wrap: frames 0 and 1 carry 0xFFFFFFFE and 0xFFFFFFFF, the lost
  // frame 2 would be 0, and frame 3 is 1.
  v.insert(0, entry(0xFFFFFFFEu, VideoClass::Keyframe));
  v.insert(1, entry(0xFFFFFFFFu, VideoClass::Delta));
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*next()));
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*next()));
  // 2 is lost for good; 64 delta frames pile up behind it: no waiting.
  for (std::uint64_t f = 3; f < 3 + 64; ++f) v.insert(f, entry(static_cast<std::uint32_t>(f - 2), VideoClass::Delta));
  // 64 pending frames exceed the limit of 63, so the first call skips frame 2 without waiting.
  // From then on the frames are contiguous, and each is dropped because the one before it was not
  // handed out.
  for (int i = 0; i < 64; ++i) {
    auto out = next();
    ASSERT_TRUE(out);
    ASSERT_TRUE(std::holds_alternative<DroppedFrame>(*out)) << i;
  }
  // A long-term reference frame naming a seq from before the wrap resumes.
  v.insert(67, entry(65, VideoClass::LongTermReference, 0xFFFFFFFEu));
  // Frame 68 directly follows a frame that was handed out, so a plain delta is decodable again.
  v.insert(68, entry(66, VideoClass::Delta));
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*next()));
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*next()));
  // One naming a seq never delivered does not.
  v.insert(69, entry(67, VideoClass::LongTermReference, 40));
  // Seq 40 did arrive, as frame 42, but was dropped, so it is no valid reference. Coming right
  // after the delivered frame 68 does not help a frame that names such a reference.
  ASSERT_TRUE(std::holds_alternative<DroppedFrame>(*next()));
}

TEST_F(VideoMachine, LostAndStalledTimingAtOneHundredMilliseconds) {
  v.insert(0, entry(7, VideoClass::Keyframe));
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*next()));
  v.insert(2, entry(9, VideoClass::Delta));  // 1 missing
  const auto start = clock.now();
  // `insert` is given no time, so the wait for frame 1 begins with this call.
  EXPECT_FALSE(next());
  EXPECT_EQ(v.wake_deadline(std::nullopt), start + 180ms);
  std::vector<std::pair<Clock::duration, std::string>> events;
  // Steps of one millisecond pin each report to its exact instant; a larger step would blur the
  // 980 ms and 1000 ms events.
  for (int ms = 1; ms <= 1300; ++ms) {
    clock.advance(1ms);
    if (auto out = next()) {
      if (std::holds_alternative<LostFrame>(*out)) {
        // `decoded` is the seq of the last frame handed out, here frame 0 with seq 7, and not a
        // count of frames.
        EXPECT_EQ(std::get<LostFrame>(*out).decoded, 7u);
        events.emplace_back(clock.now() - start, "lost");
      } else if (std::holds_alternative<StalledFrame>(*out)) {
        events.emplace_back(clock.now() - start, "stalled");
      } else {
        FAIL() << "unexpected output";
      }
    }
  }
  // The first loss is reported after 180 ms and further ones every 200 ms while the gap lasts. The
  // stall report at 1000 ms comes once and does not shift that rhythm: the next loss is at 980 +
  // 200 = 1180 ms.
  const std::vector<std::pair<Clock::duration, std::string>> want{
      {180ms, "lost"}, {380ms, "lost"}, {580ms, "lost"}, {780ms, "lost"},
      {980ms, "lost"}, {1000ms, "stalled"}, {1180ms, "lost"}};
  EXPECT_EQ(events, want);
  // Stalled again only after a decodable frame.
  v.insert(1, entry(8, VideoClass::Delta));
  // Loss reports do not move the machine past frame 1. When it arrives late it is still the next
  // frame, and the held frame 2 follows it.
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*next()));
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*next()));
  v.insert(4, entry(11, VideoClass::Delta));
  const auto again = clock.now();
  EXPECT_FALSE(next());
  // The gap at frame 3 starts over with the first wait of 180 ms, not the 200 ms used between
  // repeated reports.
  EXPECT_EQ(v.wake_deadline(std::nullopt), again + 180ms);
}

TEST_F(VideoMachine, WaitsFollowTheRoundTripAndReaderProgress) {
  struct Case {
    double rtt;
    Clock::duration first;
    Clock::duration later;
  };
  // Round trip in milliseconds, wait before the first loss report, wait between later ones. The
  // short round trip shows that waits don't shrink in proportion: 10 ms still gives 60 ms and 100
  // ms.
  for (auto c : {Case{10, 60ms, 100ms}, Case{100, 180ms, 200ms}, Case{500, 780ms, 1000ms}}) {
    VideoReassembly m(LaneKind::video(1), 0);
    m.set_round_trip_ms(c.rtt);
    m.insert(1, entry(2, VideoClass::Delta));
    const auto t0 = clock.now();
    EXPECT_FALSE(m.next_ready(t0, 0, std::nullopt));
    EXPECT_EQ(*m.wake_deadline(std::nullopt), std::min(t0 + c.first, t0 + 1s)) << c.rtt;
    auto lost = m.next_ready(t0 + c.first, 0, std::nullopt);
    ASSERT_TRUE(lost && std::holds_alternative<LostFrame>(*lost));
    // Nothing has been handed out yet, so the seq reported is 0.
    EXPECT_EQ(std::get<LostFrame>(*lost).decoded, 0u);
    const auto later = *m.wake_deadline(std::nullopt);
    // The wake time is the earlier of the next loss report and the stall report. At a round trip
    // of 500 ms the next loss is due at 780 + 1000 = 1780 ms, so the stall at 1 s wins; at 100 ms
    // the loss at 380 ms does.
    EXPECT_EQ(later, std::min(t0 + c.first + c.later, t0 + 1s)) << c.rtt;
  }
  // A reader still making progress pushes the deadline out.
  VideoReassembly m(LaneKind::video(0), 0);
  m.insert(1, entry(2, VideoClass::Delta));
  const auto t0 = clock.now();
  EXPECT_FALSE(m.next_ready(t0, 0, std::nullopt));
  // Without progress the loss would be reported now. Progress at 100 ms restarts the 180 ms wait
  // from there, so the deadline becomes 280 ms.
  EXPECT_FALSE(m.next_ready(t0 + 180ms, 0, t0 + 100ms));
  EXPECT_EQ(*m.wake_deadline(t0 + 100ms), t0 + 280ms);
}

TEST_F(VideoMachine, DeliveryTimeNeverGoesBackwards) {
  v.insert(0, entry(1, VideoClass::Keyframe, 0, 5'000));
  v.insert(1, entry(2, VideoClass::Delta, 0, 1'000));
  auto a = next();
  const std::uint64_t delivered_at = micros_since_origin(clock.now());
  EXPECT_EQ(std::get<MergedFrame>(*a).time_us, 5'000u);
  auto b = next();
  // Frame 1 arrived at 1,000 µs, before frame 0 was delivered, so it gets the instant of that
  // delivery: the time passed to `next_ready`, not frame 0's stamp of 5,000.
  EXPECT_EQ(std::get<MergedFrame>(*b).time_us, delivered_at);
}

// ---- the merge over streams ----

asio::awaitable<void> pull(Merge* m, std::optional<MergeOutput>* out) {
  *out = co_await m->next_frame();
}

struct MergeTest : ::testing::Test {
  // Declared first so that it is destroyed last: the merge, the inbox and the pipes all hold its
  // executor.
  asio::io_context io;
  ManualClock clock;
  std::optional<InboxSender<IncomingLane>> inbox_tx;
  std::unique_ptr<Merge> merge;
  std::optional<MergeOutput> out;
  std::vector<FakePipe> pipes;
  bool pulling = false;
  asio::cancellation_signal cancel;

  void make(LaneKind kind, secure::ReplayMode mode) {
    auto [tx, rx] = make_inbox<IncomingLane>(io.get_executor());
    inbox_tx = std::move(tx);
    merge = std::make_unique<Merge>(io.get_executor(), clock, kind, secure::OpenKey(kMergeKey, mode),
                                    std::move(rx));
  }
  ~MergeTest() override {
    // The merge goes before the pipes it reads from, and the last settle runs leftover handlers
    // while the context still exists.
    drop_merge();
    pipes.clear();
    settle();
  }
  // Abandons a running pull first: a merge must outlive its calls.
  void drop_merge() {
    if (pulling) {
      // Emitting only asks the coroutine to stop; settling lets it unwind out of the merge before
      // the merge is destroyed.
      cancel.emit(asio::cancellation_type::all);
      settle();
      pulling = false;
    }
    merge.reset();
    settle();
  }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      // `poll` marks the context as stopped when it runs out of work, and a stopped context runs
      // nothing until restarted. It never blocks, so a coroutine that waits for a frame or the
      // clock just stays suspended.
      io.restart();
      io.poll();
    }
  }
  // A new pipe whose receive end goes to the merge through the inbox.
  std::size_t lane(bool direct) {
    pipes.push_back(make_fake_pipe(io.get_executor()));
    inbox_tx->try_send(IncomingLane{std::move(pipes.back().recv), direct});
    // An index stays valid when a later lane makes the vector reallocate; a reference to the pipe
    // would not.
    return pipes.size() - 1;
  }
  void write(std::size_t pipe, Bytes bytes) {
    // The stream and bytes are parameters, not captures: parameters are kept in the coroutine
    // frame, while the lambda object is gone before the write finishes.
    asio::co_spawn(io, [](LaneSendStream* s, Bytes b) -> asio::awaitable<void> {
      co_await s->write_all(b);
    }(pipes[pipe].send.get(), std::move(bytes)), asio::detached);
    settle();
  }
  void end(std::size_t pipe) {
    (void)pipes[pipe].send->finish();
    settle();
  }
  // Starts a pull if none runs; answers its output once it completed.
  std::optional<MergeOutput> poll_next() {
    // A pull that found nothing stays suspended, and the next call resumes watching that same one.
    // No result therefore means "still waiting", and at most one pull started here uses the merge.
    if (!pulling) {
      out.reset();
      pulling = true;
      asio::co_spawn(io, pull(merge.get(), &out),
                     asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    }
    settle();
    if (!out) return std::nullopt;
    pulling = false;
    return std::exchange(out, std::nullopt);
  }
};

// Reports and the end give empty bytes, so a comparison with a real plaintext fails; an error also
// records its text as a test failure.
Bytes frame_text(const MergeOutput& o) {
  if (auto* f = std::get_if<MergedFrame>(&o)) return f->plaintext;
  if (auto* e = std::get_if<Error>(&o)) ADD_FAILURE() << "error: " << e->chain();
  return {};
}

TEST_F(MergeTest, OrderedTakesTheFirstCopyOfEachCounter) {
  make(LaneKind::control(), secure::ReplayMode::Strict);
  const auto relay = lane(false);
  const auto direct = lane(true);
  // The direct copies come in reverse, so 1 is held until 0 has been handed out.
  write(direct, sealed_frame(1, {'b'}));
  write(direct, sealed_frame(0, {'a'}));
  auto a = poll_next();
  ASSERT_TRUE(a);
  EXPECT_EQ(frame_text(*a), Bytes{'a'});
  EXPECT_TRUE(std::get<MergedFrame>(*a).direct);
  EXPECT_EQ(frame_text(*poll_next()), Bytes{'b'});
  EXPECT_FALSE(poll_next());
  // Counter 2 is awaited now, so the relay's copies of 0 and 1 are late and vanish; its frame 2 is
  // the next output.
  write(relay, sealed_frame(0, {'a'}));
  write(relay, sealed_frame(1, {'b'}));
  write(relay, sealed_frame(2, {'c'}));
  auto c = poll_next();
  ASSERT_TRUE(c);
  EXPECT_EQ(frame_text(*c), Bytes{'c'});
  EXPECT_FALSE(std::get<MergedFrame>(*c).direct);
}

TEST_F(MergeTest, RelayEndEndsTheMergeEvenWithDirectCopiesPending) {
  make(LaneKind::bulk(), secure::ReplayMode::Strict);
  const auto relay = lane(false);
  const auto direct = lane(true);
  write(direct, sealed_frame(3, {'x'}));
  write(relay, sealed_frame(0, {'a'}));
  EXPECT_EQ(frame_text(*poll_next()), Bytes{'a'});
  // The merge awaits counter 1 and holds 3. The relay's end finishes it even though the direct
  // lane is still open, and 3 is never handed out.
  end(relay);
  auto o = poll_next();
  ASSERT_TRUE(o);
  EXPECT_TRUE(std::holds_alternative<MergeEnd>(*o));
}

TEST_F(MergeTest, RelayFrameAheadFailsTheMerge) {
  make(LaneKind::control(), secure::ReplayMode::Strict);
  write(lane(false), sealed_frame(1, {'b'}));
  auto o = poll_next();
  ASSERT_TRUE(o);
  EXPECT_EQ(std::get<Error>(*o).message(), "a session frame was dropped or reordered");
}

TEST_F(MergeTest, ShortFramesFail) {
  for (std::size_t n : {0u, 23u}) {
    make(LaneKind::control(), secure::ReplayMode::Strict);
    // The prefix states n and exactly n bytes follow, so the failure comes from the length itself
    // and not from a stream cut short.
    Bytes frame{static_cast<std::uint8_t>(n), 0, 0, 0};
    frame.resize(4 + n, 9);
    write(lane(false), frame);
    auto o = poll_next();
    ASSERT_TRUE(o);
    EXPECT_EQ(std::get<Error>(*o).message(), "a session frame is too short");
    drop_merge();
  }
}

TEST_F(MergeTest, SecondRelayLaneFailsASecondDirectLaneIsFine) {
  make(LaneKind::control(), secure::ReplayMode::Strict);
  lane(true);
  lane(true);
  lane(false);
  // This call takes the three lanes from the inbox and starts their readers without complaint;
  // only the second relay lane below is refused.
  EXPECT_FALSE(poll_next());
  lane(false);
  auto o = poll_next();
  ASSERT_TRUE(o);
  EXPECT_EQ(std::get<Error>(*o).message(), "the relay opened Control twice");
}

TEST_F(MergeTest, DirectErrorsAreOnlyLoggedAndRelayErrorsEndTheMerge) {
  log::Capture capture;
  make(LaneKind::control(), secure::ReplayMode::Strict);
  const auto relay = lane(false);
  const auto direct = lane(true);
  EXPECT_FALSE(poll_next());
  pipes[direct].probe.fail_reads(StreamError::reset(5));
  // The failed direct lane leaves the same pull waiting, since the relay still carries every
  // counter.
  EXPECT_FALSE(poll_next());
  EXPECT_TRUE(capture.contains("corvane_link::merge", log::Level::debug,
                               "a session stream ended: io: stream reset by peer (code 5) "
                               "lane=Control source=Direct"));
  pipes[relay].probe.fail_reads(StreamError::reset(6));
  auto o = poll_next();
  ASSERT_TRUE(o);
  EXPECT_EQ(std::get<Error>(*o).chain(), "io: stream reset by peer (code 6)");
}

TEST_F(MergeTest, NoRelayAndClosedInboxIsTheEnd) {
  make(LaneKind::control(), secure::ReplayMode::Strict);
  EXPECT_FALSE(poll_next());
  // Destroying the sender closes the inbox and wakes the waiting pull. With no relay lane open and
  // none able to come, the merge is over.
  inbox_tx.reset();
  auto o = poll_next();
  ASSERT_TRUE(o);
  EXPECT_TRUE(std::holds_alternative<MergeEnd>(*o));
}

// The merge waits for items and new lanes at once: a lane that arrives
// while it waits is read, the relay's and a direct one alike.
TEST_F(MergeTest, ALaneThatArrivesWhileTheMergeWaitsIsRead) {
  for (const LaneKind kind : {LaneKind::control(), LaneKind::bulk()}) {
    SCOPED_TRACE(fmt::format("{}", kind));
    make(kind, secure::ReplayMode::Strict);
    EXPECT_FALSE(poll_next());
    write(lane(false), sealed_frame(0, {'a'}));
    auto a = poll_next();
    ASSERT_TRUE(a);
    EXPECT_EQ(frame_text(*a), Bytes{'a'});
    EXPECT_FALSE(poll_next());
    write(lane(true), sealed_frame(1, {'b'}));
    auto b = poll_next();
    ASSERT_TRUE(b);
    EXPECT_EQ(frame_text(*b), Bytes{'b'});
    drop_merge();
  }
}

TEST_F(MergeTest, OversizedRelayFrameFails) {
  make(LaneKind::control(), secure::ReplayMode::Strict);
  // Only the prefix is sent, so the limit is applied before any of the body arrives.
  write(lane(false), Bytes{0x01, 0x00, 0x01, 0x00});  // 65,537
  auto o = poll_next();
  ASSERT_TRUE(o);
  EXPECT_EQ(std::get<Error>(*o).message(), "message too large: 65537 bytes");
}

TEST_F(MergeTest, AbandonedCallLosesNothing) {
  make(LaneKind::control(), secure::ReplayMode::Strict);
  const auto relay = lane(false);
  // This signal hides the fixture's and stops just this pull; `pulling` stays false, so
  // `poll_next` later starts a new one.
  asio::cancellation_signal cancel;
  std::optional<MergeOutput> abandoned;
  asio::co_spawn(io, pull(merge.get(), &abandoned),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  settle();
  cancel.emit(asio::cancellation_type::all);
  settle();
  EXPECT_FALSE(abandoned);
  // No call is waiting at this point. The reader belongs to the merge and outlived the abandoned
  // call, so the next one gets the frame.
  write(relay, sealed_frame(0, {'a'}));
  auto o = poll_next();
  ASSERT_TRUE(o);
  EXPECT_EQ(frame_text(*o), Bytes{'a'});
}

// A stream whose read throws, as a reader task that fails unexpectedly.
class ThrowingStream final : public LaneRecvStream {
 public:
  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t>) override {
    throw std::runtime_error("boom");
    // Never reached, but `co_return` makes the function a coroutine, so the exception comes out
    // when the read is awaited and not at the call. The same holds for `read_exact`.
    co_return std::size_t{0};
  }
  asio::awaitable<std::expected<void, StreamError>> read_exact(std::span<std::uint8_t>) override {
    throw std::runtime_error("boom");
    co_return std::expected<void, StreamError>{};
  }
  void stop(std::uint32_t) override {}
};

TEST_F(MergeTest, AReaderTaskThatFailsFailsTheMerge) {
  make(LaneKind::control(), secure::ReplayMode::Strict);
  // Added as a direct lane on purpose: a stream error there would only be logged, but an exception
  // in the reader task fails the merge.
  ASSERT_TRUE(merge->add_source(std::make_unique<ThrowingStream>(), true));
  auto o = poll_next();
  ASSERT_TRUE(o);
  EXPECT_EQ(std::get<Error>(*o).chain(), "session stream reader failed: boom");
}

// Video over one-frame streams.

Bytes sealed_video(std::uint64_t counter, const Bytes& plain) { return sealed_frame(counter, plain); }

TEST_F(MergeTest, VideoFramesFromSeparateStreamsComeOutInOrder) {
  make(LaneKind::video(0), secure::ReplayMode::Window);
  const auto b = lane(true);
  const auto a = lane(false);
  // Frame 1 arrives complete before frame 0 and has to wait for it, although each is on a stream
  // of its own.
  write(b, sealed_video(1, video_plain(11, false)));
  write(a, sealed_video(0, video_plain(10, true)));
  auto first = poll_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(frame_text(*first), video_plain(10, true));
  EXPECT_FALSE(std::get<MergedFrame>(*first).direct);
  auto second = poll_next();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::get<MergedFrame>(*second).direct);
  EXPECT_EQ(merge->video_stats()->take(), (VideoStats{2, 0}));
  // Each stream carried one frame; the merge ends once the inbox closes.
  inbox_tx.reset();
  auto o = poll_next();
  ASSERT_TRUE(o);
  EXPECT_TRUE(std::holds_alternative<MergeEnd>(*o));
}

TEST_F(MergeTest, VideoWaitsOnTheClockAndReportsLoss) {
  make(LaneKind::video(0), secure::ReplayMode::Window);
  write(lane(false), sealed_video(0, video_plain(5, true)));
  ASSERT_TRUE(poll_next());
  write(lane(false), sealed_video(2, video_plain(7, false)));
  EXPECT_FALSE(poll_next());
  // The pull has been waiting since frame 2 arrived. At the default round trip of 100 ms it must
  // stay silent at 179 ms and report the loss at 180 ms.
  clock.advance(179ms);
  EXPECT_FALSE(poll_next());
  clock.advance(1ms);
  auto o = poll_next();
  ASSERT_TRUE(o);
  ASSERT_TRUE(std::holds_alternative<LostFrame>(*o));
  EXPECT_EQ(std::get<LostFrame>(*o).decoded, 5u);
}

TEST_F(MergeTest, VideoLateFramesCountOnceAndReplaysAreIgnored) {
  make(LaneKind::video(0), secure::ReplayMode::Window);
  write(lane(false), sealed_video(0, video_plain(1, true)));
  ASSERT_TRUE(poll_next());
  write(lane(false), sealed_video(2, video_plain(3, true)));  // skips 1
  ASSERT_TRUE(std::holds_alternative<MergedFrame>(*poll_next()));
  EXPECT_EQ(merge->video_stats()->take(), (VideoStats{2, 0}));
  write(lane(false), sealed_video(1, video_plain(2, false)));  // late, never received
  write(lane(false), sealed_video(2, video_plain(3, true)));   // late, a replay
  EXPECT_FALSE(poll_next());
  // Frame 1 comes too late to be handed out but is still counted, once as a frame and once as
  // stalled. The second copy of frame 2 adds to neither count.
  EXPECT_EQ(merge->video_stats()->take(), (VideoStats{1, 1}));
}

TEST_F(MergeTest, VideoBadPacketAndBadTagFailTheMerge) {
  make(LaneKind::video(0), secure::ReplayMode::Window);
  Bytes not_video = video_plain(1, true);
  // Changed before sealing, so the frame opens correctly and is refused for its kind alone.
  not_video[0] = 2;
  write(lane(false), sealed_video(0, not_video));
  auto o = poll_next();
  ASSERT_TRUE(o);
  EXPECT_EQ(std::get<Error>(*o).message(), "unexpected packet on the video stream");

  drop_merge();
  make(LaneKind::video(0), secure::ReplayMode::Window);
  Bytes forged = sealed_video(0, video_plain(1, true));
  // Byte 6 lies behind the four-byte prefix: the length stays right and the whole frame is read,
  // but it no longer authenticates.
  forged[6] ^= 1;
  write(lane(false), forged);
  o = poll_next();
  ASSERT_TRUE(o);
  EXPECT_EQ(std::get<Error>(*o).message(), "a session frame failed authentication");
}

TEST_F(MergeTest, VideoStallOfALaggingStreamCountsFromFifteenMilliseconds) {
  for (auto lag : {Clock::duration(15ms), Clock::duration(14'900us)}) {
    make(LaneKind::video(0), secure::ReplayMode::Window);
    const Bytes zero = sealed_video(0, video_plain(1, true, {}, 200));
    const auto a = lane(false);
    const auto b = lane(false);
    EXPECT_FALSE(poll_next());
    // Frame 0 is cut after 50 bytes, so its reader is under way but has no frame yet when frame 1
    // arrives whole.
    write(a, Bytes(zero.begin(), zero.begin() + 50));  // a starts
    clock.advance(1ms);
    write(b, sealed_video(1, video_plain(2, false)));  // b overtakes it
    EXPECT_FALSE(poll_next());
    clock.advance(lag);
    write(a, Bytes(zero.begin() + 50, zero.end()));
    auto o = poll_next();
    ASSERT_TRUE(o);
    EXPECT_TRUE(std::holds_alternative<MergedFrame>(*o));
    // The lag counts from the arrival of frame 1, not from the start of frame 0: in the second
    // case 15.9 ms have passed since that start, but only 14.9 ms since it was overtaken, and no
    // stall is counted.
    const std::uint32_t stalled = lag >= 15ms ? 1 : 0;
    // Both frames are counted although only frame 0 has been pulled, so counting happens on
    // arrival and not on delivery.
    EXPECT_EQ(merge->video_stats()->take(), (VideoStats{2, stalled}));
    drop_merge();
  }
}

TEST_F(MergeTest, VideoStopsLanesBeyondTheLiveSourceCap) {
  make(LaneKind::video(0), secure::ReplayMode::Window);
  for (std::size_t i = 0; i < kMaxLiveVideoSources + 3; ++i) lane(false);
  // Lanes are taken from the inbox only while a call runs. Nothing is written to them, so the
  // first 64 readers stay alive and the last 3 lanes are stopped with code 0.
  EXPECT_FALSE(poll_next());
  std::size_t stopped = 0;
  for (auto& p : pipes) stopped += p.probe.stop_code() == 0u ? 1 : 0;
  EXPECT_EQ(stopped, 3u);
  EXPECT_EQ(merge->running_readers(), kMaxLiveVideoSources);
}

TEST_F(MergeTest, VideoReadersShareOneByteBudget) {
  log::Capture capture;
  make(LaneKind::video(0), secure::ReplayMode::Window);
  // Three streams announce the largest frame and send most of it; only two
  // fit the merge's reader budget, the third is given up.
  const std::uint32_t big = lane_frame_limit(LaneKind::video(0));
  const Bytes prefix{static_cast<std::uint8_t>(big), static_cast<std::uint8_t>(big >> 8),
                     static_cast<std::uint8_t>(big >> 16), static_cast<std::uint8_t>(big >> 24)};
  for (int i = 0; i < 3; ++i) {
    const auto l = lane(false);
    write(l, prefix);
    write(l, Bytes(big / 2 + 1000, 0));
  }
  // No stream completes its frame, so there is nothing to hand out, and giving up the third one
  // does not fail the merge.
  EXPECT_FALSE(poll_next());
  EXPECT_EQ(capture.count("corvane_link::merge", log::Level::debug,
                          "the frame exceeds the reader's memory budget"),
            1u);
}

}  // namespace
}  // namespace corvane::link
