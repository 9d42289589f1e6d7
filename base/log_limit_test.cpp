/*
 * Checks the length cut with a table of texts and the rate limit with a clock advanced by hand,
 * which puts calls exactly on a window's edge.
 */
#include "base/log_limit.h"

#include <gtest/gtest.h>

namespace corvane::log {
namespace {

struct CutCase {
  std::string text;
  std::size_t max;
  std::string expected;
};

class LogCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(LogCut, KeepsShortTextsAndCutsLongOnesOnACharacterBoundary) {
  EXPECT_EQ(cut(GetParam().text, GetParam().max), GetParam().expected);
}

// In the "é" cases, max 3 finds the continuation byte 0xA9 at index 3 and steps back to 2; max 4
// finds 'z' at index 4, so both bytes of the character stay.
INSTANTIATE_TEST_SUITE_P(
    Texts, LogCut,
    ::testing::Values(CutCase{"", 4, ""}, CutCase{"abcd", 4, "abcd"}, CutCase{"abcde", 4, "abcd...(5 bytes)"},
                      // "é" is two bytes: a cut inside it keeps neither.
                      CutCase{"ab\xC3\xA9z", 3, "ab...(5 bytes)"},
                      CutCase{"ab\xC3\xA9z", 4, "ab\xC3\xA9...(5 bytes)"},
                      CutCase{std::string(2 << 20, 'x'), kMaxLoggedText,
                              std::string(kMaxLoggedText, 'x') + "...(2097152 bytes)"}));

TEST(LogRateLimit, LetsABurstThroughPerPeriodAndCountsTheRest) {
  ManualClock clock;
  RateLimit limit(clock, 3, std::chrono::seconds(10));
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += limit.admit() ? 1 : 0;
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(limit.take_suppressed(), 997u);
  EXPECT_EQ(limit.take_suppressed(), 0u);
  // At nine seconds the burst is still spent, so the call is refused and counted. At exactly ten,
  // the >= comparison in admit() opens a new window.
  clock.advance(std::chrono::seconds(9));
  EXPECT_FALSE(limit.admit());
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(limit.admit());
  EXPECT_EQ(limit.take_suppressed(), 1u);
}

TEST(LogRateLimit, LimitedLinesSayHowManyWereLeftOut) {
  Capture capture;
  ManualClock clock;
  RateLimit limit(clock, 2, std::chrono::seconds(10));
  auto logger = get("corvane_base::test");
  // Serials 0 and 1 use up the burst. The other 99998 are counted and return before any
  // formatting; the next admitted line collects that count.
  for (int i = 0; i < 100000; ++i) limited(limit, *logger, Level::warn, "ignoring a message serial={}", i);
  clock.advance(std::chrono::seconds(10));
  limited(limit, *logger, Level::warn, "ignoring a message serial={}", 7);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "ignoring a message serial=0");
  EXPECT_EQ(lines[1].text, "ignoring a message serial=1");
  EXPECT_EQ(lines[2].text, "ignoring a message serial=7 suppressed=99998");
  EXPECT_EQ(lines[2].level, Level::warn);
}

}  // namespace
}  // namespace corvane::log
