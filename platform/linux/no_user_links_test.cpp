#include "platform/linux/no_user_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/impersonation.h"
#include "platform/process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_user.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Whether only root can change what `folder` is: it and every folder above
// it are root's, and the ones that others may write keep the sticky bit.
bool only_root_changes(const fs::path& folder) {
  for (fs::path p = folder;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) < 0 || st.st_uid != 0) return false;
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    if (p == p.parent_path()) return true;
  }
}

// The links a user's home may be reached through, as the user walks them:
// links root made in root's folders lead on, every other one is refused.
TEST(NoUserLinks, FollowsOnlyLinksRootAloneCanHaveMadeOrChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "making links of root's and a user's needs root";
  auto made = corvane::testing::TestUser::make();
  if (!made) GTEST_SKIP() << made.error();
  const auto& user = **made;
  auto account = lookup_user(user.uid());
  ASSERT_TRUE(account) << account.error().chain();
  corvane::testing::ScratchDir scratch("corvane-links");
  const fs::path s = scratch.path();
  if (!only_root_changes(s)) GTEST_SKIP() << s << " is in folders others may change";
  ASSERT_EQ(::chmod(s.c_str(), 0755), 0);

  const auto folder = [&](const fs::path& p, mode_t mode, uid_t owner = 0) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
    ASSERT_EQ(::chown(p.c_str(), owner, owner == 0 ? 0 : user.gid()), 0) << p;
  };
  const auto link = [&](const fs::path& target, const fs::path& at, uid_t owner = 0) {
    fs::create_symlink(target, at);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner == 0 ? 0 : user.gid()), 0) << at;
  };
  // The user's own folder, the home the links lead to.
  folder(s / "home", 0755, user.uid());
  { std::ofstream(s / "home" / "f") << "reached"; }
  folder(s / "home" / "root-folder", 0755);
  folder(s / "sub", 0755);
  folder(s / "open", 0777);
  folder(s / "group", 0775);
  folder(s / "sticky", 01777);
  folder(s / "sticky-twin", 01777);

  link(s / "home", s / "root-link");
  link("../home", s / "sub" / "up");
  link(s / "root-link", s / "chain");
  link(s / "home", s / "user-link", user.uid());
  link(s / "user-link", s / "to-user-link");
  link(s / "home", s / "home" / "back");
  link(s / "home", s / "home" / "root-folder" / "link");
  link(s / "home", s / "open" / "link");
  link(s / "home", s / "group" / "link");
  link(s / "home", s / "sticky" / "link");
  link(s / "home", s / "sticky-twin" / "link");
  // A second name for a link of root's in a sticky folder, as anybody may
  // give one where hard links to others' files are allowed.
  ASSERT_EQ(::link((s / "sticky-twin" / "link").c_str(), (s / "sticky-twin" / "twin").c_str()), 0);
  link(s / "loop", s / "loop");

  struct Case {
    fs::path path;
    std::string refused;  // a part of the refusal; empty: the file is read
  };
  const Case cases[] = {
      {s / "root-link" / "f", ""},
      {s / "sub" / "up" / "f", ""},
      {s / "chain" / "f", ""},
      {s / "sticky" / "link" / "f", ""},
      {s / "user-link" / "f", "user-link is a link"},
      {s / "to-user-link" / "f", "user-link is a link"},
      {s / "home" / "back" / "f", "back is a link"},
      {s / "home" / "root-folder" / "link" / "f", "root-folder/link is a link"},
      {s / "open" / "link" / "f", "open/link is a link"},
      {s / "group" / "link" / "f", "group/link is a link"},
      {s / "sticky-twin" / "link" / "f", "sticky-twin/link is a link"},
      {s / "loop" / "f", "more than 40 links"},
      {s / "sub" / ".." / "home" / "f", "climbs out of a folder"},
  };
  for (const auto& c : cases) {
    auto rights = impersonate_on_thread(*account);
    ASSERT_TRUE(rights) << rights.error().chain();
    auto read = read_file_without_user_links(c.path, 100);
    if (c.refused.empty()) {
      ASSERT_TRUE(read) << c.path << ": " << read.error().chain();
      EXPECT_EQ(read->value_or("(none)"), "reached") << c.path;
    } else {
      ASSERT_FALSE(read) << c.path << " was read";
      EXPECT_THAT(read.error().chain(), ::testing::HasSubstr(c.refused)) << c.path;
    }
  }
}

}  // namespace
}  // namespace corvane::platform
