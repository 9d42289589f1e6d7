// Starting a process as another user from a process whose threads keep
// starting threads (as root; skipped otherwise), and a reader that has gone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/process.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// This process's children, by their parent in /proc/<pid>/stat.
std::vector<int> children_of_this_process() {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

// Kills this process's children if the test hasn't ended after `limit`, so
// that a child stuck before exec fails the test (its start then reports
// success and it ends by SIGKILL) instead of hanging it.
class HangBreaker {
 public:
  explicit HangBreaker(std::chrono::seconds limit)
      : thread_([this, limit](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          cond_.wait_for(lock, stop, limit, [] { return false; });
          if (stop.stop_requested()) return;
          for (int pid : children_of_this_process()) ::kill(pid, SIGKILL);
        }) {}

 private:
  std::mutex mutex_;
  std::condition_variable_any cond_;
  std::jthread thread_;
};

TEST(SpawnProcessTest, SwitchingUserWhileThreadsAreStartingNeverHangs) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  auto nobody = lookup_user("nobody");
  ASSERT_TRUE(nobody) << nobody.error().chain();
  // Threads that start threads that start threads, throughout: the clone
  // happens while the C library is starting a thread.
  std::vector<std::jthread> churn;
  for (int i = 0; i < 3; ++i) {
    churn.emplace_back([](std::stop_token stop) {
      while (!stop.stop_requested()) std::thread([] { std::thread([] {}).join(); }).join();
    });
  }
  HangBreaker breaker(60s);
  const std::string want = fmt::format("{}:{}", nobody->uid, nobody->gid);
  for (int i = 0; i < 30; ++i) {
    SpawnRequest request;
    request.argv = {"/bin/sh", "-c", fmt::format("test \"$(id -u):$(id -g)\" = {}", want)};
    request.env = {"PATH=/usr/bin:/bin"};
    request.user = *nobody;
    auto child = spawn_process(request);
    ASSERT_TRUE(child) << child.error().chain();
    ASSERT_EQ((*child)->wait(), 0) << "start " << i << ": 137 is a child that hung before exec";
  }
}

// Puts SIGPIPE's disposition back as it was when the test started.
class SavedBrokenPipeSignal {
 public:
  SavedBrokenPipeSignal() { ::sigaction(SIGPIPE, nullptr, &saved_); }
  ~SavedBrokenPipeSignal() { ::sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

TEST(BrokenPipeTest, AWriteToAPipeWhoseReaderHasGoneFailsAndChildrenStillGetTheSignal) {
  SavedBrokenPipeSignal saved;
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &fatal, nullptr);
  ignore_broken_pipe_signal();

  // The terminal helper's input pipe after the helper exited.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  reader.reset();
  const std::uint8_t close_message[5] = {3, 0, 0, 0, 0};
  auto written = write_all(writer.get(), close_message);
  ASSERT_FALSE(written) << "a write to a pipe without a reader succeeded";
  EXPECT_NE(written.error().chain().find(std::strerror(EPIPE)), std::string::npos) << written.error().chain();

  // A shell started by the program still dies of SIGPIPE as any other would
  // (a signal ignored at exec stays ignored, and the writer of a pipeline
  // whose reader quit would go on with errors instead of ending): it kills
  // itself with it, 128 + 13.
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", "kill -PIPE $$; exit 0"};
  auto child = spawn_process(request);
  ASSERT_TRUE(child) << child.error().chain();
  EXPECT_EQ((*child)->wait(), 128 + SIGPIPE);
}

}  // namespace
}  // namespace corvane::platform
