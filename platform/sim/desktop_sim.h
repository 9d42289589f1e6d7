// Simulated desktops with a lock screen. The input desktop is "Default"
// until LockWorkStation; the lock screen ("Winlogon") then becomes the input
// desktop after the delay set with set_lock_delay, measured on the given
// clock (a ManualClock in tests), or never. Each thread starts on "Default"
// and moves with SetThreadDesktop. Every handle OpenInputDesktop hands out
// is counted until it is closed, so leaks show; a fault plan makes any call
// fail by its Windows name ("OpenInputDesktop", "GetThreadDesktop",
// "GetUserObjectInformationW", "SetThreadDesktop", "CloseDesktop",
// "LockWorkStation").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/desktop.h"
#include "platform/graphics.h"

namespace corvane::platform::sim {

class SimDesktops final : public desk::Desktops {
 public:
  explicit SimDesktops(Clock& clock);

  // The lock screen shows this long after LockWorkStation; none: never.
  // Zero by default.
  void set_lock_delay(std::optional<Clock::duration> delay);
  // Makes `name` the input desktop at once (the user unlocks, a UAC prompt
  // shows ...), dropping a lock screen still to come.
  void set_input_desktop(std::u16string name);
  gfx::FaultPlan& faults() { return *faults_; }

  std::u16string input_desktop();
  int lock_calls() const;
  // Handles from OpenInputDesktop not closed yet.
  int open_handles() const;
  // Where a thread is; "Default" for a thread that never moved.
  std::u16string desktop_of(std::thread::id thread) const;
  // Successful SetThreadDesktop calls, with the desktop's name.
  std::vector<std::u16string> switches() const;

  Result<desk::Desktop> open_input_desktop() override;
  desk::Desktop thread_desktop() override;
  Result<std::u16string> object_name(desk::Desktop desktop, std::size_t buffer_bytes) override;
  Result<void> set_thread_desktop(desk::Desktop desktop) override;
  Result<void> close_desktop(desk::Desktop desktop) override;
  Result<void> lock_workstation() override;

 private:
  std::u16string input_locked();
  // The name behind a handle: an opened one or a thread's desktop.
  std::optional<std::u16string> name_locked(desk::Desktop desktop) const;

  Clock& clock_;
  std::shared_ptr<gfx::FaultPlan> faults_;
  mutable std::mutex mutex_;
  std::u16string input_{desk::kDefaultDesktop};
  std::optional<Clock::duration> lock_delay_ = Clock::duration::zero();
  std::optional<Clock::time_point> lock_shows_at_;
  bool lock_pending_ = false;
  int lock_calls_ = 0;
  desk::Desktop next_handle_ = 0x1000;
  std::map<desk::Desktop, std::u16string> opened_;
  // GetThreadDesktop's handles, one per desktop name, never closed.
  std::map<std::u16string, desk::Desktop> thread_handles_;
  std::map<std::thread::id, std::u16string> threads_;
  std::vector<std::u16string> switches_;
};

}  // namespace corvane::platform::sim
