// The program's own importer rule (the dock's default options) against
// importers that hide their connection from the processes' descriptor
// tables, run as a user of the test's own and as root, and beside a user's
// process that makes the walk through every descriptor table long.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "base/log.h"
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

// One of the dock's test programs, run from a copy in a folder anyone may
// enter (the build folder may sit in one only root can: a clone in a
// private temporary folder), as `user` or root, talked to through its
// standard input and output.
class TestProgram {
 public:
  TestProgram(const std::string& name, std::vector<std::string> args, const corvane::testing::TestUser* user) {
    std::filesystem::permissions(bin_.path(), std::filesystem::perms(0755));
    const auto copy = bin_.path() / name;
    std::filesystem::copy_file(corvane::testing::binary_dir() / "dock" / name, copy);
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    platform::UniqueFd child_in(to_child[0]), child_out(from_child[1]);
    tell_ = platform::UniqueFd(to_child[1]);
    listen_ = platform::UniqueFd(from_child[0]);
    platform::SpawnRequest request;
    request.argv = {copy.string()};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    // The main thread of the orphan-thread trick is gone when the leak check would stop every thread.
    request.env = {"ASAN_OPTIONS=detect_leaks=0"};
    request.stdin_fd = child_in.get();
    request.stdout_fd = child_out.get();
    request.stderr_fd = child_out.get();
    if (user) {
      request.user = platform::UserAccount{user->uid(), user->gid(), user->name(), user->home().string(), "/bin/sh",
                                           {user->gid()}};
    }
    if (auto child = platform::spawn_process(request)) child_ = std::move(*child);
  }
  ~TestProgram() {
    tell_.reset();  // its standard input ends
    if (child_) (void)child_->wait();
  }

  bool started() const { return child_ != nullptr; }
  // One line of its output, without its end; empty at its end.
  std::string line() {
    std::string line;
    char c = 0;
    while (::read(listen_.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  bool say(std::string_view line) {
    return ::write(tell_.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  std::optional<int> wait() { return child_->wait(); }

 private:
  corvane::testing::ScratchDir bin_{"corvane-dock-program"};
  platform::UniqueFd tell_, listen_;
  std::shared_ptr<platform::ChildProcess> child_;
};

class KernelImportFilterFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server) server->stop();
    EXPECT_TRUE(wait_detached_threads_ended(10s));
  }

  void start_server() {
    auto started = UsbipServer::start({SocketAddress::loopback_v4(0)}, [this](int fd) { return decide(fd); });
    ASSERT_TRUE(started) << started.error().chain();
    server = started->server;
    server->add_device(1, 1, std::make_shared<testing::FakeDevice>(false));
  }

  // Runs the importer with `trick` (dock/usbip/import_trick/main.cpp) and
  // expects the rule's verdict and the importer's answer to be `allowed`.
  void expect_import(const std::string& trick, const corvane::testing::TestUser* user, bool allowed) {
    TestProgram importer("corvane_dock_import_trick", {std::to_string(server->address().port()), "1-1", trick}, user);
    ASSERT_TRUE(importer.started());
    const std::string ready = importer.line();
    {
      std::lock_guard lock(mutex);
      in_place = true;
      changed.notify_all();
    }
    ASSERT_EQ(ready, "ready");
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return verdict.has_value(); }));
      EXPECT_EQ(*verdict, allowed);
    }
    ASSERT_TRUE(importer.say("go\n"));
    EXPECT_EQ(importer.line(), fmt::format("status {}", allowed ? usbip::kImported : usbip::kRefused));
    EXPECT_EQ(importer.wait(), 0);
    EXPECT_EQ(refused->load(), allowed ? 0u : 1u);
  }

  // The rule is asked only once the importer has its socket where it wants it.
  bool decide(int fd) {
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 10s, [&] { return in_place; });
    }
    const auto began = std::chrono::steady_clock::now();
    const bool allowed = rule(fd);
    const auto took = std::chrono::steady_clock::now() - began;
    std::lock_guard lock(mutex);
    verdict = allowed;
    check_time = took;
    changed.notify_all();
    return allowed;
  }

  std::shared_ptr<std::atomic<std::uint64_t>> refused = std::make_shared<std::atomic<std::uint64_t>>(0);
  AcceptFilter rule = kernel_import_filter(DockOptions{}.kernel_owner_pid, refused);
  std::mutex mutex;
  std::condition_variable changed;
  bool in_place = false;
  std::optional<bool> verdict;
  std::chrono::steady_clock::duration check_time{};
  std::shared_ptr<UsbipServer> server;
};

struct Trick {
  std::string name;
  std::string trick;  // what the importer does with its socket
  bool as_root = false;
  bool allowed = false;
};
void PrintTo(const Trick& t, std::ostream* os) { *os << t.name; }

class KernelImportFilter : public KernelImportFilterFixture, public ::testing::WithParamInterface<Trick> {};

TEST_P(KernelImportFilter, OnlyASocketRootMadeThatNoTaskHoldsIsTheKernels) {
  const Trick& t = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "the importer runs as another user and as root, which needs root";
  std::unique_ptr<corvane::testing::TestUser> user;
  if (!t.as_root) {
    auto made = corvane::testing::TestUser::make();
    if (!made) GTEST_SKIP() << made.error();
    user = std::move(*made);
  }
  start_server();
  expect_import(t.trick, user.get(), t.allowed);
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

// A user's processes (dock/usbip/descriptor_hog/main.cpp), each table full
// of descriptors.
struct Hog {
  std::string name;
  int processes = 1;
  int threads = 1;
  std::string tables;  // "shared" by a process's threads, or each thread's "own"
  bool kernels_import_allowed = false;
};
void PrintTo(const Hog& h, std::ostream* os) { *os << h.name; }

constexpr int kHogDescriptors = 19'000;

class KernelImportFilterBesideAHog : public KernelImportFilterFixture, public ::testing::WithParamInterface<Hog> {};

TEST_P(KernelImportFilterBesideAHog, TheCheckReadsEachTableOnceAndRefusesWhenTheWalkRunsOut) {
  const Hog& h = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "the hog runs as another user and the importer as root, which needs root";
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < rlim_t{kHogDescriptors} + 64) {
    GTEST_SKIP() << "the hog needs " << kHogDescriptors << " descriptors in a process";
  }
  auto user = corvane::testing::TestUser::make();
  if (!user) GTEST_SKIP() << user.error();
  log::Capture logs;
  TestProgram hog("corvane_dock_descriptor_hog",
                  {std::to_string(h.processes), std::to_string(h.threads), std::to_string(kHogDescriptors), h.tables},
                  user->get());
  ASSERT_TRUE(hog.started());
  ASSERT_EQ(hog.line(), "ready");
  start_server();
  // The kernel's own client, whose check reads every table.
  expect_import("in-flight", nullptr, h.kernels_import_allowed);
  std::cout << h.name << ": the check took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(check_time).count() << " ms\n";
  EXPECT_EQ(logs.count("corvane_dock::dock", log::Level::warn, "gave up after"), h.kernels_import_allowed ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Hogs, KernelImportFilterBesideAHog,
    ::testing::Values(Hog{"ThreadsSharingTheirProcesssTable", 1, 201, "shared", true},
                      Hog{"ThreadsWithTablesOfTheirOwn", 1, 201, "own", false},
                      Hog{"ManyProcesses", 201, 1, "shared", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::dock
