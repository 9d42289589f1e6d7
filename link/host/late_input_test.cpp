#include "link/host/late_input.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace corvane::link::host {
namespace {

using namespace std::chrono_literals;

// Observations are given as (time since the epoch, one-way offset in µs):
// the stamp is the elapsed time minus the offset.
class LateInput : public ::testing::Test {
 protected:
  bool at(Clock::duration since_epoch, std::int64_t offset_us) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    return detector.observe(static_cast<std::uint64_t>(elapsed - offset_us), epoch + since_epoch);
  }
  std::size_t resyncs() const {
    std::size_t n = 0;
    for (const auto& l : capture.lines()) {
      if (l.target == "corvane_link::host::clock" && l.level == log::Level::warn &&
          l.text == "input has been arriving late for 5s, the network path got slower: resynchronizing") {
        ++n;
      }
    }
    return n;
  }
  log::Capture capture;
  Clock::time_point epoch = Clock::time_point{} + 1000s;
  LateInputDetector detector{epoch};
};

TEST_F(LateInput, FirstObservationSetsTheBaseline) {
  EXPECT_FALSE(at(0s, 5'000'000));
  EXPECT_EQ(detector.baseline(), 5'000'000);
}

TEST_F(LateInput, LateMeansMoreThanTwoSecondsAboveTheRisingBaseline) {
  EXPECT_FALSE(at(1s, 1'000'000));
  EXPECT_FALSE(at(1s + 10ms, 3'000'010));  // floor 1,000,010: exactly 2 s above
  EXPECT_TRUE(at(1s + 20ms, 3'000'021));   // floor 1,000,020: 1 µs more
}

TEST_F(LateInput, APathSlowingByOneMicrosecondPerMillisecondIsFollowed) {
  for (int i = 0; i <= 3000; ++i) EXPECT_FALSE(at(i * 100ms, 100 * i)) << i;
  LateInputDetector faster(epoch);
  bool late = false;
  // 3 µs per millisecond: 2 µs above the allowed rise for every millisecond.
  for (std::int64_t i = 0; i <= 3000 && !late; ++i) {
    late = faster.observe(static_cast<std::uint64_t>(i * 1'000'000 - 3000 * i), epoch + i * 1s);
  }
  EXPECT_TRUE(late);
}

TEST_F(LateInput, AfterMoreThanFiveSecondsOfLatenessTheSlowerPathIsAdopted) {
  EXPECT_FALSE(at(0s, 0));
  EXPECT_TRUE(at(10s, 9'000'000));
  EXPECT_TRUE(at(13s, 9'000'000));
  EXPECT_TRUE(at(15s, 9'000'000));  // exactly 5 s into the run
  EXPECT_EQ(resyncs(), 0u);
  EXPECT_FALSE(at(15s + 1ms, 9'000'000));
  EXPECT_EQ(resyncs(), 1u);
  EXPECT_EQ(detector.baseline(), 9'000'000);
  EXPECT_FALSE(at(16s, 9'500'000));
}

TEST_F(LateInput, AnOnTimeObservationEndsTheRun) {
  EXPECT_FALSE(at(0s, 0));
  EXPECT_TRUE(at(1s, 3'000'000));
  EXPECT_FALSE(at(4s, 0));
  EXPECT_TRUE(at(7s, 3'000'000));  // a new run starts here
  EXPECT_TRUE(at(12s, 3'000'000));
  EXPECT_FALSE(at(12s + 1ms, 3'000'000));
  EXPECT_EQ(resyncs(), 1u);
}

TEST_F(LateInput, ClocksSteppingBackAndWrappingStampsNeverFail) {
  EXPECT_FALSE(detector.observe(UINT64_MAX, epoch - 5s));  // before the epoch: elapsed 0
  EXPECT_FALSE(detector.observe(0, epoch - 10s));
  EXPECT_FALSE(detector.observe(UINT64_MAX - 7, epoch + 1s));
}

// Stamps the controller chooses can put the offset at either end of the i64
// range; the detector's arithmetic must stay defined there (the sanitizer
// build stops at a signed overflow).
TEST_F(LateInput, ExtremeStampsAreJudgedWithoutOverflow) {
  constexpr std::uint64_t kMaxOffset = std::uint64_t{1} << 63;  // elapsed - t: INT64_MIN at elapsed 0
  struct Case {
    const char* name;
    std::uint64_t first, second;  // stamps at elapsed 0 and 1 s
    bool second_late;
  };
  const Case cases[] = {
      // Offset INT64_MIN, then INT64_MAX: far above the baseline.
      {"lowest, then highest", kMaxOffset, kMaxOffset + 1'000'001, true},
      // Offset INT64_MAX, whose rise would pass the top, then near INT64_MIN.
      {"highest, then lowest", kMaxOffset + 1, kMaxOffset - 1'000'000, false},
      {"wrapped to zero", UINT64_MAX, 1'000'000 + 5, false},
      {"zero, then the largest stamp", 0, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LateInputDetector d(epoch);
    EXPECT_FALSE(d.observe(c.first, epoch));
    EXPECT_EQ(d.observe(c.second, epoch + 1s), c.second_late);
    // Ten minutes on, with a stamp that moved as far: on time again (after
    // a late run, by resynchronising).
    EXPECT_FALSE(d.observe(c.second + 600'000'000, epoch + 1s + 10min));
  }
}

}  // namespace
}  // namespace corvane::link::host
