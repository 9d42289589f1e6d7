/*
 * Decides what to do when a session stops controlling the host, and does it. Session ids enter and
 * leave a set under the mutex; a removal, a local press or a wait that has run out picks an
 * EndDecision there, and act_on_remote_control_end carries it out once the lock is released. A
 * lost session gets a detached thread that sleeps and then decides again, with the generation
 * telling whether its wait still counts. Locking comes before ending privacy mode, and the exit
 * path shuts out later decisions before it locks.
 */
#include "src/host/end_of_control.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "platform/desktop.h"
#include "src/host/desktop.h"
#include "src/host/settings.h"
#include "src/host/virtual_display/state.h"

namespace corvane::host {

namespace {

constexpr std::string_view kTarget = "corvane_lib::host::ending";
constexpr std::string_view kImpTarget = "corvane_lib::host::ending::imp";
constexpr std::string_view kThreadName = "corvane-session-end";

}  // namespace

EndingState::Environment EndingState::default_environment() {
  Environment env;
  env.clock = &Clock::system();
  env.lock_on_end = [] { return host::lock_on_end(); };
  env.end_privacy = [] { virtual_display::virtual_display_state().end_privacy_with_remote_control(); };
  env.wait_virtual_display_restored = [] { virtual_display::virtual_display_state().wait_virtual_display_restored(); };
  env.start_thread = [](std::string name, std::function<void()> body) {
    start_detached_thread(std::move(name), std::move(body));
  };
  return env;
}

EndingState::EndingState(Environment env) : env_(std::move(env)) {}

EndingState& ending_state() {
  static auto* state = new EndingState(EndingState::default_environment());
  return *state;
}

// The caller holds mutex_. The sleeping thread isn't woken: it sleeps its time out and then finds
// another generation. Dropping the press keeps one press from also cutting short the next lost
// session's wait.
void EndingState::call_off_wait_locked() {
  ++generation_;
  waiting_ = false;
  last_local_input_.reset();
}

// Replaces a wait already pending: if that one holds generation 1, this one gets 2, and the first
// wakes to a mismatch. So the 30 s count from the latest loss.
std::uint64_t EndingState::start_wait_locked() {
  ++generation_;
  waiting_ = true;
  return generation_;
}

void EndingState::start_thread(std::function<void()> body) {
  try {
    env_.start_thread(std::string(kThreadName), std::move(body));
  } catch (const std::system_error& e) {
    log::get(kTarget)->warn("can't handle the end of the remote control: {}", e.what());
  }
}

void EndingState::add_remote_control(std::uint64_t session_id) {
  std::lock_guard lock(mutex_);
  remote_controls_.insert(session_id);
}

void mark_remote_control(EndingGuard& guard, EndingState& ending, std::uint64_t session_id) {
  if (guard.arm(session_id)) ending.add_remote_control(session_id);
}

void EndingState::remove_remote_control(std::uint64_t session_id, bool clean) {
  EndDecision decision = EndDecision::Nothing;
  std::uint64_t generation = 0;
  bool someone_local = false;
  {
    std::lock_guard lock(mutex_);
    // The id leaves the set even while exiting; only the decision is skipped then.
    if (remote_controls_.erase(session_id) == 0 || exiting_) return;
    const bool last = remote_controls_.empty();
    if (clean) {
      if (last) {
        call_off_wait_locked();
        decision = EndDecision::EndNow;
      } else {
        // A pending wait will end privacy mode itself when it runs out, so ending it here would be
        // too early.
        decision = waiting_ ? EndDecision::Nothing : EndDecision::PrivacyOnly;
      }
    } else if (last_local_input_ && env_.clock->now() - *last_local_input_ < kRecentLocalInput) {
      // Also a press that lies in the future: the clock never goes back, so
      // that is as recent as it gets.
      someone_local = true;
      call_off_wait_locked();
      decision = last ? EndDecision::EndNow : EndDecision::PrivacyOnly;
    } else {
      // Waits even while other sessions remain; wait_for_reconnect looks at the set again when it
      // wakes.
      start_wait_locked();
      decision = EndDecision::WaitForReconnect;
    }
    // Read after the changes above, so a new wait thread carries the generation it was started
    // under.
    generation = generation_;
  }
  if (someone_local) {
    log::get(kTarget)->info("someone at the computer wants to use it, not waiting for the controller session_id={}",
                            session_id);
  }
  act_on_remote_control_end(decision, generation);
}

void EndingState::act_on_remote_control_end(EndDecision decision, std::uint64_t generation) {
  switch (decision) {
    case EndDecision::Nothing: return;
    case EndDecision::PrivacyOnly: end_privacy_with_remote_control(); return;
    case EndDecision::EndNow: start_thread([this] { handle_remote_control_ended(); }); return;
    case EndDecision::WaitForReconnect: start_thread([this, generation] { wait_for_reconnect(generation); }); return;
  }
}

void EndingState::local_input_seen() {
  EndDecision decision = EndDecision::Nothing;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (exiting_) return;
    if (!waiting_) {
      last_local_input_ = env_.clock->now();
      return;
    }
    call_off_wait_locked();
    // The lost session left the set when its wait began, so an id found here belongs to another
    // session.
    decision = remote_controls_.empty() ? EndDecision::EndNow : EndDecision::PrivacyOnly;
    generation = generation_;
  }
  log::get(kTarget)->info("someone at the computer wants to use it, not waiting for the controller to reconnect");
  // Off the caller's thread: the privacy input block must keep servicing
  // its hooks while privacy mode ends.
  start_thread([this, decision, generation] { act_on_remote_control_end(decision, generation); });
}

void EndingState::wait_for_reconnect(std::uint64_t generation) {
  // The empty stop token means nothing cuts this sleep short, not even the exit.
  env_.clock->wait_for(kReconnectWait, std::stop_token());
  EndDecision decision = EndDecision::Nothing;
  {
    std::lock_guard lock(mutex_);
    if (generation == generation_ && waiting_ && !exiting_) {
      waiting_ = false;
      if (remote_controls_.empty()) {
        last_local_input_.reset();
        decision = EndDecision::EndNow;
      } else {
        decision = EndDecision::PrivacyOnly;
      }
    }
  }
  act_on_remote_control_end(decision, generation);
}

void EndingState::handle_remote_control_ended() {
  log::get(kTarget)->info("the remote control ended");
  // Locked while privacy mode still keeps the local displays dark; only
  // then are they restored.
  lock_screen_and_wait();
  end_privacy_with_remote_control();
}

// Returns normally on failure and timeout too, so the caller goes on to end privacy mode without a
// lock screen.
void EndingState::lock_screen_and_wait() {
  if (!env_.lock_on_end()) return;
  log::get(kImpTarget)->info("locking the screen");
  if (auto r = platform::desk::desktops().lock_workstation(); !r) {
    log::get(kImpTarget)->info("can't lock the screen: {:#}", r.error());
    return;
  }
  Clock& clock = *env_.clock;
  const auto deadline = clock.now() + kLockScreenWait;
  for (;;) {
    // Looks before checking the deadline, so a lock screen that shows exactly at 2 s still counts.
    // A desktop without a name counts as not locked yet.
    if (auto name = input_desktop_name(); name && is_winlogon_desktop(*name)) return;
    if (clock.now() >= deadline) break;
    clock.wait_for(kLockScreenPoll, std::stop_token());
  }
  log::get(kTarget)->info("the lock screen didn't show up in time");
}

void EndingState::end_privacy_with_remote_control() { env_.end_privacy(); }

void EndingState::end_remote_control_at_exit() {
  {
    std::lock_guard lock(mutex_);
    if (exiting_) return;
    exiting_ = true;
    ++generation_;
    // During a reconnect wait the set may be empty, yet the control isn't over, so waiting_ also
    // leads to the lock. exiting_ is set before this return, so later ends are ignored in either
    // case.
    if (remote_controls_.empty() && !waiting_) return;
  }
  log::get(kTarget)->info("stopping with a remote control going on");
  lock_screen_and_wait();
}

void EndingState::wait_virtual_display_restored() { env_.wait_virtual_display_restored(); }

EndingState::Snapshot EndingState::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{remote_controls_, last_local_input_, generation_, waiting_, exiting_};
}

}  // namespace corvane::host
