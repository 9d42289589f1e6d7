#include "base/thread.h"

#include <pthread.h>

#include <future>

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
  EXPECT_EQ(name.get_future().get(), "corvane-session");
}

}  // namespace
}  // namespace corvane
