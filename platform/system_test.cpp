#include "platform/system.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::platform {
namespace {

TEST(System, RealAnswersAreUsable) {
  auto path = program_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "corvane_platform_test");
  // Linux has no COMPUTERNAME of its own: the host name stands in.
  ASSERT_TRUE(environment_variable("COMPUTERNAME"));
  EXPECT_FALSE(environment_variable("COMPUTERNAME")->empty());
  ASSERT_TRUE(windows_version_value("ProductName"));
  EXPECT_FALSE(windows_version_value("ProductName")->empty());
  EXPECT_FALSE(windows_version_value("CurrentBuild"));
  EXPECT_FALSE(windows_version_value("NoSuchValue"));
  EXPECT_NE(user_ui_language(), 0);
}

TEST(System, OverridesApplyWhileInScope) {
  {
    testing::ScopedSystem s;
    s.program_path(std::nullopt).ui_language(0x0804).computer_name("pc").os_description("os");
    s.environment("HOSTNAME", std::nullopt).windows_version("DisplayVersion", "24H2");
    EXPECT_FALSE(program_path());
    EXPECT_EQ(primary_language(user_ui_language()), 0x04);
    EXPECT_EQ(environment_variable("COMPUTERNAME"), "pc");
    EXPECT_FALSE(environment_variable("HOSTNAME"));
    EXPECT_EQ(windows_version_value("ProductName"), "os");
    EXPECT_EQ(windows_version_value("DisplayVersion"), "24H2");
    EXPECT_FALSE(windows_version_value("CurrentBuild"));
  }
  EXPECT_TRUE(program_path());
}

TEST(System, EnvironmentVariablesThatArentUnicodeAreAbsent) {
  ::setenv("CORVANE_TEST_TEXT", "caf\xc3\xa9", 1);
  EXPECT_EQ(environment_variable("CORVANE_TEST_TEXT"), "caf\xc3\xa9");
  for (const char* bad : {"caf\xe9", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "ab\xe2\x82"}) {
    ::setenv("CORVANE_TEST_TEXT", bad, 1);
    EXPECT_FALSE(environment_variable("CORVANE_TEST_TEXT")) << bad;
  }
  ::unsetenv("CORVANE_TEST_TEXT");
  EXPECT_FALSE(environment_variable("CORVANE_TEST_TEXT"));
}

}  // namespace
}  // namespace corvane::platform
