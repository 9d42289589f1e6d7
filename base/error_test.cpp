#include "base/error.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Error, PlainAndAlternateRendering) {
  Error root = Error::from_code(std::make_error_code(std::errc::permission_denied));
  Error e = Error("can't open the file", root).context("can't create the configuration file");
  EXPECT_EQ(fmt::format("{}", e), "can't create the configuration file");
  EXPECT_EQ(fmt::format("{:#}", e),
            "can't create the configuration file: can't open the file: Permission denied");
  EXPECT_EQ(e.code(), std::errc::permission_denied);
}

TEST(Error, ResultHelpers) {
  Result<int> bad = fail("can't parse {}", "x");
  Result<int> wrapped = with_context(bad, "can't load");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().chain(), "can't load: can't parse x");
  Result<int> good = with_context(Result<int>(3), "unused");
  EXPECT_EQ(*good, 3);
}

}  // namespace
}  // namespace corvane
