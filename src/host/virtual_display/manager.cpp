/*
 * Keeps the virtual display device and the desktop layout in step with what the controllers'
 * sessions want. Each pass reads the wishes, starts or stops the local input block, scans the
 * topology and picks one branch of a single if chain, so a transition such as privacy mode takes
 * several passes: enable, isolate, settle. The members carry what a branch must remember between
 * passes, mostly time points compared with the state's clock. The outcome goes back through the
 * shared state object, and the value pass() returns paces the loop in run() or ends it.
 */
#include "src/host/virtual_display/manager.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "src/host/desktop.h"
#include "src/host/end_of_control.h"
#include "src/host/privacy_block.h"

namespace corvane::host::virtual_display {

namespace {

constexpr std::string_view kTarget = "corvane_lib::host::virtual_display::manager";
constexpr std::string_view kBlockTarget = "corvane_lib::host::virtual_display::block";
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Mode kExtensionMode{1920, 1080, 60};
constexpr auto kAppearLimit = seconds(15);
constexpr auto kSettleTime = seconds(2);
constexpr auto kUnpluggedRetry = seconds(5);
constexpr auto kHoldOff = seconds(8);
constexpr auto kDisableRetry = seconds(2);

std::atomic<bool> g_local_input_blocked{false};

}  // namespace

bool local_input_blocked() { return g_local_input_blocked.load(); }

// The privacy input block's thread with what it shares with the manager.
struct VirtualDisplayManager::Block {
  PrivacyBlockControl control;
  std::thread thread;
};

VirtualDisplayManager::VirtualDisplayManager(VirtualDisplayState& state) : state_(state), clock_(state.clock()) {}

VirtualDisplayManager::~VirtualDisplayManager() { stop_block(); }

// Called in each pass that wants privacy, so an existing block makes it a no-op. The flag goes up
// before the thread starts, so the thread can't be blocking input while local_input_blocked()
// still says false.
void VirtualDisplayManager::start_block() {
  if (block_) return;
  g_local_input_blocked.store(true);
  block_ = std::make_unique<Block>();
  try {
    block_->thread = state_.environment().start_thread(
        "corvane-privacy-input", [b = block_.get()] { run_privacy_input_block(b->control, ending_state()); });
    log::get(kBlockTarget)->info("blocking the local keyboard and mouse");
  } catch (const std::system_error& e) {
    // The handle stays without a thread: no new try until the next stop.
    log::get(kBlockTarget)->warn("can't block the local input: {}", e.what());
  }
}

// The order matters: signal the thread, join it, and only then free the control it uses through a
// raw pointer. The flag drops last, once no blocking thread is left.
void VirtualDisplayManager::stop_block() {
  if (!block_) return;
  stop_privacy_input_block(block_->control);
  if (block_->thread.joinable()) block_->thread.join();
  block_.reset();
  g_local_input_blocked.store(false);
  log::get(kBlockTarget)->info("the local keyboard and mouse work again");
}

// A record left by an earlier process makes isolated_ true from the outset, which leads passes
// without a privacy wish into step e) and so to the restore.
void VirtualDisplayManager::start() {
  log::get(kTarget)->info("virtual display manager started");
  isolated_ = read_privacy_isolated();
}

// A settings failure is only logged, since settle() sets the mode again once the display is up. A
// device failure is reported to privacy first, else to the extension requests; for a mere
// substitute it is just logged and a later pass tries again.
bool VirtualDisplayManager::enable(const Mode& target, const VirtualDisplayState::Wishes& wishes,
                                   Clock::time_point now) {
  auto log = log::get(kTarget);
  log->info("enabling the virtual display target={}", debug_text(target));
  if (auto r = write_vdd_settings(target); !r) log->warn("{:#}", r.error());
  if (auto r = set_virtual_display_enabled(true); !r) {
    log->warn("{:#}", r.error());
    if (wishes.privacy) {
      state_.record_privacy_failure(r.error().chain());
      privacy_attempts_ = 0;
    } else if (wishes.extension) {
      state_.fail_extension_requests();
    }
    return false;
  }
  state_.bump_change();
  enabled_at_ = now;
  device_enabled_ = true;
  mode_verified_ = false;
  return true;
}

// After a failure, calls return at once until the retry time: a failure at 30 s holds back a call
// at 31 s and lets one at 32 s through. Extension requests are failed before the device is
// touched, because their display is about to go.
bool VirtualDisplayManager::disable(const VirtualDisplayState::Wishes& wishes, Clock::time_point now) {
  if (disable_retry_at_ && *disable_retry_at_ > now) return false;
  auto log = log::get(kTarget);
  if (wishes.extension) state_.fail_extension_requests();
  log->info("disabling the virtual display");
  if (auto r = set_virtual_display_enabled(false); !r) {
    log->warn("{:#}, trying again in a moment", r.error());
    disable_retry_at_ = now + kDisableRetry;
    return false;
  }
  state_.bump_change();
  enabled_at_.reset();
  device_enabled_ = false;
  return true;
}

// Sets the mode once per layout: mode_verified_ turns true even if setting it fails, which avoids
// a new attempt every second, and enabling, isolating or extending clears it. A settled pass also
// ends the count of privacy attempts.
void VirtualDisplayManager::settle(const TopologyScan& scan, const Mode& target) {
  if (scan.virtual_active && !mode_verified_ && (scan.extended || !scan.local_active)) {
    if (auto r = set_virtual_mode(target); !r) log::get(kTarget)->info("{}", r.error().message());
    mode_verified_ = true;
  }
  privacy_attempts_ = 0;
}

std::optional<Clock::duration> VirtualDisplayManager::pass() {
  auto log = log::get(kTarget);
  const auto now = clock_.now();
  // 1. The wishes; while stopping nothing counts as wanted.
  const VirtualDisplayState::Wishes wishes = state_.read_wishes(now);
  // 2. The input block follows the privacy wish.
  if (wishes.privacy) {
    // Done before the scan, so that the block follows the wish even in a pass that leaves early
    // because the displays can't be read.
    start_block();
  } else {
    stop_block();
  }
  // 3. The topology is read and changed from the input desktop.
  (void)switch_to_input_desktop();
  // 4. The device and the paths.
  auto scan = scan_topology();
  if (!scan) {
    ++failures_;
    if (failures_ == 1 || failures_ % 10 == 0) log->warn("can't look at the displays: {:#}", scan.error());
    // Retrying makes sense only while the device is recorded and present and the process may
    // switch it; otherwise the loop ends.
    if (wishes.stopping || !is_virtual_display_recorded() || !locate_virtual_display().present ||
        !(running_as_host_agent() || is_process_elevated())) {
      return std::nullopt;
    }
    return failures_ < 10 ? Clock::duration(milliseconds(500)) : Clock::duration(seconds(5));
  }
  device_enabled_ = scan->device_enabled;
  if (!device_enabled_ && !isolated_) extension_engaged_ = false;
  if (scan->local_active) {
    if (!local_active_since_) local_active_since_ = now;
  } else {
    local_active_since_.reset();
  }
  // 5. The local mode, while the local displays are the host's own.
  if (scan->local_active && !isolated_) {
    if (auto m = primary_local_mode()) local_mode_ = *m;
  }
  // 6. The target mode.
  const Mode target = wishes.extension ? kExtensionMode : local_mode_;

  // 7. At most one step.
  bool changed = false;
  const bool stale_layout = scan->stale && !scan->local_active && !wishes.privacy && !isolated_;
  // stale_since_ marks the start of an unbroken stale stretch; one scan without it resets the two
  // seconds.
  if (!stale_layout) {
    stale_since_.reset();
  } else if (!stale_since_) {
    stale_since_ = now;
  }
  bool settled = false;
  if (stale_layout && now - *stale_since_ < kSettleTime) {
    settled = true;  // a) Windows may still tidy the layout itself; afterwards f) below.
  } else if (wishes.privacy && !device_enabled_) {
    changed = enable(target, wishes, now);  // b)
  } else if (wishes.privacy && !scan->virtual_available) {
    // c) The display has not shown up yet.
    if (!enabled_at_) enabled_at_ = now;
    // The pass did nothing, but this keeps the next look 500 ms away instead of 1 s while the
    // display is awaited.
    changed = true;
    if (now - *enabled_at_ > kAppearLimit) {
      log->info("displays: {}", describe_display_topology());
      state_.record_privacy_failure("the virtual display didn't show up");
      privacy_attempts_ = 0;
    }
  } else if (wishes.privacy) {
    // d) Only the virtual display on the desktop.
    if (!scan->local_active && scan->virtual_active && isolated_) {
      settled = true;
    } else {
      log->info("privacy mode: only the virtual display stays on the desktop");
      // Written before the paths change: if the process dies in between, the next start() still
      // learns that a restore is due.
      record_privacy_isolated(true);
      auto r = apply_privacy_topology();
      if (r) {
        isolated_ = true;
        state_.bump_change();
        changed = true;
        mode_verified_ = false;
      } else {
        log->warn("{:#}", r.error());
      }
      ++privacy_attempts_;
      // The count is already raised here, so the fifth successful application or the fourth failed
      // one gives up. Successes count because coming back to this branch means the isolation did
      // not last; a settled pass would have reset the count.
      if ((r && privacy_attempts_ > 4) || (!r && privacy_attempts_ > 3)) {
        log->info("displays: {}", describe_display_topology());
        state_.record_privacy_failure(r ? std::string("Windows keeps putting the local displays back")
                                        : r.error().chain());
        privacy_attempts_ = 0;
      }
    }
  } else if (isolated_) {
    // e) Privacy ended: first the virtual display goes, then the local displays come back.
    if (device_enabled_) {
      changed = disable(wishes, now);
    } else {
      log->info("restoring the local displays");
      if (auto r = restore_saved_topology(); !r) log->info("{}", r.error().message());
      record_privacy_isolated(false);
      state_.bump_change();
      isolated_ = false;
      changed = true;
    }
  } else if (wishes.extension && scan->local_active) {
    // f) An independent virtual display beside the local ones.
    extension_engaged_ = true;
    remembered_local_targets_.reset();
    hold_off_until_.reset();
    if (!device_enabled_) {
      changed = enable(target, wishes, now);
    } else if (!scan->virtual_available) {
      if (!enabled_at_) enabled_at_ = now;
    } else if (!scan->extended) {
      if (auto r = apply_extend_plan(target); r) {
        state_.bump_change();
        changed = true;
        mode_verified_ = false;
      } else {
        log->warn("can't extend the desktop: {:#}", r.error());
      }
    } else {
      settled = true;
    }
  } else if (extension_engaged_ && !scan->local_active && !scan->local_targets.empty()) {
    changed = disable(wishes, now);
  } else if (device_enabled_) {
    if (!wishes.sessions) {
      changed = disable(wishes, now);
    } else if (scan->local_active) {
      // local_active_since_ was set above for any active local display, so it holds a value here.
      if (now - *local_active_since_ >= kSettleTime) {
        changed = disable(wishes, now);
      } else {
        settled = true;
      }
    } else if (scan->stale && scan->virtual_available &&
               (!unplugged_applied_at_ || now - *unplugged_applied_at_ >= kUnpluggedRetry)) {
      log->info("the local display was unplugged but is still on the desktop, leaving only the virtual display");
      // Uses the privacy layout without setting isolated_, so step e) won't try to restore the
      // unplugged display. Failed tries are timed as well and stay 5 s apart.
      if (auto r = apply_privacy_topology(); r) {
        changed = true;
      } else {
        log->warn("{:#}", r.error());
      }
      unplugged_applied_at_ = now;
    } else if (!remembered_local_targets_) {
      remembered_local_targets_ = scan->local_targets;
      settled = true;
    } else {
      // binary_search relies on the scan delivering local_targets sorted. Only an added target
      // counts; one that vanished leaves the substitute running.
      const auto& known = *remembered_local_targets_;
      const bool new_target = std::any_of(scan->local_targets.begin(), scan->local_targets.end(), [&](auto& t) {
        return !std::binary_search(known.begin(), known.end(), t);
      });
      if (!new_target) {
        new_local_since_.reset();
        settled = true;
      } else {
        if (!new_local_since_) new_local_since_ = now;
        if (now - *new_local_since_ >= kSettleTime && !(disable_retry_at_ && *disable_retry_at_ > now)) {
          // If the substitute ends at 2 s, a new one can come at 10 s at the earliest, unless a
          // local display turns active meanwhile and clears the hold-off.
          hold_off_until_ = now + kHoldOff;
          changed = disable(wishes, now);
          if (changed) new_local_since_.reset();
        } else {
          settled = true;
        }
      }
    }
  } else if (!hold_off_until_ || *hold_off_until_ <= now || scan->local_active) {
    if (wishes.sessions && !scan->local_active) {
      // Taken before the device comes on, so that a monitor plugged in later stands out as new.
      remembered_local_targets_ = scan->local_targets;
      changed = enable(target, wishes, now);  // the substitute display
    } else {
      hold_off_until_.reset();
      remembered_local_targets_.reset();
    }
  }
  if (settled) settle(*scan, target);

  // 8. Publish.
  state_.finish_pass(wishes.privacy, isolated_, changed);
  // 9. Sleep, or leave once stopping changes nothing more.
  failures_ = 0;
  // While stopping, a pass that changed something is followed by another, since disabling and
  // restoring take one pass each.
  if (wishes.stopping && !changed) return std::nullopt;
  if (changed) return milliseconds(500);
  if (device_enabled_ || wishes.sessions || wishes.privacy) return seconds(1);
  return seconds(30);
}

void VirtualDisplayManager::finish() {
  stop_block();
  const bool available = virtual_displays_available();
  // Logged before the waiters wake, so that the exit finds it written.
  log::get(kTarget)->info("virtual display manager stopped");
  state_.manager_stopped(available);
}

void VirtualDisplayManager::run() {
  start();
  while (auto sleep = pass()) state_.wait_for_pass(*sleep);
  finish();
}

void run_virtual_display_manager(VirtualDisplayState& state) { VirtualDisplayManager(state).run(); }

}  // namespace corvane::host::virtual_display
