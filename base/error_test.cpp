/*
 * Checks what can be read back through a chain of causes, its text, its error code and its
 * attached values, after context has been wrapped around the error that holds them.
 */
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
  // The code sits two causes down, on root; neither error wrapped around it carries one, so the
  // search goes on to it.
  EXPECT_EQ(e.code(), std::errc::permission_denied);
}

TEST(Error, ResultHelpers) {
  Result<int> bad = fail("can't parse {}", "x");
  // bad goes in by copy, so it still holds its own error afterwards.
  Result<int> wrapped = with_context(bad, "can't load");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().chain(), "can't load: can't parse x");
  Result<int> good = with_context(Result<int>(3), "unused");
  EXPECT_EQ(*good, 3);
}

struct Kind {
  int n;
};

TEST(Error, DetailIsFoundThroughAddedContext) {
  Error e = Error("relay said no").with_detail(Kind{7}).context("can't connect").context("x");
  ASSERT_NE(e.find_detail<Kind>(), nullptr);
  EXPECT_EQ(e.find_detail<Kind>()->n, 7);
  EXPECT_EQ(e.find_detail<int>(), nullptr);
  // The outermost value wins when several are attached.
  Error outer = Error("outer", e).with_detail(Kind{1});
  EXPECT_EQ(outer.find_detail<Kind>()->n, 1);
}

}  // namespace
}  // namespace corvane
