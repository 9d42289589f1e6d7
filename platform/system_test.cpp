#include "platform/system.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(System, RealAnswersAreUsable) {
  auto path = program_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "corvane_platform_test");
  EXPECT_FALSE(computer_name().empty());
  EXPECT_FALSE(os_description().empty());
  EXPECT_NE(user_ui_language(), 0);
}

TEST(System, OverridesApplyWhileInScope) {
  {
    testing::ScopedSystem s;
    s.program_path(std::nullopt).ui_language(0x0804).computer_name("pc").os_description("os");
    EXPECT_FALSE(program_path());
    EXPECT_EQ(primary_language(user_ui_language()), 0x04);
    EXPECT_EQ(computer_name(), "pc");
    EXPECT_EQ(os_description(), "os");
  }
  EXPECT_TRUE(program_path());
}

}  // namespace
}  // namespace corvane::platform
