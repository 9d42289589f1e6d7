// Frame pacing as tables on instants of a manual clock: the interval, the
// deadline's cadence and its restart after a late picture, the capture wait
// limit, the repeat decision, refinement of a still picture, frame budgets,
// and admission by the stream's flow with the budgets the pipeline asks for.
#include "src/host/pace.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "link/flow.h"
#include "tests/support/eventually.h"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;

TEST(FramePacing, IntervalOfEveryRateHasNoDivisionByZero) {
  const ManualClock clock;
  struct Case {
    std::uint8_t fps;
    std::chrono::nanoseconds interval;
  };
  for (const Case c : {Case{0, 1s}, Case{1, 1s}, Case{2, 500ms}, Case{60, 16'666'666ns}, Case{144, 6'944'444ns}}) {
    FramePacing pacing(30, clock.now());
    pacing.set_interval(c.fps);
    EXPECT_EQ(pacing.interval(), c.interval) << int(c.fps);
  }
}

TEST(FramePacing, PicturesOnTimeKeepTheCadenceAndALateOneRestartsIt) {
  const ManualClock clock;
  const auto t0 = clock.now();
  FramePacing pacing(60, t0);
  const auto i = pacing.interval();
  // The first picture: nothing to wait for, then a deadline one interval on.
  EXPECT_EQ(pacing.take_not_before(), std::nullopt);
  pacing.advance_deadline(t0);
  EXPECT_EQ(pacing.deadline(), t0 + i);
  EXPECT_EQ(pacing.take_not_before(), t0 + i - i / 4);

  // Pictures that come early: deadlines lie interval - interval/64 apart.
  auto previous = *pacing.deadline();
  for (int n = 0; n < 5; ++n) {
    pacing.advance_deadline(previous - i / 2);
    EXPECT_EQ(*pacing.deadline() - previous, i - i / 64) << n;
    EXPECT_EQ(pacing.take_not_before(), *pacing.deadline() - i / 4);
    previous = *pacing.deadline();
  }
  // A picture three intervals late: the next deadline is its own time + interval.
  const auto late = previous + 3 * i;
  pacing.advance_deadline(late);
  EXPECT_EQ(pacing.deadline(), late + i);

  // A new rate keeps the deadline and paces from it.
  pacing.set_interval(30);
  EXPECT_EQ(pacing.deadline(), late + i);
  EXPECT_EQ(pacing.take_not_before(), late + i - pacing.interval() / 4);
}

TEST(FramePacing, ADeadlineNearTheClocksOriginNeverUnderflows) {
  FramePacing pacing(1, Clock::time_point{});
  pacing.advance_deadline(Clock::time_point{} - 1s + 100ms);  // deadline at 100 ms after the origin
  EXPECT_EQ(pacing.take_not_before(), std::nullopt);           // 250 ms before it doesn't exist
}

TEST(FramePacing, CaptureWaitLimit) {
  const ManualClock clock;
  const auto t0 = clock.now();
  struct Case {
    bool refining;
    std::chrono::nanoseconds now_after_take;
    std::chrono::milliseconds limit;
  };
  // While refining the limit is the time to the refinement deadline (200 ms
  // after the take), rounded up to whole milliseconds, within 1..40 ms.
  const Case cases[] = {
      {false, 0ms, 40ms},         {false, 199ms, 40ms},    {true, 0ms, 40ms},     {true, 170ms, 30ms},
      {true, 189'800us, 11ms},    {true, 199'999us, 1ms},  {true, 200ms, 1ms},    {true, 5s, 1ms},
  };
  for (const auto& c : cases) {
    FramePacing pacing(60, t0);
    if (c.refining) pacing.refine(true, t0);
    EXPECT_EQ(pacing.wait_limit(t0 + c.now_after_take), c.limit)
        << c.refining << " " << c.now_after_take.count();
  }
}

TEST(FramePacing, RepeatDecision) {
  const ManualClock clock;
  const auto t0 = clock.now();
  struct Case {
    bool refining;
    bool keyframe_wanted;
    bool recovery_pending;
    std::chrono::milliseconds now_after_take;
    bool repeat;
  };
  const Case cases[] = {
      // Repeats left: only a quiet round before the refinement deadline skips.
      {true, false, false, 100ms, false},
      {true, false, false, 200ms, true},
      {true, true, false, 100ms, true},
      {true, false, true, 100ms, true},
      // No repeats left: only a wanted keyframe or a recovery repeats.
      {false, false, false, 300ms, false},
      {false, true, false, 0ms, true},
      {false, false, true, 0ms, true},
  };
  for (const auto& c : cases) {
    FramePacing pacing(60, t0);
    if (c.refining) pacing.refine(true, t0);
    EXPECT_EQ(pacing.should_repeat(c.keyframe_wanted, c.recovery_pending, t0 + c.now_after_take), c.repeat)
        << c.refining << c.keyframe_wanted << c.recovery_pending << " " << c.now_after_take.count();
  }
}

// A still screen after motion, round by round as the pipeline runs it: the
// rounds wait on the capture for the wait limit; repeats are encoded once
// the refinement deadline passed, then once a round.
int repeats_of_still_picture(std::size_t repeat_bytes, std::chrono::nanoseconds* first_repeat_after) {
  ManualClock clock;
  FramePacing pacing(60, clock.now());
  const auto taken = clock.now();
  pacing.refine(true, taken);  // the last new picture
  int repeats = 0;
  for (int round = 0; round < 100; ++round) {
    clock.advance(pacing.wait_limit(clock.now()));
    if (!pacing.should_repeat(false, false, clock.now())) continue;
    if (repeats == 0) *first_repeat_after = clock.now() - taken;
    ++repeats;
    pacing.refine(false, clock.now());
    pacing.after_repeat(repeat_bytes, false);
  }
  return repeats;
}

TEST(FramePacing, AStillPictureIsRefinedEightTimesAtMostFewerWhenRepeatsComeOutSmall) {
  std::chrono::nanoseconds first{};
  EXPECT_EQ(repeats_of_still_picture(5000, &first), 8);
  EXPECT_EQ(first, 200ms);
  EXPECT_EQ(repeats_of_still_picture(511, &first), 1);
  EXPECT_EQ(repeats_of_still_picture(512, &first), 8);
}

TEST(FramePacing, ASmallRepeatAskedToBeAKeyframeKeepsRefining) {
  const ManualClock clock;
  FramePacing pacing(60, clock.now());
  pacing.refine(true, clock.now());
  pacing.after_repeat(100, true);
  EXPECT_EQ(pacing.repeats_left(), kRefineRepeats);
  pacing.refine(false, clock.now());
  EXPECT_EQ(pacing.repeats_left(), kRefineRepeats - 1);
  pacing.after_repeat(100, false);
  EXPECT_EQ(pacing.repeats_left(), 0);
  pacing.refine(false, clock.now());  // never below 0
  EXPECT_EQ(pacing.repeats_left(), 0);
}

TEST(FrameBudget, IsTheFramesShareOfTheRate) {
  struct Case {
    std::uint32_t kbps;
    std::uint8_t fps;
    std::uint64_t bytes;
  };
  for (const Case c : {Case{8000, 60, 16'666}, Case{8000, 0, 1'000'000}, Case{8000, 1, 1'000'000},
                       Case{100'000, 30, 416'666}, Case{0, 60, 0}}) {
    EXPECT_EQ(frame_budget_bytes(c.kbps, c.fps), c.bytes) << c.kbps << "@" << int(c.fps);
  }
  EXPECT_EQ(encoded_frame_budget(33'554'408), 33'554'432u);
}

// Admission by the stream's flow: frames in flight, their bytes, the rate,
// and the budget asked for. With no round trip measured the window is 150 ms
// of the rate, at least 16 KiB.
TEST(FrameAdmission, WindowFramesInFlightAndBudget) {
  struct Case {
    std::uint32_t kbps;
    std::vector<std::uint64_t> in_flight;
    std::uint64_t budget;
    bool admitted;
  };
  const Case cases[] = {
      {8000, {}, 5'000'000, true},                         // nothing in flight: anything goes
      {8000, {100'000}, 50'000, true},                     // window 150 000 bytes
      {8000, {100'000}, 50'001, false},
      {100, {10'000}, 6'384, true},                        // 1875 bytes counts as 16384
      {100, {10'000}, 6'385, false},
      {100'000, std::vector<std::uint64_t>(31, 10), 10, true},
      {100'000, std::vector<std::uint64_t>(32, 10), 1, false},  // 32 in flight: never
  };
  for (const auto& c : cases) {
    ManualClock clock;
    link::VideoFlow flow(clock);
    flow.set_quality(c.kbps, false);
    for (auto bytes : c.in_flight) flow.record_sent_frame(bytes, false, {}, std::nullopt);
    std::stop_source stop;
    std::atomic<int> answer{-1};
    std::jthread sender([&] { answer = flow.wait_for_room(c.budget, stop.get_token()) ? 1 : 0; });
    if (c.admitted) {
      EXPECT_TRUE(eventually([&] { return answer == 1; }, 2000ms)) << c.budget;
    } else {
      // Refused frames wait in 50 ms slices until the pipeline stops.
      std::this_thread::sleep_for(60ms);
      EXPECT_EQ(answer, -1) << c.budget;
      stop.request_stop();
      EXPECT_TRUE(eventually([&] { return answer == 0; }, 2000ms));
    }
  }
}

}  // namespace
}  // namespace corvane::host
