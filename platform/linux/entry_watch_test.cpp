#include "platform/linux/entry_watch.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

void put_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// logind's way of saving a record: a temporary file renamed over it.
void replace(const fs::path& p, const std::string& text) {
  put_text(p.string() + ".tmp", text);
  fs::rename(p.string() + ".tmp", p);
}

TEST(EntryWatch, TellsOfEveryChangeToItsEntriesAndOfNothingElse) {
  const corvane::testing::ScratchDir dir("corvane-entry-watch");
  const fs::path records = dir / "sessions";
  fs::create_directories(records);
  const fs::path entry = records / "1";
  put_text(entry, "STATE=active\n");
  EntryWatch watch(records, {"1", "c7"});
  ASSERT_TRUE(watch.changed()) << "the first call has nothing to compare with";
  ASSERT_FALSE(watch.changed());

  struct Step {
    const char* what;
    std::function<void()> act;
    bool changed;
  };
  const Step steps[] = {
      {"read", [&] { (void)read_text(entry); }, false},
      {"another entry written", [&] { put_text(records / "c2", "STATE=active\n"); }, false},
      {"another entry removed", [&] { fs::remove(records / "c2"); }, false},
      {"an entry whose name starts with it", [&] { put_text(records / "10", "x"); }, false},
      {"written in place", [&] { put_text(entry, "STATE=closing\n"); }, true},
      {"replaced", [&] { replace(entry, "STATE=active\n"); }, true},
      {"appended to", [&] { std::ofstream(entry, std::ios::app) << "CLASS=greeter\n"; }, true},
      {"made read-only", [&] { fs::permissions(entry, fs::perms::owner_read); }, true},
      {"removed", [&] { fs::remove(entry); }, true},
      {"made again", [&] { put_text(entry, "STATE=active\n"); }, true},
      {"renamed away", [&] { fs::rename(entry, records / "old"); }, true},
      {"renamed back", [&] { fs::rename(records / "old", entry); }, true},
      {"the other entry watched made", [&] { put_text(records / "c7", "x"); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(watch.changed(), step.changed);
    EXPECT_FALSE(watch.changed()) << "told twice";
  }
}

TEST(EntryWatch, FollowsTheFoldersPathWhenTheFolderIsReplacedOrGoes) {
  const corvane::testing::ScratchDir dir("corvane-entry-watch");
  const fs::path records = dir / "sessions";
  fs::create_directories(records);
  put_text(records / "1", "STATE=active\n");
  EntryWatch watch(records, {"1"});
  ASSERT_TRUE(watch.changed());
  ASSERT_FALSE(watch.changed());

  // Another folder put in the path's place: the entry there is another one,
  // and the old folder's changes are no longer the entry's.
  fs::rename(records, dir / "before");
  fs::create_directories(records);
  put_text(records / "1", "STATE=closing\n");
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());
  put_text(dir / "before" / "1", "STATE=active\n");
  EXPECT_FALSE(watch.changed()) << "a change in the folder that was moved away";
  put_text(records / "1", "STATE=active\n");
  EXPECT_TRUE(watch.changed()) << "a change in the folder now at the path";

  // No folder: nothing can be watched, so every call says so.
  fs::remove_all(records);
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.changed());
  fs::create_directories(records);
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());
  put_text(records / "1", "STATE=active\n");
  EXPECT_TRUE(watch.changed());
}

}  // namespace
}  // namespace corvane::platform
