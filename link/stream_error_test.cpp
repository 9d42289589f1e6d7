/*
 * Checks the exact wording of the read and write stream errors, as `{}` text and `{:?}` debug
 * form, with one table row per variant, and then that width and alignment apply to either form.
 */
#include "link/stream_error.h"

#include <gtest/gtest.h>

namespace corvane::link {
namespace {

struct Shown {
  std::string text;
  std::string debug;
};

// Goes through the fmt formatters instead of calling text() and debug(), so the tables cover the
// formatter specialisations too.
template <class E>
Shown shown(const E& e) {
  return {fmt::format("{}", e), fmt::format("{:?}", e)};
}

TEST(StreamErrors, TextAndDebugFormOfEveryVariant) {
  const std::pair<StreamError, Shown> reads[] = {
      {StreamError::reset(9), {"stream reset by peer (code 9)", "Reset(9)"}},
      {StreamError::connection_lost("timed out"), {"connection lost: timed out", "ConnectionLost(timed out)"}},
      {StreamError::closed_stream(), {"stream closed", "ClosedStream"}},
      {StreamError::too_large(), {"stream payload exceeded limit", "TooLarge"}},
  };
  for (const auto& [error, want] : reads) {
    const Shown got = shown(error);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.debug, want.debug);
    EXPECT_EQ(error.debug(), want.debug);
  }
  const std::pair<StreamWriteError, Shown> writes[] = {
      {StreamWriteError::stopped(4294967295u), {"stream stopped by peer (code 4294967295)", "Stopped(4294967295)"}},
      {StreamWriteError::connection_lost("idle"), {"connection lost: idle", "ConnectionLost(idle)"}},
      {StreamWriteError::closed_stream(), {"stream closed", "ClosedStream"}},
  };
  for (const auto& [error, want] : writes) {
    const Shown got = shown(error);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.debug, want.debug);
    EXPECT_EQ(error.debug(), want.debug);
  }
}

TEST(StreamErrors, StringOptionsApplyToEitherForm) {
  EXPECT_EQ(fmt::format("[{:>15}]", StreamError::closed_stream()), "[  stream closed]");
  // The leading ? selects the debug form and isn't taken as a fill character. "Stopped(1)" has 10
  // characters, so width 10 adds nothing and width 14 below adds four spaces.
  EXPECT_EQ(fmt::format("[{:?<10}]", StreamWriteError::stopped(1)), "[Stopped(1)]");
  EXPECT_EQ(fmt::format("[{:?<14}]", StreamWriteError::stopped(1)), "[Stopped(1)    ]");
}

}  // namespace
}  // namespace corvane::link
