#include "base/log.h"

#include <gtest/gtest.h>

namespace corvane::log {
namespace {

struct FilterCase {
  std::string_view filter;
  std::string_view target;
  Level expected;
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {
 protected:
  void TearDown() override { ASSERT_TRUE(set_filter(kDefaultFilter)); }
};

TEST_P(LogFilter, LongestMatchingDirectiveWins) {
  const auto& c = GetParam();
  ASSERT_TRUE(set_filter(c.filter));
  EXPECT_EQ(level_for(c.target), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Directives, LogFilter,
    ::testing::Values(
        FilterCase{kDefaultFilter, "corvane_link::net", Level::info},
        FilterCase{kDefaultFilter, "ngtcp2", Level::warn},
        FilterCase{kDefaultFilter, "ngtcp2::conn", Level::warn},
        FilterCase{"debug", "corvane_proto::cbor", Level::debug},
        FilterCase{"warn,corvane_link=debug", "corvane_link::net", Level::debug},
        FilterCase{"warn,corvane_link=debug", "corvane_linkage", Level::warn},
        FilterCase{"corvane_link=debug,corvane_link::net=trace", "corvane_link::net::x",
                   Level::trace},
        FilterCase{"corvane_link=info", "corvane_proto", Level::err}));

TEST(LogFilter, MalformedFilterChangesNothing) {
  ASSERT_TRUE(set_filter("info"));
  EXPECT_FALSE(set_filter("corvane=loud"));
  EXPECT_EQ(level_for("corvane"), Level::info);
  ASSERT_TRUE(set_filter(kDefaultFilter));
}

TEST(LogCapture, RecordsLinesBelowTheFilterWithTargetAndLevel) {
  Capture capture;
  get("corvane_proto::cbor")->debug("skipping an item from a newer version variant={}", 9);
  EXPECT_TRUE(capture.contains("corvane_proto::cbor", Level::debug,
                               "skipping an item from a newer version variant=9"));
  EXPECT_FALSE(capture.contains("corvane_proto::cbor", Level::info, "skipping"));
  EXPECT_EQ(capture.count("corvane_proto::cbor", Level::debug, "skipping"), 1u);
}

}  // namespace
}  // namespace corvane::log
