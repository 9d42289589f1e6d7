// The statistics arithmetic: round-trip smoothing with jitter, the rates of
// a tick and the halving stall share.
#include "link/controller/stats.h"

#include <gtest/gtest.h>

namespace corvane::link::controller {
namespace {

TEST(SessionStats, RoundTripSamplesSmoothWithJitterFromTheSecond) {
  SessionStats s(Clock::time_point{});
  s.round_trip_sample(10);
  EXPECT_EQ(s.rtt, 10.0f);
  EXPECT_EQ(s.jitter, std::nullopt);
  s.round_trip_sample(20);
  EXPECT_FLOAT_EQ(*s.rtt, 13.0f);
  EXPECT_EQ(s.last_rtt, 20.0f);
  EXPECT_FLOAT_EQ(*s.jitter, 10.0f);
  s.round_trip_sample(16);
  EXPECT_FLOAT_EQ(*s.jitter, 10.0f * 0.75f + 4.0f * 0.25f);
}

TEST(SessionStats, TheFirstEventIsAllZeroAndNull) {
  SessionStats s(Clock::time_point{});
  EXPECT_EQ(s.event(false), (event::Stats{0, 0, std::nullopt, std::nullopt, 0, 0, 0, 0, false}));
}

TEST(SessionStats, ATickGivesRatesAndStartsTheCountsAgain) {
  SessionStats s(Clock::time_point{});
  s.frames_by_stream = {30, 12, 0, 0};
  s.bytes = 1'250'000;
  s.frames_total = 42;
  s.tick(1.0);
  EXPECT_FLOAT_EQ(s.frame_rate, 30);
  EXPECT_FLOAT_EQ(s.kbps, 10000);
  EXPECT_EQ(s.frames_by_stream, (std::array<std::uint32_t, 4>{}));
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_EQ(s.frames_total, 42u);
  // A clock that went backwards counts as a thousandth of a second.
  s.frames_by_stream[1] = 1;
  s.tick(0);
  EXPECT_FLOAT_EQ(s.frame_rate, 1000);
}

TEST(SessionStats, TheStallShareHalvesAndFallsToZero) {
  struct Step {
    std::uint32_t reported, stalled, acked;
    float expected;
  };
  // Frames the receivers skipped count as late; more late frames than
  // reported ones make the sample 100.
  const Step steps[] = {{100, 10, 0, 5}, {0, 0, 0, 2.5}, {0, 0, 0, 1.25}, {4, 0, 10, 50.625f}, {0, 0, 0, 25.3125f}};
  SessionStats s(Clock::time_point{});
  for (const Step& st : steps) {
    s.reported_frames = st.reported;
    s.reported_stalled = st.stalled;
    s.receiver_acked = st.acked;
    s.tick(1);
    EXPECT_FLOAT_EQ(s.stall_pct, st.expected);
    EXPECT_EQ(s.reported_frames + s.reported_stalled + s.receiver_acked, 0u);
  }
  SessionStats t(Clock::time_point{});
  t.stall_pct = 0.0999f;
  t.tick(1);
  EXPECT_EQ(t.stall_pct, 0.0f);
}

}  // namespace
}  // namespace corvane::link::controller
