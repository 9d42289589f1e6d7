#include "link/files/fs_manager.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::link::files {
namespace {

namespace fs = std::filesystem;
namespace req = proto::fs_request;
namespace res = proto::fs_response;
using proto::FsEntryKind;
using proto::FsErrorCode;

// A fresh folder under the temporary folder, removed with everything in it.
class FsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void file(const fs::path& p, std::size_t size) {
    std::ofstream(root_ / p, std::ios::binary) << std::string(size, 'x');
  }
  void folder(const fs::path& p) { fs::create_directories(root_ / p); }
  std::string at(const fs::path& p = {}) const { return p.empty() ? root_.string() : (root_ / p).string(); }

  static res::Listed listed(const proto::FsResponse& r) {
    const auto* l = std::get_if<res::Listed>(&r);
    EXPECT_NE(l, nullptr) << "not a listing";
    return l ? *l : res::Listed{};
  }
  static std::vector<std::string> names(const res::Listed& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.name);
    return out;
  }

  fs::path root_;
};

TEST_F(FsManagerTest, ListsFoldersFirstThenByLowerCasedNameWithSizesAndPaths) {
  folder("zeta");
  file("Beta.txt", 1536);
  file("alpha.txt", 0);
  folder("Alpha");
  file("\xC3\x89.txt", 7);  // É.txt
  fs::create_symlink(root_ / "zeta", root_ / "link-to-zeta");

  const auto l = listed(list_fs_folder(4, at()));
  EXPECT_EQ(l.req_id, 4u);
  EXPECT_EQ(l.path, at());
  EXPECT_EQ(l.parent, root_.parent_path().string());
  EXPECT_FALSE(l.truncated);
  // É sorts after the ASCII letters by its UTF-8 bytes; a link is a file.
  EXPECT_EQ(names(l), (std::vector<std::string>{"Alpha", "zeta", "alpha.txt", "Beta.txt", "link-to-zeta",
                                                "\xC3\x89.txt"}));
  const auto& beta = l.entries[3];
  EXPECT_EQ(beta.path, at("Beta.txt"));
  EXPECT_EQ(beta.kind, FsEntryKind::File);
  EXPECT_EQ(beta.size, 1536u);
  EXPECT_TRUE(beta.modified.has_value());
  EXPECT_EQ(l.entries[0].kind, FsEntryKind::Dir);
  EXPECT_EQ(l.entries[0].size, 0u);
  EXPECT_EQ(l.entries[4].kind, FsEntryKind::File);
  EXPECT_EQ(l.entries[4].size, 0u);
}

TEST_F(FsManagerTest, CutsTheListingAtItsLimitOnlyWhenAnotherEntryFollows) {
  for (int i = 0; i < 4; ++i) file("f" + std::to_string(i), 1);
  EXPECT_FALSE(listed(list_fs_folder(1, at(), 4)).truncated);
  const auto cut = listed(list_fs_folder(1, at(), 3));
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.entries.size(), 3u);
}

TEST_F(FsManagerTest, KeepsAPathThatEndsWithASeparatorWhole) {
  folder("sub");
  const auto l = listed(list_fs_folder(1, at() + "/"));
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].path, at("sub"));
  EXPECT_EQ(l.parent, root_.parent_path().string());
}

TEST_F(FsManagerTest, AnswersAFolderThatCantBeListedWithItsCodeAndTheSystemsText) {
  file("plain", 3);
  struct Case {
    std::string path;
    FsErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {at("missing"), FsErrorCode::NotFound, "No such file or directory (os error 2)"},
      {at("plain"), FsErrorCode::NotFound, "Not a directory (os error 20)"},
      {std::string("/tmp\0x", 6), FsErrorCode::InvalidPath, "strings passed to WinAPI cannot contain NULs"},
  };
  for (const auto& c : cases) {
    const auto r = list_fs_folder(9, c.path);
    const auto* e = std::get_if<res::Error>(&r);
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_EQ(*e, (res::Error{9, std::nullopt, c.code, c.message})) << c.path;
  }
}

TEST(FsParent, DropsTheLastComponent) {
  struct Case {
    std::string_view path;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"/", std::nullopt},   {"", std::nullopt},     {"//", std::nullopt},  {"notes", std::nullopt},
      {"/tmp", "/"},         {"/tmp/", "/"},         {"/a/b/", "/a"},       {"//a//b", "/a"},
      {"/a/./b", "/a"},      {"a/b", "a"},           {"../x", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_parent(c.path), c.parent) << c.path;
}

TEST_F(FsManagerTest, OffersTheRootAndTheHomeFoldersThatExist) {
  folder("Documents");
  file("Desktop", 1);  // not a folder: left out
  const auto roots = list_fs_roots(2, FsEnvironment{at()});
  EXPECT_EQ(roots.req_id, 2u);
  EXPECT_EQ(roots.home, at());
  ASSERT_EQ(roots.entries.size(), 3u);
  EXPECT_EQ(roots.entries[0], (proto::FsEntry{"Disco (/)", "/", FsEntryKind::Drive, 0, std::nullopt}));
  EXPECT_EQ(roots.entries[1], (proto::FsEntry{"Pasta do Usuário", at(), FsEntryKind::Dir, 0, std::nullopt}));
  EXPECT_EQ(roots.entries[2], (proto::FsEntry{"Documentos", at("Documents"), FsEntryKind::Dir, 0, std::nullopt}));
}

TEST_F(FsManagerTest, OffersOnlyTheRootWithoutAHomeFolder) {
  for (const auto& env : {FsEnvironment{std::nullopt}, FsEnvironment{at("missing")}}) {
    const auto roots = list_fs_roots(1, env);
    EXPECT_EQ(roots.home, std::nullopt);
    ASSERT_EQ(roots.entries.size(), 1u);
    EXPECT_EQ(roots.entries[0].path, "/");
  }
}

TEST_F(FsManagerTest, AnswersEachRequestOnceWithItsNumber) {
  folder("sub");
  FsManager manager(FsEnvironment{at()});
  const auto roots = manager.handle(req::Roots{5}, false);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(std::get<res::Roots>(roots[0]).home, at());
  const auto list = manager.handle(req::List{6, at()}, false);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(names(std::get<res::Listed>(list[0])), std::vector<std::string>{"sub"});
}

TEST(FsManager, RefusesChangesOfAViewOnlySessionAndAnswersWhatItDoesntServe) {
  FsManager manager(FsEnvironment{std::nullopt});
  const auto error = [&](const proto::FsRequest& r, bool may_write) {
    auto out = manager.handle(r, may_write);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? res::Error{} : std::get<res::Error>(out[0]);
  };
  const res::Error view_only = error(req::Mkdir{3, "/tmp/x"}, false);
  EXPECT_EQ(view_only, (res::Error{3, std::nullopt, FsErrorCode::Denied, "sessão somente visualização"}));
  EXPECT_EQ(error(req::UploadStart{8, "/tmp/x", 1, true}, false).code, FsErrorCode::Denied);

  const res::Error mkdir = error(req::Mkdir{3, "/tmp/x"}, true);
  EXPECT_EQ(mkdir.req_id, 3u);
  EXPECT_EQ(mkdir.transfer_id, std::nullopt);
  EXPECT_EQ(mkdir.code, FsErrorCode::Unsupported);
  const res::Error download = error(req::DownloadStart{7, "/tmp/x", 0}, false);
  EXPECT_EQ(download.req_id, std::nullopt);
  EXPECT_EQ(download.transfer_id, 7u);
  EXPECT_EQ(download.code, FsErrorCode::Unsupported);

  EXPECT_TRUE(manager.handle(req::Cancel{7}, true).empty());
  EXPECT_TRUE(manager.handle(req::DownloadAck{7, 0}, true).empty());
}

}  // namespace
}  // namespace corvane::link::files
