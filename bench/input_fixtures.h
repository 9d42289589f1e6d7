// What the input benchmarks share: the input thread on a thread the
// benchmark joins, and a SendInput that notes when each call came.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include <functional>
#include <pthread.h>
#include <string>
#include <thread>

#include "platform/send_input.h"
#include "src/host/input/thread.h"

namespace corvane::bench {

// Starts the input thread on a thread the benchmark joins.
struct OwnedThread {
  std::jthread thread;
  // Named as the program names it, so the thread breakdowns find it.
  host::input::InputLink link = host::input::start_input_thread([this](std::string name, std::function<void()> body) {
    thread = std::jthread([name = std::move(name), body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    });
  });
  ~OwnedThread() {
    link = host::input::InputLink{};
    if (thread.joinable()) thread.join();
  }
};

class TimedInput final : public platform::input::InputSystem {
 public:
  std::uint32_t send_input(std::span<const platform::input::Input> records, int) override {
    last.store(std::chrono::steady_clock::now().time_since_epoch().count());
    count.fetch_add(1);
    count.notify_all();  // after the time is taken: a waiter's wake-up is not in it
    return static_cast<std::uint32_t>(records.size());
  }
  int get_system_metrics(int index) override {
    namespace pi = platform::input;
    return index == pi::kSmCxVirtualScreen ? 1920 : index == pi::kSmCyVirtualScreen ? 1080 : index == pi::kSmCMonitors;
  }
  std::atomic<std::int64_t> last{0};
  std::atomic<std::uint64_t> count{0};
};

}  // namespace corvane::bench
