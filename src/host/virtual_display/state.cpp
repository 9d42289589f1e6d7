/*
 * Turns the requests of sessions into a snapshot of wishes for the manager, and the manager's
 * results into a published privacy state. A session call changes the fields under the mutex,
 * republishes where privacy may be affected and wakes the manager; on the manager's side
 * read_wishes takes the snapshot, finish_pass or record_privacy_failure reports the outcome and
 * wait_for_pass sleeps between passes. No timer runs for the holds and limits: they are stored as
 * time points and compared with the clock when a method is next called. Methods whose names end in
 * _locked need the caller to hold the mutex, which wait_locked gives up while it sleeps.
 */
#include "src/host/virtual_display/state.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "src/config/settings.h"
#include "src/host/capture/displays.h"
#include "src/host/virtual_display/manager.h"
#include "src/host/virtual_display/topology.h"

namespace corvane::host::virtual_display {

namespace {

constexpr std::string_view kStateLogTarget = "corvane_lib::host::virtual_display";
constexpr std::string_view kStateManagerLogTarget = "corvane_lib::host::virtual_display::manager";
constexpr auto kExitWait = std::chrono::seconds(5);
// The 5 s exit wait leaves room for at most about 25 of these sleeps.
constexpr auto kStoppingSleep = std::chrono::milliseconds(200);

}  // namespace

VirtualDisplayState::Environment VirtualDisplayState::default_environment() {
  Environment env;
  env.clock = &Clock::system();
  // Looks the setting up on each call instead of keeping its value, so a changed configuration
  // counts from the next publish or privacy request on.
  env.privacy_mode = [] { return config::current_config()->privacy_mode; };
  // The record's own thread, "corvane-virtual-display", gets the system name "corvane-virtual",
  // exactly 15 characters.
  env.start_thread = [](std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] {
      // Linux keeps 15 characters of a thread's name; logs keep the full one.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
    });
  };
  env.manager = [](VirtualDisplayState& state) { run_virtual_display_manager(state); };
  return env;
}

VirtualDisplayState::VirtualDisplayState(Environment env) : env_(std::move(env)) {}

// Joins without setting stopping_, so the destructor blocks for as long as the manager still runs.
// Without the join, destroying a joinable std::thread would terminate the process.
VirtualDisplayState::~VirtualDisplayState() {
  if (manager_thread_.joinable()) manager_thread_.join();
}

VirtualDisplayState& virtual_display_state() {
  // Allocated and never deleted: no static destructor runs at exit, so the join above can't block
  // there and late callers still find a live record.
  static auto* state = new VirtualDisplayState(VirtualDisplayState::default_environment());
  return *state;
}

// The comparison is strict: a hold set at t counts up to, but not at, t + 90 s. An expired hold
// stays stored and is simply ignored.
bool VirtualDisplayState::privacy_wanted_locked(Clock::time_point now) const {
  return !privacy_requesters_.empty() || (privacy_hold_until_ && *privacy_hold_until_ > now);
}

// Derives the whole report anew from the fields, so the order of the branches is the rule of
// precedence. A failure shows only while nobody wants privacy, which is why record_privacy_failure
// drops the requesters before it publishes.
void VirtualDisplayState::publish_locked() {
  using S = proto::PrivacyState;
  PrivacyReport next;
  if (!available_) {
    next.state = S::Unavailable;
  } else if (!env_.privacy_mode()) {
    next.state = S::NotAllowed;
  } else if (privacy_wanted_locked(clock().now())) {
    next.state = privacy_on_ ? S::On : S::Starting;
  } else if (failure_detail_) {
    next.state = S::Failed;
    next.detail = failure_detail_;
  } else {
    next.state = S::Off;
  }
  // An empty result leaves the watch as it was, so publishing an unchanged state wakes no reader
  // and doesn't move the change counter.
  const bool written = privacy_.update([&](const PrivacyReport& current) -> std::optional<PrivacyReport> {
    if (current == next) return std::nullopt;
    return next;
  });
  if (written) changes_.update([](std::uint64_t n) { return std::optional<std::uint64_t>(n + 1); });
}

// With set_wake false, only the waits going on now end. With true, wake_ also stays behind, so a
// manager busy with a pass skips its next sleep instead of missing the request.
void VirtualDisplayState::wake_locked(bool set_wake) {
  if (set_wake) wake_ = true;
  ++wake_word_;
  for (auto* waiter : waiters_) waiter->request_stop();
}

// Gives each sleep its own stop source, registered before the mutex is released. A wake that
// arrives between the unlock and the clock's wait therefore finds the source and stops it, and no
// wake is lost. A wake ends the wait even when done() is still false, since the wake word has
// moved; callers that need the condition itself must loop.
template <class F>
bool VirtualDisplayState::wait_locked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, F done) {
  const std::uint32_t seen = wake_word_;
  while (!done() && wake_word_ == seen && clock().now() < deadline) {
    std::stop_source source;
    waiters_.push_back(&source);
    lock.unlock();
    clock().wait_until(deadline, source.get_token());
    lock.lock();
    // The source lives on this stack frame, so its pointer has to leave the list before the loop
    // goes round or returns.
    std::erase(waiters_, &source);
  }
  return done();
}

bool VirtualDisplayState::current_virtual_display_mode() {
  std::lock_guard lock(mutex_);
  return available_;
}

// The thread starts while the mutex is held, so the manager's first locked call waits until this
// registration has been published.
void VirtualDisplayState::register_session(std::uint64_t session_id, bool available) {
  std::lock_guard lock(mutex_);
  sessions_.insert(session_id);
  last_session_left_at_.reset();
  available_ = available;
  if (available_ && !running_) {
    running_ = true;
    stopping_ = false;
    try {
      // Assigning over a joinable std::thread would terminate the process. The join under the
      // mutex can't deadlock on manager_stopped: running_ is false only once that call has taken
      // the mutex and cleared it.
      if (manager_thread_.joinable()) manager_thread_.join();  // a manager that ended
      manager_thread_ = env_.start_thread("corvane-virtual-display", [this] { env_.manager(*this); });
    } catch (const std::system_error& e) {
      log::get(kStateLogTarget)->error("can't start the virtual display manager: {}", e.what());
      // available_ stays as given, so the next session that registers with virtual displays
      // available tries to start the thread again.
      running_ = false;
    }
  }
  publish_locked();
  wake_locked(true);
}

void VirtualDisplayState::unregister_session(std::uint64_t session_id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session_id);
  extension_requests_.erase(session_id);
  // Only a requester's leaving can start the hold. With requesters 1 and 2, session 1 leaving
  // starts nothing; session 2 leaving then starts the 90 s.
  if (privacy_requesters_.erase(session_id) != 0 && privacy_requesters_.empty()) {
    privacy_hold_until_ = clock().now() + kPrivacyHold;
  }
  if (sessions_.empty()) last_session_left_at_ = clock().now();
  publish_locked();
  wake_locked(true);
}

void VirtualDisplayState::end_privacy_with_remote_control() {
  std::lock_guard lock(mutex_);
  if (!privacy_requesters_.empty() || !privacy_hold_until_) return;
  privacy_hold_until_.reset();
  log::get(kStateLogTarget)->info("privacy mode ends with the remote control");
  publish_locked();
  wake_locked(true);
}

void VirtualDisplayState::set_session_extension(std::uint64_t session_id, bool on) {
  std::lock_guard lock(mutex_);
  const auto now = clock().now();
  if (!on) {
    // A new request needs a known session, a running manager and no privacy, wanted or still on.
    // Otherwise it is dropped silently, and the session learns why from track_extension_request.
    extension_requests_.erase(session_id);
  } else if (sessions_.contains(session_id) && available_ && running_ && privacy_requesters_.empty() &&
             !(privacy_hold_until_ && *privacy_hold_until_ > now) && !privacy_on_) {
    auto it = extension_requests_.find(session_id);
    // A request already Starting or Seen is kept, so asking repeatedly can't push the 15 s limit
    // further out. Only a failed one begins again.
    if (it == extension_requests_.end() || it->second.kind == ExtensionRequest::Kind::Failed) {
      extension_requests_[session_id] = ExtensionRequest{ExtensionRequest::Kind::Starting, now};
    }
  }
  wake_locked(true);
}

void VirtualDisplayState::set_session_privacy(std::uint64_t session_id, bool on) {
  std::lock_guard lock(mutex_);
  if (!available_ || !env_.privacy_mode() || !sessions_.contains(session_id)) return;
  // Either switch direction forgets an earlier failure and any hold; switching off therefore ends
  // privacy at once instead of after the 90 s.
  failure_detail_.reset();
  privacy_hold_until_.reset();
  if (on) {
    extension_requests_.clear();
    privacy_requesters_.insert(session_id);
  } else {
    // Switching off from one session clears the requests of all sessions, not just its own.
    privacy_requesters_.clear();
  }
  log::get(kStateLogTarget)->info("the controller switched privacy mode session_id={} on={}", session_id, on);
  publish_locked();
  wake_locked(true);
}

proto::ExtensionState VirtualDisplayState::track_extension_request(std::uint64_t session_id, bool appeared) {
  using S = proto::ExtensionState;
  std::lock_guard lock(mutex_);
  const auto now = clock().now();
  if (!available_ || !running_) {
    extension_requests_.erase(session_id);
    return S::Unavailable;
  }
  if (privacy_wanted_locked(now) || privacy_on_) return S::Privacy;
  auto it = extension_requests_.find(session_id);
  if (it == extension_requests_.end()) return S::Off;
  auto& request = it->second;
  if (request.kind == ExtensionRequest::Kind::Failed) return S::Failed;
  // Checked before the time limit: a display first noticed after 16 s still counts as On if no
  // call in between marked the request Failed.
  if (appeared) {
    request.kind = ExtensionRequest::Kind::Seen;
    return S::On;
  }
  if (request.kind == ExtensionRequest::Kind::Seen) {
    // The display was there and is gone, so it gets a fresh 15 s from now, not from the original
    // request.
    request = ExtensionRequest{ExtensionRequest::Kind::Starting, now};
    return S::Starting;
  }
  if (now - request.since >= kExtensionLimit) {
    log::get(kStateLogTarget)->warn("no independent virtual display appeared session_id={}", session_id);
    request.kind = ExtensionRequest::Kind::Failed;
    wake_locked(false);
    return S::Failed;
  }
  return S::Starting;
}

std::pair<std::vector<proto::DisplayInfo>, std::optional<std::string>>
VirtualDisplayState::locate_virtual_display_in_list() {
  // Listed before the mutex is taken, so other sessions and the manager aren't held up meanwhile.
  auto displays = capture::list_displays();
  std::lock_guard lock(mutex_);
  std::optional<std::u16string> name;
  if (!privacy_wanted_locked(clock().now()) && !privacy_on_) {
    const bool extension = std::any_of(extension_requests_.begin(), extension_requests_.end(), [](const auto& e) {
      return e.second.kind != ExtensionRequest::Kind::Failed;
    });
    name = virtual_source_name(extension);
  }
  if (!name) return {std::move(displays), std::nullopt};
  std::u16string_view rest(*name);
  // Cuts the four-character device prefix and anything before it: "\\.\DISPLAY7" becomes
  // "DISPLAY7". A name without the prefix stays whole. The return below narrows each UTF-16 unit
  // to one char, which keeps ASCII names intact.
  if (auto at = rest.find(u"\\\\.\\"); at != std::u16string_view::npos) rest.remove_prefix(at + 4);
  return {std::move(displays), std::string(rest.begin(), rest.end())};
}

void VirtualDisplayState::wait_virtual_display_restored() {
  std::unique_lock lock(mutex_);
  if (!running_) return;
  stopping_ = true;
  wake_locked(true);
  // One deadline covers all rounds of the loop, so wakes meant for others can't stretch the exit
  // wait.
  const auto deadline = clock().now() + kExitWait;
  while (running_ && clock().now() < deadline) wait_locked(lock, deadline, [&] { return !running_; });
}

VirtualDisplayState::Wishes VirtualDisplayState::read_wishes(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Wishes w;
  w.stopping = stopping_;
  // While stopping, the other wishes stay false whatever sessions have asked for.
  if (w.stopping) return w;
  w.privacy = privacy_wanted_locked(now);
  w.extension = std::any_of(extension_requests_.begin(), extension_requests_.end(),
                            [](const auto& e) { return e.second.kind != ExtensionRequest::Kind::Failed; });
  // The last session's leaving counts as a session for less than 30 s more, which bridges a quick
  // reconnect.
  w.sessions = !sessions_.empty() ||
               (last_session_left_at_ && now - *last_session_left_at_ < std::chrono::seconds(30));
  return w;
}

void VirtualDisplayState::wait_for_pass(Clock::duration period) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    // Sleeps with an empty stop token and without the mutex, so wakes don't shorten it and
    // sessions can still call in.
    clock().wait_for(kStoppingSleep, std::stop_token());
    lock.lock();
  } else if (!wake_) {
    wait_locked(lock, clock().now() + period, [&] { return wake_ || stopping_; });
  }
  wake_ = false;
}

void VirtualDisplayState::record_privacy_failure(const std::string& text) {
  log::get(kStateManagerLogTarget)->warn("privacy mode failed: {}", text);
  std::lock_guard lock(mutex_);
  // Dropping requesters and hold makes the next read_wishes report no privacy, so a failed attempt
  // isn't repeated until a controller asks again.
  privacy_requesters_.clear();
  privacy_hold_until_.reset();
  failure_detail_ = text;
  publish_locked();
}

void VirtualDisplayState::fail_extension_requests() {
  std::lock_guard lock(mutex_);
  for (auto& [id, request] : extension_requests_) request.kind = ExtensionRequest::Kind::Failed;
  // Bumped directly, because failed extensions don't alter the privacy report and publish_locked
  // would see nothing new.
  changes_.update([](std::uint64_t n) { return std::optional<std::uint64_t>(n + 1); });
}

void VirtualDisplayState::bump_change() {
  changes_.update([](std::uint64_t n) { return std::optional<std::uint64_t>(n + 1); });
}

void VirtualDisplayState::finish_pass(bool privacy_wanted, bool isolated, bool changed) {
  std::lock_guard lock(mutex_);
  // A pass that changed something leaves privacy at Starting; a later pass that finds the displays
  // isolated and changes nothing turns it On.
  const bool on = isolated && !changed && privacy_wanted;
  if (on && !privacy_on_) log::get(kStateManagerLogTarget)->info("privacy mode is on");
  privacy_on_ = on;
  publish_locked();
}

void VirtualDisplayState::manager_stopped(bool available) {
  std::lock_guard lock(mutex_);
  running_ = false;
  privacy_on_ = false;
  available_ = available;
  publish_locked();
  // Ends the exit wait, which sleeps until running_ is false.
  wake_locked(false);
}

bool VirtualDisplayState::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

bool VirtualDisplayState::privacy_on() {
  std::lock_guard lock(mutex_);
  return privacy_on_;
}

std::optional<ExtensionRequest> VirtualDisplayState::extension_request(std::uint64_t session_id) {
  std::lock_guard lock(mutex_);
  auto it = extension_requests_.find(session_id);
  if (it == extension_requests_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::host::virtual_display
