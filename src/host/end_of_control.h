// The end of remote control. While at least one session controls the
// desktop the host is under remote control; when the last one is over, the
// screen is locked (when the lock-on-end setting asks for it) and only then
// does privacy mode end, so the local displays come back behind the lock
// screen.
//
// A session whose end was asked for ends the remote control at once. A lost
// session gives its controller 30 s to come back, unless someone pressed a
// local key, button or wheel in the last 30 s (the privacy input block sees
// those). Each reconnect wait carries the generation it started under;
// starting or calling off a wait raises the generation, so a wait thread
// that wakes to find another one does nothing. The same state serves the
// program's exit: stopping during a remote control locks the screen.
//
// One ending state per process; every field sits under one mutex, held only
// for the bookkeeping, never while sleeping, locking the screen or ending
// privacy mode (whose own lock is never taken under it). The work runs on
// detached "corvane-session-end" threads, several of which may exist at
// once.
//
// Log target "corvane_lib::host::ending".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "src/host/session.h"

namespace corvane::host {

// How long a lost controller has to come back.
inline constexpr auto kReconnectWait = std::chrono::seconds(30);
// A local press this recent means someone at the computer wants it back.
inline constexpr auto kRecentLocalInput = std::chrono::seconds(30);
// How long the lock screen has to show up, and how often that is checked.
inline constexpr auto kLockScreenWait = std::chrono::seconds(2);
inline constexpr auto kLockScreenPoll = std::chrono::milliseconds(50);

// What to do when a remote control ends.
enum class EndDecision : std::uint8_t {
  Nothing = 0,
  // Wait for the controller to come back, then decide again.
  WaitForReconnect = 1,
  // End privacy mode only: another session still controls the host, or the
  // controller came back.
  PrivacyOnly = 2,
  // Lock the screen if asked, then end privacy mode.
  EndNow = 3,
};

class EndingState {
 public:
  struct Environment {
    Clock* clock = &Clock::system();
    // The lock-on-end setting in force.
    std::function<bool()> lock_on_end;
    // Ends a privacy mode whose hold outlives its sessions.
    std::function<void()> end_privacy;
    // At exit: has the virtual display manager restore the displays, waiting
    // up to 5 s.
    std::function<void()> wait_virtual_display_restored;
    // Starts a detached thread named `name` running `body`; throws
    // std::system_error when it can't.
    std::function<void(std::string name, std::function<void()> body)> start_thread;
  };
  // The process's: the system clock, the host settings, the virtual display
  // state and detached threads.
  static Environment default_environment();

  explicit EndingState(Environment env);
  EndingState(const EndingState&) = delete;
  EndingState& operator=(const EndingState&) = delete;

  // A session became a remote control (the session loop, together with
  // arming its EndingGuard).
  void add_remote_control(std::uint64_t session_id);
  // A session's remote control is over; `clean`: its end was asked for. An
  // id that is not registered (reported twice, never added) is ignored.
  void remove_remote_control(std::uint64_t session_id, bool clean);
  // Carries out a decision: PrivacyOnly on the calling thread, the others on
  // a new "corvane-session-end" thread. `generation` matters only to a wait.
  void act_on_remote_control_end(EndDecision decision, std::uint64_t generation);
  // The privacy input block saw a local key, button or wheel press: calls a
  // pending reconnect wait off and ends the remote control at once (or only
  // privacy mode while another session controls the host); with no wait
  // pending, remembers when.
  void local_input_seen();

  // Bodies of the "corvane-session-end" threads.
  void wait_for_reconnect(std::uint64_t generation);
  void handle_remote_control_ended();
  // Locks the workstation when lock-on-end is set and waits up to 2 s for
  // the lock screen.
  void lock_screen_and_wait();
  void end_privacy_with_remote_control();

  // The exit paths: locks the screen when a remote control is going on
  // (pending waits then do nothing), then lets the virtual display manager
  // restore the displays.
  void end_remote_control_at_exit();
  void wait_virtual_display_restored();

  struct Snapshot {
    std::set<std::uint64_t> remote_controls;
    std::optional<Clock::time_point> last_local_input;
    std::uint64_t generation = 0;
    bool waiting = false;
    bool exiting = false;
  };
  Snapshot snapshot() const;

 private:
  // Raises the generation and forgets the local press.
  void call_off_wait_locked();
  std::uint64_t start_wait_locked();
  void start_thread(std::function<void()> body);

  Environment env_;
  mutable std::mutex mutex_;
  std::set<std::uint64_t> remote_controls_;
  std::optional<Clock::time_point> last_local_input_;
  std::uint64_t generation_ = 0;
  bool waiting_ = false;
  bool exiting_ = false;
};

// The ending state of this process, created on first use and never
// destroyed (detached threads use it).
EndingState& ending_state();

// The session loop, when its session becomes a remote control: stores the
// registration in the session's guard and, when the guard was empty, adds
// the session to the remote controls. Once per guard.
void mark_remote_control(EndingGuard& guard, EndingState& ending, std::uint64_t session_id);

// The session tasks' report of a session's end of remote control (directly
// or through a dropped EndingGuard), into an ending state.
class EndOfControlServices : public SessionServices {
 public:
  explicit EndOfControlServices(EndingState& ending) : ending_(ending) {}
  void add_remote_control(std::uint64_t session_id) override { ending_.add_remote_control(session_id); }
  void remove_remote_control(std::uint64_t session_id, bool clean) override {
    ending_.remove_remote_control(session_id, clean);
  }

 private:
  EndingState& ending_;
};

}  // namespace corvane::host
