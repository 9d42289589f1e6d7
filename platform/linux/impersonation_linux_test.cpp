#include "platform/impersonation.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

bool can_create(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(p.c_str());
  return true;
}

TEST(ThreadImpersonation, ChecksTheThreadsFileCallsAsTheUserUntilTheGuardGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a thread's rights needs root";
  std::string pattern = (fs::temp_directory_path() / "corvane-imp-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  ::chmod(dir.c_str(), 0700);  // root's alone
  const UserAccount nobody{.uid = 65534, .gid = 65534, .name = "nobody", .home = "/", .shell = "", .groups = {65534}};
  bool as_user = true;
  bool other_thread = false;
  bool took = false;
  {
    // A thread that was running before: threads started meanwhile would
    // inherit the rights of the thread that starts them.
    std::promise<void> go;
    std::jthread other([&, started = go.get_future()] {
      started.wait();
      other_thread = can_create(dir / "b");
    });
    auto guard = impersonate_on_thread(nobody);
    took = guard.has_value();
    if (took) as_user = can_create(dir / "a");
    go.set_value();
    other.join();
  }
  const bool after = can_create(dir / "c");
  fs::remove_all(dir);
  ASSERT_TRUE(took);
  EXPECT_FALSE(as_user);
  EXPECT_TRUE(other_thread);  // the process's other threads keep their rights
  EXPECT_TRUE(after);
}

TEST(ThreadImpersonation, FailsWithoutTheRightToChange) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may change";
  const UserAccount someone{.uid = ::geteuid() + 1, .gid = ::getegid(), .name = "someone", .home = "/", .shell = "", .groups = {}};
  const auto guard = impersonate_on_thread(someone);
  ASSERT_FALSE(guard.has_value());
  EXPECT_NE(guard.error().message().find("can't act as someone"), std::string::npos);
}

}  // namespace
}  // namespace corvane::platform
