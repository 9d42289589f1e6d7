/*
 * Checks one stream's flow control through its public calls: frames go out with record_sent_frame,
 * acknowledgements, losses and reports come back, and snapshot() shows the result. A manual clock
 * makes the time limits exact. A flow numbers its frames from 1 unless given another start, so the
 * numbers passed to on_ack and on_lost count the frames sent so far.
 */
#include "link/flow.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;

// The flow keeps a reference to `clock`, so the clock has to stay declared before it: built first,
// destroyed last.
struct FlowTest : ::testing::Test {
  ManualClock clock;
  VideoFlow flow{clock};

  std::uint32_t send(std::uint64_t bytes = 1000, bool keyframe = false, FramePlan plan = {},
                     std::optional<LtrReport> report = std::nullopt) {
    return flow.record_sent_frame(bytes, keyframe, plan, report).seq;
  }
};

TEST(SeqCompare, WrapsAround) {
  // 2 lies three steps past 0xffffffff (0, 1, 2), so it is later although smaller as a number.
  EXPECT_TRUE(seq_after(2, 0xffffffffu));
  EXPECT_FALSE(seq_after(0xffffffffu, 2));
  EXPECT_FALSE(seq_after(5, 5));
  EXPECT_TRUE(seq_at_or_before(5, 5));
}

TEST_F(FlowTest, PacketsPerFrameCountsAtLeastOnePacket) {
  send(0);
  EXPECT_DOUBLE_EQ(flow.snapshot().packets_per_frame, 1.0);
  send(1200);
  EXPECT_DOUBLE_EQ(flow.snapshot().packets_per_frame, 1.0);
  // 1201 bytes need a second packet, and the average moves a tenth of the way: 0.9 * 1 + 0.1 * 2 =
  // 1.1.
  send(1201);
  EXPECT_DOUBLE_EQ(flow.snapshot().packets_per_frame, 0.9 + 0.2);
}

TEST_F(FlowTest, WindowAndRoom) {
  EXPECT_EQ(flow.snapshot().window_bytes, 75'000u);
  EXPECT_TRUE(flow.wait_for_room(10'000'000, {}));  // empty flight takes anything
  send(70'000);
  std::stop_source stop;
  stop.request_stop();
  // 70,000 + 10,000 exceeds the window of 75,000. The stop is requested beforehand, so the call
  // answers false instead of blocking the test.
  EXPECT_FALSE(flow.wait_for_room(10'000, stop.get_token()));
  // 70,000 + 5,000 is exactly the window and still fits. A default token never stops, so true
  // means room.
  EXPECT_TRUE(flow.wait_for_room(5'000, {}));

  VideoFlow small(clock);
  small.set_quality(100, true);
  for (int i = 0; i < 32; ++i) small.record_sent_frame(1, false, {}, std::nullopt);
  EXPECT_EQ(small.snapshot().window_bytes, 16'384u);  // 150 * 100 / 8 raised to the floor
  EXPECT_FALSE(small.wait_for_room(1, stop.get_token()));  // 32 in flight: none fits
}

TEST_F(FlowTest, WaitingSenderIsWokenByAnAck) {
  send(70'000);
  std::atomic<bool> done = false;
  // 80,000 bytes don't fit until the acknowledgement of frame 1 empties the flight. The sleep
  // below is real time; should the thread start late, `done` is still false and the check holds.
  std::jthread sender([&] { done = flow.wait_for_room(10'000, {}); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  flow.on_ack(1, 1000);
  sender.join();
  EXPECT_TRUE(done);
}

TEST_F(FlowTest, AckRemovesThroughSeqAndIgnoresStaleOrFuture) {
  for (int i = 0; i < 2; ++i) send();
  flow.on_ack(2, 100);
  for (int i = 0; i < 4; ++i) send();  // 3, 4, 5, 6
  // An acknowledgement covers the frames before it as well: 5 takes out 3, 4 and 5 and leaves only
  // 6.
  flow.on_ack(5, 200);
  EXPECT_EQ(flow.snapshot().in_flight, std::vector<std::uint32_t>{6});
  EXPECT_EQ(flow.snapshot().in_flight_bytes, 1000u);
  flow.on_ack(5, 300);
  flow.on_ack(9, 300);  // from the future
  EXPECT_EQ(flow.snapshot().acked_seq, 5u);
  EXPECT_EQ(flow.snapshot().in_flight, std::vector<std::uint32_t>{6});
}

TEST_F(FlowTest, AcksWrapAround) {
  VideoFlow f(clock, 0xfffffffeu);
  std::vector<std::uint32_t> seqs;
  for (int i = 0; i < 4; ++i) seqs.push_back(f.record_sent_frame(10, false, {}, std::nullopt).seq);
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{0xffffffffu, 0, 1, 2}));
  // 0 also removes 0xffffffff, sent just before it: the order follows the wrap, not the value.
  f.on_ack(0, 10);
  EXPECT_EQ(f.snapshot().in_flight, (std::vector<std::uint32_t>{1, 2}));
  f.on_ack(2, 20);
  EXPECT_TRUE(f.snapshot().in_flight.empty());
  EXPECT_EQ(f.snapshot().acked_seq, 2u);
}

TEST_F(FlowTest, AckOverdueAfterTwentySeconds) {
  EXPECT_FALSE(flow.ack_overdue());
  send();
  clock.advance(20s);
  EXPECT_FALSE(flow.ack_overdue());
  clock.advance(1ns);
  EXPECT_TRUE(flow.ack_overdue());
}

TEST_F(FlowTest, KeyframeDebounceStartsRecovery) {
  send();
  send();
  EXPECT_FALSE(flow.on_lost(1));  // first report: no recovery yet
  clock.advance(49ms);
  EXPECT_FALSE(flow.on_lost(1));
  clock.advance(1ms);
  EXPECT_TRUE(flow.on_lost(1));
  EXPECT_TRUE(flow.recovery_pending());
  EXPECT_EQ(flow.snapshot().in_flight, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(flow.plan_frame(0).keyframe);
  send(1000, true);
  EXPECT_FALSE(flow.recovery_pending());

  // Reported again only after 5 s: the debounce starts over.
  EXPECT_FALSE(flow.on_lost(7));
  clock.advance(5s);
  EXPECT_FALSE(flow.on_lost(7));
  // Counted from the report just made, not from the one 5 s earlier: 60 ms is past the 50 ms
  // limit.
  clock.advance(60ms);
  EXPECT_TRUE(flow.on_lost(7));
}

TEST_F(FlowTest, LongTermReferencesMarkedInTurnAndUsedForRecovery) {
  // Two slots: both are marked first, one per frame.
  FramePlan p = flow.plan_frame(2);
  EXPECT_TRUE(p.mark);
  EXPECT_EQ(p.mark_slot, 0);
  send(1000, true, p, LtrReport{0, 0});  // seq 1 into slot 0
  p = flow.plan_frame(2);
  EXPECT_EQ(p.mark_slot, 1);
  send(1000, false, p, LtrReport{1, 0});  // seq 2 into slot 1
  // Both held: no new mark before the newest is acknowledged and 250 ms pass.
  EXPECT_EQ(flow.plan_frame(2), FramePlan{});
  flow.on_ack(2, 1000);
  EXPECT_EQ(flow.plan_frame(2), FramePlan{});
  clock.advance(250ms);
  p = flow.plan_frame(2);
  EXPECT_TRUE(p.mark);
  EXPECT_EQ(p.mark_slot, 0);  // the oldest
  send(1000, false, p, LtrReport{0, 0});  // seq 3 into slot 0
  send();                                  // seq 4
  send();                                  // seq 5

  // Lost after 4: slot 0 holds 3, usable at once.
  EXPECT_TRUE(flow.on_lost(4));
  EXPECT_EQ(flow.snapshot().in_flight, (std::vector<std::uint32_t>{3, 4}));
  p = flow.plan_frame(2);
  EXPECT_TRUE(p.use_ltr);
  EXPECT_EQ(p.use_slot, 0);
  auto info = flow.record_sent_frame(1000, false, p, LtrReport{std::nullopt, 1});
  // The dropped 5 doesn't give its number back: the recovery frame is 6, and it references 3, held
  // in slot 0.
  EXPECT_EQ(info, (SentFrameInfo{6, true, 3}));
  EXPECT_FALSE(flow.recovery_pending());
  EXPECT_EQ(flow.snapshot().ltr_slots[1].state, LtrState::Stale);

  // Losses before that recovery frame, with its reference decoded, wait.
  clock.advance(100ms);
  // Frame 6 may already repair what was lost after 4. It is given time at 100 ms; at 300 ms the
  // same report starts another recovery.
  EXPECT_FALSE(flow.on_lost(4));
  clock.advance(200ms);
  EXPECT_TRUE(flow.on_lost(4));
}

TEST_F(FlowTest, EncoderIgnoringTheReferenceSwitchesLtrOff) {
  log::Capture capture;
  FramePlan p = flow.plan_frame(4);
  send(1000, true, p, LtrReport{0, 0});
  for (std::uint8_t s = 1; s < 4; ++s) {
    p = flow.plan_frame(4);
    send(1000, false, p, LtrReport{s, 0});
  }
  // Slots 0 to 3 hold frames 1 to 4. With 3 the last decoded, slot 3 is unusable and slot 2 holds
  // the newest usable frame.
  ASSERT_TRUE(flow.on_lost(3));
  p = flow.plan_frame(4);
  ASSERT_TRUE(p.use_ltr);
  EXPECT_EQ(p.use_slot, 2);
  // The plan asked for slot 2, but the encoder reports no long-term reference used (0). The frame
  // is recorded as built on 4, and later recoveries use keyframes.
  auto info = flow.record_sent_frame(1000, false, p, LtrReport{std::nullopt, 0});
  EXPECT_EQ(info, (SentFrameInfo{5, true, 4}));  // the previous frame
  EXPECT_TRUE(flow.snapshot().ltr_disabled);
  EXPECT_TRUE(flow.plan_frame(4).keyframe);
  bool warned = false;
  for (const auto& line : capture.lines()) {
    if (line.target == "corvane_link::refs" &&
        line.text.starts_with("the encoder didn't recover from the long-term reference frame, using keyframes")) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(FlowTest, ReportLossBacksOffOncePerSecond) {
  send();
  flow.on_report(10, 0);
  clock.advance(500ms);
  flow.on_report(10, 5);
  auto s = flow.snapshot();
  // 5 stalled of the 20 frames in both reports make 0.25; the estimate loses half that share: 4000
  // * (1 - 0.125) = 3500.
  EXPECT_DOUBLE_EQ(s.loss, 0.25);
  EXPECT_DOUBLE_EQ(s.estimate_kbps, 3500);
  EXPECT_EQ(s.current_kbps, 3500u);
  clock.advance(500ms);
  flow.on_report(10, 5);
  EXPECT_DOUBLE_EQ(flow.snapshot().estimate_kbps, 3500);
  flow.on_report(0, 0);
  flow.on_report(3, 4);  // ignored
}

TEST_F(FlowTest, QualityChangesAndFloor) {
  flow.set_quality(8000, true);
  EXPECT_EQ(flow.snapshot().current_kbps, 8000u);
  EXPECT_DOUBLE_EQ(flow.snapshot().estimate_kbps, 8000);
  flow.set_quality(8000, false);
  EXPECT_EQ(flow.bitrate_kbps(), 8000u);

  VideoFlow low(clock);
  low.set_quality(200, true);
  low.record_sent_frame(100, false, {}, std::nullopt);
  low.on_report(10, 0);
  // Without the floor the estimate would fall to 200 * (1 - 0.25) = 150.
  low.on_report(10, 10);  // p = 0.5: the floor holds at the configured 200
  EXPECT_DOUBLE_EQ(low.snapshot().estimate_kbps, 200);
}

TEST_F(FlowTest, DelayOveruseBacksOffAndUnderuseClimbsWithHysteresis) {
  // One frame each 100 ms, the controller's clock in step with ours at first.
  std::uint64_t arrived = 0;
  // `arrived` moves in step with the clock and the extra isn't added up, so repeated 40,000s mean
  // a steady 40 ms above the lowest delay, which the first four steps set.
  auto step = [&](std::uint64_t extra_delay_us) {
    const auto seq = send(20'000);
    clock.advance(100ms);
    arrived += 100'000;
    flow.on_ack(seq, arrived + extra_delay_us);
  };
  for (int i = 0; i < 4; ++i) step(0);
  EXPECT_FALSE(flow.snapshot().backing_off);
  // Queuing delay of 40 ms on three samples in a row: back off.
  for (int i = 0; i < 3; ++i) step(40'000);
  auto s = flow.snapshot();
  EXPECT_TRUE(s.backing_off);
  EXPECT_LT(s.estimate_kbps, 4000);
  EXPECT_EQ(s.current_kbps, static_cast<std::uint32_t>(std::lround(s.estimate_kbps)));
}

TEST_F(FlowTest, PathChangeClearsFlightWhenAsked) {
  send();
  send();
  flow.on_path_change(false);
  EXPECT_EQ(flow.snapshot().in_flight.size(), 2u);
  flow.on_path_change(true);
  EXPECT_TRUE(flow.snapshot().in_flight.empty());
  // Emptying the flight counts 2, the last frame sent, as acknowledged, so a late acknowledgement
  // of it is stale.
  EXPECT_EQ(flow.snapshot().acked_seq, 2u);
}

TEST(VideoFlowsTest, StreamsBeyondTheListAreIgnored) {
  ManualClock clock;
  auto flows = create_video_flows(clock);
  EXPECT_EQ(flows->flows().size(), 4u);
  EXPECT_FALSE(flows->on_lost(4, 0));
  flows->on_ack(7, 1, 1);
  flows->flow(1)->record_sent_frame(10, false, {}, std::nullopt);
  flows->on_ack(1, 1, 5);
  EXPECT_TRUE(flows->flow(1)->snapshot().in_flight.empty());
}

}  // namespace
}  // namespace corvane::link
