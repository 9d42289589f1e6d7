// What host sessions want of the virtual display, and what they learn back.
// Sessions write their wishes (an independent virtual display beside the
// host's own, or privacy mode) into one process-wide record; the manager
// thread (manager.h) is the only actor that changes the device and the
// topology, and publishes the outcome through two watches: the host-wide
// privacy state and a change counter that tells sessions to re-read their
// displays.
//
// One mutex guards the record; writers that want the manager to look again
// set `wake` and bump the wake word. Every wait here (the manager's sleep,
// the exit wait) goes through the record's Clock, which a test replaces.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/watch.h"
#include "proto/host_msg.h"

namespace corvane::host::virtual_display {

struct PrivacyReport {
  proto::PrivacyState state = proto::PrivacyState::Unavailable;
  std::optional<std::string> detail;  // only with Failed
  bool operator==(const PrivacyReport&) const = default;
};

struct ExtensionRequest {
  enum class Kind : std::uint8_t { Starting, Seen, Failed };
  Kind kind = Kind::Starting;
  Clock::time_point since{};  // for Starting: when the 15 s began
};

// How long privacy stays wanted after its last requester's session ended.
inline constexpr auto kPrivacyHold = std::chrono::seconds(90);
// How long an extension request waits for its display.
inline constexpr auto kExtensionLimit = std::chrono::seconds(15);

class VirtualDisplayState {
 public:
  struct Environment {
    Clock* clock = &Clock::system();
    // The configuration key privacy_mode.
    std::function<bool()> privacy_mode;
    // Starts a thread running `body` named `name` (the record joins it);
    // throws std::system_error when it can't.
    std::function<std::thread(std::string name, std::function<void()> body)> start_thread;
    // The manager's body; the default runs run_virtual_display_manager.
    std::function<void(VirtualDisplayState&)> manager;
  };
  // The process's environment: the system clock, the configuration, real
  // threads and the real manager.
  static Environment default_environment();

  explicit VirtualDisplayState(Environment env);
  ~VirtualDisplayState();
  VirtualDisplayState(const VirtualDisplayState&) = delete;
  VirtualDisplayState& operator=(const VirtualDisplayState&) = delete;

  Clock& clock() const { return *env_.clock; }
  const Environment& environment() const { return env_; }
  Watch<PrivacyReport>& privacy_watch() { return privacy_; }
  Watch<std::uint64_t>& change_watch() { return changes_; }

  // ---- sessions ----
  // Whether virtual displays can be used on this host.
  bool current_virtual_display_mode();
  // At session start: records the session and whether virtual displays are
  // available, starting the manager thread when they are and it is not running.
  void register_session(std::uint64_t session_id, bool available);
  // At session end: drops its requests; the last privacy requester leaving
  // starts the 90 s hold.
  void unregister_session(std::uint64_t session_id);
  // When remote control ends: a hold without requesters ends at once.
  void end_privacy_with_remote_control();
  void set_session_extension(std::uint64_t session_id, bool on);
  void set_session_privacy(std::uint64_t session_id, bool on);
  // Reads and advances the session's request; `appeared`: the virtual
  // display is among the session's displays now.
  proto::ExtensionState track_extension_request(std::uint64_t session_id, bool appeared);
  // The displays, and the name ("DISPLAY7") of the virtual display that
  // sessions may show, when there is one.
  std::pair<std::vector<proto::DisplayInfo>, std::optional<std::string>> locate_virtual_display_in_list();
  // At process exit: asks the manager to restore everything and waits up to
  // 5 s for it to end.
  void wait_virtual_display_restored();

  // ---- the manager ----
  struct Wishes {
    bool stopping = false;
    bool privacy = false;
    bool extension = false;
    bool sessions = false;
  };
  Wishes read_wishes(Clock::time_point now);
  // Sleeps until woken, `stopping` is set or `period` has passed; while
  // stopping, sleeps 200 ms instead. Clears `wake`.
  void wait_for_pass(Clock::duration period);
  void record_privacy_failure(const std::string& text);
  void fail_extension_requests();
  void bump_change();
  // End of a pass: privacy is on when it is wanted, the displays are
  // isolated and the pass changed nothing. Publishes the privacy state.
  void finish_pass(bool privacy_wanted, bool isolated, bool changed);
  // The manager leaves: clears running and privacy_on, stores `available`,
  // publishes, wakes every waiter.
  void manager_stopped(bool available);
  bool running();
  bool privacy_on();

  // For tests: the session's request.
  std::optional<ExtensionRequest> extension_request(std::uint64_t session_id);

 private:
  bool privacy_wanted_locked(Clock::time_point now) const;
  void publish_locked();
  void wake_locked(bool set_wake);
  // Waits (through the clock) until `done` holds, the deadline passes or a
  // wake comes. Returns done().
  template <class F>
  bool wait_locked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, F done);

  Environment env_;
  std::mutex mutex_;
  std::set<std::uint64_t> sessions_;
  std::map<std::uint64_t, ExtensionRequest> extension_requests_;
  std::set<std::uint64_t> privacy_requesters_;
  std::optional<Clock::time_point> privacy_hold_until_;
  std::optional<Clock::time_point> last_session_left_at_;
  std::optional<std::string> failure_detail_;
  bool available_ = false;
  bool privacy_on_ = false;
  bool wake_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::uint32_t wake_word_ = 0;
  std::vector<std::stop_source*> waiters_;
  std::thread manager_thread_;
  Watch<PrivacyReport> privacy_{PrivacyReport{}};
  Watch<std::uint64_t> changes_{0};
};

// The record of this process, created on first use.
VirtualDisplayState& virtual_display_state();

}  // namespace corvane::host::virtual_display
