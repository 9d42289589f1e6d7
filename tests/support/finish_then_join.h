// A thread of a test that blocks on work the test's own thread drives (a
// runtime it runs): on every way out, `finish` runs first and makes the
// thread's work end, then the thread is joined.
#pragma once

#include <functional>
#include <thread>

namespace corvane::testing {

struct FinishThenJoin {
  std::thread& thread;
  std::function<void()> finish;
  ~FinishThenJoin() {
    finish();
    thread.join();
  }
};

}  // namespace corvane::testing
