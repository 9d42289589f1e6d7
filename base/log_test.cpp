/*
 * Checks the filter directives, the capture of log lines and the text of a formatted line. The
 * filter is shared by the whole process, so the tests that change it put kDefaultFilter back for
 * those that follow. Line layout is tested on a message built by hand, without a logger or sink.
 */
#include "base/log.h"
#include "base/log_modes.h"

#include <regex>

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

// "corvane_linkage" merely begins with the text of a directive's target; without a "::" after it
// the directive doesn't apply, and the bare "warn" does. In the last case nothing matches and
// there is no bare default, which leaves errors only.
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
  // This test doesn't use the fixture above, so its TearDown doesn't run here and the filter is
  // restored by hand.
  ASSERT_TRUE(set_filter(kDefaultFilter));
}

TEST(LogCapture, RecordsLinesBelowTheFilterWithTargetAndLevel) {
  // The debug line below is under the default "info" level, so it is recorded only because a
  // capture ignores the filter. The capture has to exist before the line is logged.
  Capture capture;
  get("corvane_proto::cbor")->debug("skipping an item from a newer version variant={}", 9);
  EXPECT_TRUE(capture.contains("corvane_proto::cbor", Level::debug,
                               "skipping an item from a newer version variant=9"));
  EXPECT_FALSE(capture.contains("corvane_proto::cbor", Level::info, "skipping"));
  EXPECT_EQ(capture.count("corvane_proto::cbor", Level::debug, "skipping"), 1u);
}

// The message holds views of the target and text, so both must stay alive until format() returns.
// The output buffer has no terminating null, hence the copy by size.
std::string format_with(LineLayout layout, Level level, std::string_view target, std::string_view text) {
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), level,
                                     spdlog::string_view_t(text.data(), text.size()));
  spdlog::memory_buf_t out;
  make_line_formatter(layout)->format(msg, out);
  return std::string(out.data(), out.size());
}

TEST(LogLine, LevelsAreUpperCaseAndRightAlignedInFiveCharacters) {
  const std::pair<Level, std::string_view> cases[] = {{Level::trace, "TRACE"},
                                                      {Level::debug, "DEBUG"},
                                                      {Level::info, " INFO"},
                                                      {Level::warn, " WARN"},
                                                      {Level::err, "ERROR"}};
  for (const auto& [level, shown] : cases) {
    SCOPED_TRACE(std::string(shown));
    EXPECT_EQ(format_with(LineLayout::DebuggerOutput, level, "corvane_lib::winsvc::agent", "agent started pid=7"),
              fmt::format("Corvane: {} corvane_lib::winsvc::agent: agent started pid=7\n", shown));
    const std::string line = format_with(LineLayout::Timestamped, level, "corvane_lib", "app action action=Quit");
    // The time varies, so only its shape is matched, down to six fractional digits. Doubled braces
    // are fmt escapes: {{4}} reaches the regex as {4}, while the single {} takes the padded level.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(fmt::format(R"(\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{{6}}Z {} corvane_lib: app action action=Quit\n)",
                                     shown))))
        << line;
  }
}

}  // namespace
}  // namespace corvane::log
