/*
 * Exercises the file-backed registry and the protected-directory helpers on a real file system,
 * each test inside a scratch directory. The registry tests take one key from absent to created,
 * written and partly emptied, then try a path that climbs upward. The directory test checks
 * permission bits, repeated creation and writes through a symlink.
 */
#include "platform/virtual_display.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace corvane::platform::vdd {
namespace {

// The Win32 error 2, file not found, as an HRESULT: 0x80070000 plus the code.
bool not_found(const Error& e) { return gfx::hresult_of(e) == 0x80070002; }

TEST(FileRegistry, KeepsValuesWithTheirTypes) {
  const corvane::testing::ScratchDir dir("corvane-vdd");
  auto registry = make_file_registry(dir.path() / "registry");
  constexpr std::u16string_view kKey = u"SOFTWARE\\Vantorel\\VirtualDisplay";
  auto opened = registry->open_key(kKey, false);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(not_found(opened.error()));
  auto early = registry->set_value(kKey, u"Isolated", RegValue{RegType::Dword, {1, 0, 0, 0}});
  ASSERT_FALSE(early);  // writing does not create the key
  ASSERT_TRUE(registry->create_key(kKey));
  ASSERT_TRUE(registry->open_key(kKey, true));
  ASSERT_TRUE(registry->set_value(kKey, u"Isolated", RegValue{RegType::Dword, {1, 0, 0, 0}}));
  ASSERT_TRUE(registry->set_value(kKey, u"Instance", RegValue{RegType::Sz, {'R', 0, 0, 0}}));
  auto v = registry->query_value(kKey, u"Isolated");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, RegType::Dword);
  EXPECT_EQ(v->data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(registry->query_value(kKey, u"Instance")->type, RegType::Sz);
  ASSERT_TRUE(registry->delete_value(kKey, u"Isolated"));
  // Deleting a value that is already gone reports not found instead of succeeding quietly.
  auto gone = registry->delete_value(kKey, u"Isolated");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(not_found(gone.error()));
  auto missing = registry->query_value(kKey, u"Isolated");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(not_found(missing.error()));
}

TEST(FileRegistry, KeyPathsStayBelowTheRoot) {
  const corvane::testing::ScratchDir dir("corvane-vdd");
  auto registry = make_file_registry(dir.path() / "registry");
  // The parent steps and the dot have no effect: the key lands in registry/escape/key.
  ASSERT_TRUE(registry->create_key(u"..\\..\\escape\\.\\key"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "registry" / "escape" / "key"));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape"));
}

TEST(ProtectedDirectory, IsReadableByAllAndWritableByItsOwnerOnly) {
  const corvane::testing::ScratchDir dir("corvane-vdd");
  const auto folder = dir.path() / "VirtualDisplay";
  ::umask(077);
  // Under a umask of 077 a plain mkdir with mode 0755 yields 0700, so the 0755 expected below
  // shows that the result doesn't depend on the umask.
  auto made = create_protected_directory(folder);
  ::umask(022);
  ASSERT_TRUE(made) << made.error().chain();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(check_protected_directory(folder));
  auto again = create_protected_directory(folder);
  ASSERT_FALSE(again);
  EXPECT_EQ(gfx::hresult_of(again.error()), 0x800700B7u);  // already exists

  ASSERT_TRUE(write_file_no_follow(folder / "file", "one"));
  ASSERT_TRUE(write_file_no_follow(folder / "file", "two"));
  std::filesystem::create_symlink(folder / "file", folder / "link");
  // Rewriting a regular file works, but a link is refused even though its target is that same
  // file.
  EXPECT_FALSE(write_file_no_follow(folder / "link", "three"));
  EXPECT_FALSE(check_protected_directory(folder / "file"));
}

}  // namespace
}  // namespace corvane::platform::vdd
