// The program's own importer rule (the dock's default options) against
// importers that hide their connection from the processes' descriptor
// tables, run as a user of the test's own and as root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/thread.h"
#include "dock/dock.h"
#include "dock/usbip/fake_device.h"
#include "dock/usbip/proto.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/source_paths.h"
#include "tests/support/test_user.h"

namespace corvane::dock {
namespace {

using namespace std::chrono_literals;

struct Trick {
  std::string name;
  std::string trick;  // what the importer does with its socket (dock/usbip/import_trick/main.cpp)
  bool as_root = false;
  bool allowed = false;
};
void PrintTo(const Trick& t, std::ostream* os) { *os << t.name; }

// One line of the importer's output, without its end; empty at its end.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

class KernelImportFilter : public ::testing::TestWithParam<Trick> {
 protected:
  void TearDown() override {
    if (server) server->stop();
    EXPECT_TRUE(wait_detached_threads_ended(10s));
  }

  // The rule is asked only once the importer has its socket where it wants it.
  bool decide(int fd) {
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 10s, [&] { return in_place; });
    }
    const bool allowed = rule(fd);
    std::lock_guard lock(mutex);
    verdict = allowed;
    changed.notify_all();
    return allowed;
  }

  std::shared_ptr<std::atomic<std::uint64_t>> refused = std::make_shared<std::atomic<std::uint64_t>>(0);
  AcceptFilter rule = kernel_import_filter(DockOptions{}.kernel_owner_pid, refused);
  std::mutex mutex;
  std::condition_variable changed;
  bool in_place = false;
  std::optional<bool> verdict;
  std::shared_ptr<UsbipServer> server;
};

TEST_P(KernelImportFilter, OnlyASocketRootMadeThatNoTaskHoldsIsTheKernels) {
  const Trick& t = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "the importer runs as another user and as root, which needs root";
  std::unique_ptr<corvane::testing::TestUser> user;
  if (!t.as_root) {
    auto made = corvane::testing::TestUser::make();
    if (!made) GTEST_SKIP() << made.error();
    user = std::move(*made);
  }
  auto started = UsbipServer::start({SocketAddress::loopback_v4(0)}, [this](int fd) { return decide(fd); });
  ASSERT_TRUE(started) << started.error().chain();
  server = started->server;
  server->add_device(1, 1, std::make_shared<testing::FakeDevice>(false));

  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  platform::UniqueFd child_in(to_child[0]), tell(to_child[1]), listen(from_child[0]), child_out(from_child[1]);
  // The other user runs a copy in a folder anyone may enter: the build
  // folder may sit in one only root can (a clone in a private temporary
  // folder).
  corvane::testing::ScratchDir bin("corvane-import-trick");
  std::filesystem::permissions(bin.path(), std::filesystem::perms(0755));
  const auto trick = bin.path() / "corvane_dock_import_trick";
  std::filesystem::copy_file(corvane::testing::binary_dir() / "dock" / "corvane_dock_import_trick", trick);
  platform::SpawnRequest request;
  request.argv = {trick.string(), std::to_string(server->address().port()), "1-1", t.trick};
  // The main thread of the orphan-thread trick is gone when the leak check would stop every thread.
  request.env = {"ASAN_OPTIONS=detect_leaks=0"};
  request.stdin_fd = child_in.get();
  request.stdout_fd = child_out.get();
  request.stderr_fd = child_out.get();
  if (user) request.user = platform::UserAccount{user->uid(), user->gid(), user->name(), user->home().string(), "/bin/sh", {user->gid()}};
  auto child = platform::spawn_process(request);
  ASSERT_TRUE(child) << child.error().chain();
  child_in.reset();
  child_out.reset();

  const std::string ready = read_line(listen.get());
  {
    std::lock_guard lock(mutex);
    in_place = true;
    changed.notify_all();
  }
  ASSERT_EQ(ready, "ready");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return verdict.has_value(); }));
    EXPECT_EQ(*verdict, t.allowed);
  }
  ASSERT_EQ(::write(tell.get(), "go\n", 3), 3);
  EXPECT_EQ(read_line(listen.get()), fmt::format("status {}", t.allowed ? usbip::kImported : usbip::kRefused));
  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_EQ(refused->load(), t.allowed ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Importers, KernelImportFilter,
    ::testing::Values(Trick{"AnotherUsersSocket", "held", false, false},
                      Trick{"AnotherUsersSocketInAThreadWhoseMainThreadExited", "orphan-thread", false, false},
                      Trick{"AnotherUsersSocketInFlight", "in-flight", false, false},
                      Trick{"RootsSocketHeldByAProcess", "held", true, false},
                      Trick{"RootsSocketInAThreadWhoseMainThreadExited", "orphan-thread", true, false},
                      // What the kernel's own client looks like from here.
                      Trick{"RootsSocketNoTaskHolds", "in-flight", true, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::dock
