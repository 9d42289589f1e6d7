#include "platform/atomic_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The process's umask for one scope.
struct UmaskForAScope {
  mode_t old;
  explicit UmaskForAScope(mode_t m) : old(::umask(m)) {}
  ~UmaskForAScope() { ::umask(old); }
};

// Files of the process may grow to `bytes` at most while it lives; a write
// beyond fails (EFBIG) instead of raising SIGXFSZ.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

// Each way a replacement can fail leaves the old file as it was, and no
// temporary of the write's own behind.
TEST(AtomicFile, AFailedReplacementLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& temporary)> make;
    std::string error;  // the start of the error; <file> and <temporary> stand for the paths
    // What is left at the temporary's name: nothing, or what the case put there.
    bool temporary_left = false;
    // Files may grow to 100 bytes while it writes.
    bool limited = false;
  };
  const std::string bytes(4096, 'n');
  const Case cases[] = {
      {"a folder at the temporary's name", [](auto&, auto& t) { fs::create_directory(t); },
       "can't create <temporary>: ", true},
      {"a FIFO at the temporary's name", [](auto&, auto& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); },
       "can't create <temporary>: ", true},
      {"a folder in the file's place", [](auto& f, auto&) { fs::create_directories(f / "inside"); },
       "can't replace <file>: "},
      {"the file can't grow that large", [](auto&, auto&) {}, "can't write <temporary>: ", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::ScratchDir dir("corvane-atomic");
    const auto file = dir / "file";
    const auto temporary = dir / "file.tmp";
    c.make(file, temporary);
    const bool folder = fs::is_directory(file);
    if (!folder) put(file, "old");
    std::optional<ScopedFileSizeLimit> limit;
    if (c.limited) limit.emplace(100);
    ASSERT_TRUE(!limit || limit->ok());
    const auto replaced = replace_file(file, bytes, {.temporary = temporary, .durable = true});
    limit.reset();
    ASSERT_FALSE(replaced);
    std::string error = c.error;
    if (auto at = error.find("<file>"); at != std::string::npos) error.replace(at, 6, file.string());
    if (auto at = error.find("<temporary>"); at != std::string::npos) error.replace(at, 11, temporary.string());
    EXPECT_THAT(replaced.error().chain(), StartsWith(error));
    if (folder) {
      EXPECT_TRUE(fs::exists(file / "inside"));
    } else {
      EXPECT_EQ(contents(file), "old");
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(temporary)), c.temporary_left);
  }
}

// What a write that was cut short left at the temporary's name is removed,
// never written through; the new file has the mode asked for, whatever the
// leftover's.
TEST(AtomicFile, ALeftoverTemporaryIsRemovedNotFollowed) {
  corvane::testing::ScratchDir dir("corvane-atomic");
  const auto file = dir / "file";
  const auto temporary = dir / "file.tmp";
  const auto victim = dir / "victim";
  put(victim, "precious");
  fs::create_symlink(victim, temporary);
  ASSERT_TRUE(replace_file(file, "new", {.temporary = temporary, .mode = 0600}));
  EXPECT_EQ(contents(file), "new");
  EXPECT_EQ(contents(victim), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));

  put(temporary, "half written");
  ASSERT_EQ(::chmod(temporary.c_str(), 0666), 0);
  ASSERT_TRUE(replace_file(file, "newer", {.temporary = temporary, .mode = 0600}));
  EXPECT_EQ(contents(file), "newer");
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
}

TEST(AtomicFile, TheModeIsLessTheUmaskUnlessExact) {
  UmaskForAScope umask(077);
  struct Case {
    mode_t mode;
    bool exact;
    mode_t made;
  };
  const Case cases[] = {{0666, false, 0600}, {0640, false, 0600}, {0640, true, 0640}, {0644, true, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << (c.exact ? " exact" : ""));
    corvane::testing::ScratchDir dir("corvane-atomic");
    const AtomicWrite how{.temporary = dir / "file.tmp", .mode = c.mode, .exact_mode = c.exact};
    ASSERT_TRUE(replace_file(dir / "file", "x", how));
    EXPECT_EQ(file_mode(dir / "file"), c.made);
  }
}

// A file that is there stays; one that isn't is made; the temporary goes
// either way, and when the file's folder is missing too.
TEST(AtomicFile, CreatingLeavesAFileThatIsThereAsItIs) {
  corvane::testing::ScratchDir dir("corvane-atomic");
  const auto file = dir / "key";
  const AtomicWrite how{.temporary = dir / "key.1.tmp", .mode = 0600, .durable = true};
  auto made = create_file_unless_present(file, "first", how);
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_TRUE(*made);
  auto again = create_file_unless_present(file, "second", how);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_FALSE(*again);
  EXPECT_EQ(contents(file), "first");
  EXPECT_FALSE(fs::exists(how.temporary));

  const auto elsewhere = dir / "missing" / "key";
  auto failed = create_file_unless_present(elsewhere, "third", how);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), StartsWith("can't create " + elsewhere.string() + ": "));
  EXPECT_FALSE(fs::exists(how.temporary));
}

}  // namespace
}  // namespace corvane::platform
