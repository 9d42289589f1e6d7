// A recording SendInput for tests: every call's records are kept in order,
// the system metrics are set by the test (one 1920 × 1080 monitor at (0, 0)
// to begin with). A call can be made to fail, or to insert only part of its
// records. When given the simulated hooks, each inserted record also goes to
// them as injected input carrying its extra information, the way Windows
// hands SendInput's events to the low-level hooks.
//
// The benchmarks measure the injection against it, so a call costs little:
// records go into one growing array (kept by clear()) and the metrics are
// read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/send_input.h"

namespace corvane::platform::sim {

class SimInputHooks;

class RecordingInput final : public input::InputSystem {
 public:
  RecordingInput();

  // The virtual screen and the monitor count GetSystemMetrics answers.
  void set_virtual_screen(int x, int y, int width, int height, int monitors);
  // The next calls insert at most `n` records each (none: all of them).
  void set_insert_limit(std::uint32_t n);
  void forward_to(SimInputHooks* hooks);

  // Every SendInput call so far, its records in order.
  std::vector<std::vector<input::Input>> calls() const;
  // Every record of every call, in order.
  std::vector<input::Input> records() const;
  std::size_t record_count() const;
  void clear();
  // Waits until at least `n` records were inserted in all.
  void wait_for_records(std::size_t n) const;

  // How often the host asked to release what a gone host left held; the
  // recorder holds nothing beyond its process, so it has nothing to do.
  std::size_t left_over_releases() const { return left_over_releases_.load(); }

  std::uint32_t send_input(std::span<const input::Input> records, int record_size) override;
  int get_system_metrics(int index) override;
  Result<void> release_left_over() override {
    ++left_over_releases_;
    return {};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<input::Input> records_;   // every inserted record, in order
  std::vector<std::size_t> call_ends_;  // where each call's records end in records_
  mutable std::size_t waiting_for_ = SIZE_MAX;
  // SM_XVIRTUALSCREEN .. SM_CMONITORS, the only metrics it knows.
  std::array<std::atomic<int>, 5> metrics_{};
  std::uint32_t limit_ = UINT32_MAX;
  SimInputHooks* hooks_ = nullptr;
  std::atomic<std::size_t> left_over_releases_{0};
};

}  // namespace corvane::platform::sim
