/*
 * Starts real detached threads and observes them from the test's thread. One reports its own
 * system name through a promise; the other blocks until the test releases it, so the wait for
 * marked threads first times out and then succeeds.
 */
#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Thread, ADetachedThreadGetsTheLongestPrefixOfItsNameThatLinuxKeeps) {
  std::promise<std::string> name;
  start_detached_thread("corvane-session-end", [&] {
    char buffer[32] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  });
  // The 19 characters given are cut to 15, which drops "-end".
  EXPECT_EQ(name.get_future().get(), "corvane-session");
}

// What a detached thread's body holds (a session's channels) goes before the
// program's exit stops waiting for it.
TEST(Thread, TheExitWaitsForADetachedThreadAndWhatItHolds) {
  struct Holding {
    std::atomic<bool>* released;
    ~Holding() { released->store(true); }
  };
  std::atomic<bool> released{false};
  std::promise<void> go;
  auto holding = std::make_shared<Holding>(Holding{&released});
  // Shared because std::function needs a copyable callable, and a plain future can't be copied.
  start_detached_thread("corvane-test-held", [holding = std::move(holding), can_end = go.get_future().share()] {
    can_end.wait();
  });
  EXPECT_FALSE(wait_detached_threads_ended(std::chrono::milliseconds(20)));
  go.set_value();
  ASSERT_TRUE(wait_detached_threads_ended(std::chrono::seconds(60)));
  EXPECT_TRUE(released.load());
}

}  // namespace
}  // namespace corvane
