// Waiting for what another thread does, in tests that run real threads (a
// capture thread, an X server): polls a condition until it holds or a bound
// on real time passes.
#pragma once

#include <chrono>
#include <thread>

namespace corvane::testing {

// Whether `done` came to hold within `limit`, checked every millisecond.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane::testing
