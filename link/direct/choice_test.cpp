#include "link/direct/choice.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::link::direct {
namespace {

using namespace std::chrono_literals;

const Instant kStart{std::chrono::hours(1)};

Instant at(double seconds) {
  return kStart + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds));
}

// Drives the choice tick by tick: each tick evaluates, then the echoes of
// its probes come back at once with the round-trip times the scenario gives
// for that moment (none: no echo on that path).
struct Ticks {
  using Rtt = std::function<std::optional<double>(double)>;
  struct Event {
    double at;
    PathSwitch to;
  };
  std::vector<Event> until(double end, const Rtt& relay, const Rtt& direct) {
    std::vector<Event> out;
    for (; now <= end + 1e-9; now += 0.25) {
      if (auto s = choice.evaluate(at(now))) out.push_back({now, *s});
      if (auto r = relay(now)) choice.add_sample(PathKind::Relay, *r, at(now));
      if (auto d = direct(now)) choice.add_sample(PathKind::Direct, *d, at(now));
    }
    return out;
  }
  MediaPathChoice choice;
  double now = 0;
};

Ticks::Rtt constant(double ms) {
  return [ms](double) { return std::optional(ms); };
}
std::optional<double> silent(double) { return std::nullopt; }

TEST(MediaPathChoice, FirstMoveNeedsThreeSamplesAndNoWaiting) {
  Ticks run;
  auto events = run.until(2, constant(30), constant(20));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_DOUBLE_EQ(events[0].at, 0.75);
  EXPECT_EQ(events[0].to, (PathSwitch{PathKind::Direct, false}));
}

TEST(MediaPathChoice, DirectMayBeUpToTwoMillisecondsSlowerThanTheRelay) {
  struct Case {
    double relay, direct;
    bool moves;
  };
  for (const auto& c : {Case{30, 31.5, true}, Case{30, 32.5, false}, Case{30, 29, true}}) {
    Ticks run;
    const auto events = run.until(3, constant(c.relay), constant(c.direct));
    EXPECT_EQ(!events.empty(), c.moves) << c.relay << " " << c.direct;
  }
}

TEST(MediaPathChoice, RelayWithoutEchoesNeverKeepsMediaFromTheDirectPath) {
  Ticks run;
  const auto events = run.until(2, silent, constant(500));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].to.to, PathKind::Direct);
}

TEST(MediaPathChoice, BackToTheRelayOnlyAfterItIsClearlyFasterForThreeSeconds) {
  struct Case {
    double relay, slower_direct;
    bool back;
  };
  // The margin is 10 % of the relay minimum, at least 5 ms.
  for (const auto& c : {Case{20, 25, false}, Case{20, 26, true}, Case{100, 110, false}, Case{100, 111, true}}) {
    Ticks run;
    // Direct fast for 2 s (media moves), then slower for good. The old fast
    // samples age out of the 40-sample window after 10 s.
    const auto events = run.until(30, constant(c.relay), [&](double t) {
      return std::optional(t < 2 ? 1.0 : c.slower_direct);
    });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].to.to, PathKind::Direct);
    if (!c.back) {
      EXPECT_EQ(events.size(), 1u) << c.relay;
      continue;
    }
    ASSERT_EQ(events.size(), 2u) << c.relay;
    EXPECT_EQ(events[1].to, (PathSwitch{PathKind::Relay, false}));
    // The window holds 1 ms samples until the tick at 11.75 s; from the
    // next tick the relay is better, and the move waits 3 s more.
    EXPECT_DOUBLE_EQ(events[1].at, 12.0 + 3.0);
  }
}

TEST(MediaPathChoice, SilentDirectPathLosesMediaAfterFourMinimaOrOneSecond) {
  struct Case {
    double direct_ms;
    double stale_after;
  };
  for (const auto& c : {Case{10, 1.0}, Case{400, 1.6}}) {
    MediaPathChoice choice;
    for (int i = 0; i < 3; ++i) choice.add_sample(PathKind::Direct, c.direct_ms, at(0));
    EXPECT_TRUE(path_is_fresh(choice.direct(), at(c.stale_after - 0.01)));
    EXPECT_FALSE(path_is_fresh(choice.direct(), at(c.stale_after)));
    ASSERT_EQ(choice.evaluate(at(0)), (PathSwitch{PathKind::Direct, false}));
    EXPECT_EQ(choice.evaluate(at(c.stale_after)), (PathSwitch{PathKind::Relay, true}));
  }
  EXPECT_FALSE(path_is_fresh(PathStats{}, at(0)));
}

TEST(MediaPathChoice, AfterALossTheDirectPathWaitsFiveSecondsThenTwo) {
  Ticks run;
  auto first = run.until(1, constant(30), constant(10));
  ASSERT_EQ(first.size(), 1u);
  // The media writer stalls at 1.1 s; echoes keep coming fine.
  EXPECT_EQ(run.choice.stalled(at(1.1)), (PathSwitch{PathKind::Relay, true}));
  EXPECT_FALSE(run.choice.on_direct());
  auto later = run.until(10, constant(30), constant(10));
  ASSERT_EQ(later.size(), 1u);
  // Ready at 6.1 s; conditions must then hold 2 s: from the tick at 6.25 s.
  EXPECT_DOUBLE_EQ(later[0].at, 8.25);
  EXPECT_EQ(later[0].to.to, PathKind::Direct);
}

TEST(MediaPathChoice, StallWhileOnTheRelayRenewsTheHold) {
  Ticks run;
  run.choice.stalled(at(0));
  auto events = run.until(5.5, constant(30), constant(10));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_DOUBLE_EQ(events[0].at, 5.0);
}

TEST(MediaPathChoice, EchoTimesAreMicrosecondsAndNeverNegative) {
  EXPECT_DOUBLE_EQ(probe_rtt_ms(1'500'000, 1'000'000), 500.0);
  EXPECT_DOUBLE_EQ(probe_rtt_ms(1'000'000, 1'000'001), 0.0);
  PathStats s;
  for (int i = 0; i < 45; ++i) s.add(i, at(0));
  EXPECT_EQ(s.samples.size(), kSampleWindow);
  EXPECT_EQ(s.minimum(), 5.0);
}

}  // namespace
}  // namespace corvane::link::direct
