// The virtual display manager: one thread per process,
// "corvane-virtual-display", that reads the sessions' wishes from the
// VirtualDisplayState, looks at the device and the display paths, takes at
// most one corrective step per pass (enable, disable, extend, isolate for
// privacy, restore), publishes the outcome and sleeps until woken or until a
// period passes. It stands in a virtual display for a host without an active
// local display while controllers are connected, and blocks the local
// keyboard and mouse while privacy mode is on.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "src/host/virtual_display/device.h"
#include "src/host/virtual_display/state.h"
#include "src/host/virtual_display/topology.h"

namespace corvane::host::virtual_display {

// Set while privacy mode blocks the local input: the input injection then
// stays away from the virtual USB keyboard and mouse.
bool local_input_blocked();

// The manager's passes, on the thread that owns it.
class VirtualDisplayManager {
 public:
  explicit VirtualDisplayManager(VirtualDisplayState& state);
  ~VirtualDisplayManager();
  VirtualDisplayManager(const VirtualDisplayManager&) = delete;
  VirtualDisplayManager& operator=(const VirtualDisplayManager&) = delete;

  // Logs the start and reads the isolation record (a crash in privacy mode
  // is repaired by the passes that follow).
  void start();
  // One pass. Returns how long to sleep before the next, or none when the
  // loop is to end.
  std::optional<Clock::duration> pass();
  // Leaving the loop: stops the input block and tells the record.
  void finish();
  // start, the passes with their sleeps, finish.
  void run();

  bool isolated() const { return isolated_; }
  bool input_block_running() const { return block_ != nullptr; }
  const Mode& local_mode() const { return local_mode_; }

 private:
  struct Block;
  void start_block();
  void stop_block();
  // The steps that change the device; each returns whether it changed it.
  bool enable(const Mode& target, const VirtualDisplayState::Wishes& wishes, Clock::time_point now);
  bool disable(const VirtualDisplayState::Wishes& wishes, Clock::time_point now);
  void settle(const TopologyScan& scan, const Mode& target);

  VirtualDisplayState& state_;
  Clock& clock_;
  bool isolated_ = false;
  Mode local_mode_{1920, 1080, 60};
  std::uint32_t privacy_attempts_ = 0;
  std::uint32_t failures_ = 0;
  std::optional<Clock::time_point> enabled_at_, disable_retry_at_, local_active_since_, stale_since_,
      unplugged_applied_at_, new_local_since_, hold_off_until_;
  std::optional<std::vector<LocalTarget>> remembered_local_targets_;
  bool extension_engaged_ = false;
  bool mode_verified_ = false;
  bool device_enabled_ = false;
  std::unique_ptr<Block> block_;
};

// The thread body: a manager on `state`.
void run_virtual_display_manager(VirtualDisplayState& state);

}  // namespace corvane::host::virtual_display
