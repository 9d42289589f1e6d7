/*
 * Checks the text building on a table of made-up values, and the single computation on a scoped
 * platform. The table test calls describe_host_platform directly and needs no set-up. The fixture
 * tests go through the value kept for the whole process, so the fixture empties it before and
 * after each of them.
 */
#include "src/host/platform_info.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system.h"

namespace corvane::host {
namespace {

using std::nullopt;

TEST(HostPlatformInfo, NameAndOperatingSystemText) {
  struct Case {
    const char* name;
    PlatformValues values;
    std::string computer_name;
    std::string os;
  };
  // Values stand in the member order of PlatformValues: both names, product name, build, display
  // version. Builds 21999 and 22000 lie on the two sides of the limit. With build 22631 but no
  // product name the text stays "Windows", as it holds no "Windows 10" to replace.
  const Case cases[] = {
      {"all there", {"DESK-7", "ignored", "Windows 10 Pro", "19045", "22H2"}, "DESK-7", "Windows 10 Pro 22H2"},
      {"COMPUTERNAME unset", {nullopt, "laptop", "Windows 10 Pro", "19045", nullopt}, "laptop", "Windows 10 Pro"},
      {"no name at all", {nullopt, nullopt, nullopt, nullopt, nullopt}, "", "Windows"},
      {"build 22000 reads Windows 11", {"a", nullopt, "Windows 10 Home", "22000", "21H2"}, "a", "Windows 11 Home 21H2"},
      {"every occurrence", {"a", nullopt, "Windows 10 / Windows 10", "+26100", nullopt}, "a",
       "Windows 11 / Windows 11"},
      {"build 21999", {"a", nullopt, "Windows 10 Pro", "21999", "21H1"}, "a", "Windows 10 Pro 21H1"},
      {"a build that doesn't parse", {"a", nullopt, "Windows 10 Pro", "22000a", "23H2"}, "a", "Windows 10 Pro 23H2"},
      {"a build beyond 32 bits", {"a", nullopt, "Windows 10 Pro", "4294967296", nullopt}, "a", "Windows 10 Pro"},
      {"a negative build", {"a", nullopt, "Windows 10 Pro", "-22000", nullopt}, "a", "Windows 10 Pro"},
      {"two plus signs", {"a", nullopt, "Windows 10 Pro", "++22000", nullopt}, "a", "Windows 10 Pro"},
      {"only the display version", {"a", nullopt, nullopt, "22631", "23H2"}, "a", "Windows 23H2"},
      {"an empty COMPUTERNAME is a value", {"", "laptop", "Debian GNU/Linux", nullopt, "12"}, "",
       "Debian GNU/Linux 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = describe_host_platform(c.values);
    EXPECT_EQ(info.computer_name, c.computer_name);
    EXPECT_EQ(info.os, c.os);
  }
}

// system_ is built before the constructor body and destroyed after the destructor body, so both
// resets run while it is in place.
class HostPlatformInfoOnce : public ::testing::Test {
 protected:
  HostPlatformInfoOnce() { testing::reset_host_platform_info(); }
  ~HostPlatformInfoOnce() override { testing::reset_host_platform_info(); }
  platform::testing::ScopedSystem system_;
};

TEST_F(HostPlatformInfoOnce, IsComputedOnceFromThePlatformsAnswers) {
  system_.environment("COMPUTERNAME", nullopt)
      .environment("HOSTNAME", "studio")
      .windows_version("ProductName", "Windows 10 Enterprise")
      .windows_version("CurrentBuild", "22631")
      .windows_version("DisplayVersion", "23H2");
  // Sized up front, so each thread writes its own element and the vector never moves.
  std::vector<const HostPlatformInfo*> seen(8);
  {
    // The threads join at the end of this block, before seen is read.
    std::vector<std::jthread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = &host_platform_info(); });
  }
  // Equal addresses prove one shared object, not just equal text.
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->computer_name, "studio");
  EXPECT_EQ(seen[0]->os, "Windows 11 Enterprise 23H2");
  // Later changes are not seen: the values are fixed for the process.
  system_.computer_name("other");
  EXPECT_EQ(host_platform_info().computer_name, "studio");
}

TEST_F(HostPlatformInfoOnce, LinuxAnswersGiveANameAndTheDistribution) {
  const auto& info = host_platform_info();
  EXPECT_FALSE(info.computer_name.empty());
  EXPECT_FALSE(info.os.empty());
  // Plain "Windows" is what comes out when neither a product name nor a display version is found.
  EXPECT_NE(info.os, "Windows");
}

}  // namespace
}  // namespace corvane::host
