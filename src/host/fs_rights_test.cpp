/*
 * Drives a real FsManager with a ConsoleUserFsRights whose user lookup the test supplies. One test
 * has nobody signed in and expects a refusal; the other, run only as root, acts as an unprivileged
 * user and expects the file system to deny what root could do.
 */
#include "src/host/fs_rights.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
namespace req = proto::fs_request;
namespace res = proto::fs_response;

// The refusal from enter() comes back as a Denied error carrying the request's own id, here 4.
TEST(ConsoleUserFsRights, RefusesEveryRequestWhenNobodyIsSignedIn) {
  link::files::FsManager manager(link::files::FsEnvironment{std::nullopt},
                                 std::make_shared<ConsoleUserFsRights>([] { return std::nullopt; }));
  const auto out = manager.handle(req::List{4, "/"}, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<res::Error>(out[0]),
            (res::Error{4, std::nullopt, proto::FsErrorCode::Denied, "nenhum usuário conectado a este computador"}));
  // An acknowledgement gets no reply at all, not even the refusal.
  EXPECT_TRUE(manager.handle(req::DownloadAck{1, 0}, true).empty());
}

TEST(ConsoleUserFsRights, WorksWithTheSignedInUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's rights needs root";
  std::string pattern = (fs::temp_directory_path() / "corvane-fsr-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // Owned by root with mode 0700 (set next), so uid 65534 can't create anything inside it.
  const fs::path dir = pattern;
  ::chmod(dir.c_str(), 0700);
  const platform::UserAccount nobody{
      .uid = 65534, .gid = 65534, .name = "nobody", .home = "/", .shell = "", .groups = {65534}};
  link::files::FsManager manager(link::files::FsEnvironment{dir.string()},
                                 std::make_shared<ConsoleUserFsRights>([&] { return nobody; }));
  // The roots offer the signed-in user's home, not this process's.
  const auto roots = manager.handle(req::Roots{0}, true);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(std::get<res::Roots>(roots[0]).home, "/");
  const auto mkdir = manager.handle(req::Mkdir{1, (dir / "x").string()}, true);
  const auto upload = manager.handle(req::UploadStart{2, (dir / "y").string(), 0, true}, true);
  // Looked up before the directory is removed, and the removal comes before the assertions, so a
  // failed ASSERT doesn't leave the directory behind. An upload with id 2 would show as
  // y.qbpart-2.
  const bool made = fs::exists(dir / "x") || fs::exists(dir / "y.qbpart-2");
  fs::remove_all(dir);
  ASSERT_EQ(mkdir.size(), 1u);
  EXPECT_EQ(std::get<res::Error>(mkdir[0]).code, proto::FsErrorCode::Denied);
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(std::get<res::Error>(upload[0]).code, proto::FsErrorCode::Denied);
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace corvane::host
