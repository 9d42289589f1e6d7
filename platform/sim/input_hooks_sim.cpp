/*
 * Carries input events from the thread that plays the device to the thread that installed the
 * hook, and the verdict back through a future. keyboard() and mouse() queue a call on the record
 * of the hook's owner and wake it; the owner then runs the procedure inside peek_message(), which
 * settles the future. Records, hooks and counters share one mutex, released while a thread waits
 * or a procedure runs. Code that drops calls not yet run settles their promises first, since their
 * waiters would otherwise get a broken-promise error.
 */
#include "platform/sim/input_hooks_sim.h"

#include <algorithm>
#include <functional>

#include "platform/virtual_display.h"

namespace corvane::platform::sim {

namespace {
constexpr long kErrorCallNotImplemented = 120;
constexpr long kErrorInvalidHookHandle = 1404;
constexpr long kErrorInvalidHookFilter = 1426;
constexpr long kErrorHookNeedsHmod = 1428;
constexpr long kErrorInvalidThreadId = 1444;
constexpr hooks::Module kProgramModule = 0x140000000;

// Runs what was registered when the calling thread ends.
struct ThreadExit {
  // A list, because one thread can have records in several SimInputHooks objects, each adding its
  // own action.
  std::vector<std::function<void()>> actions;
  ~ThreadExit() {
    for (auto& action : actions) action();
  }
};
thread_local ThreadExit t_exit;

std::shared_future<bool> settled(bool passed) {
  std::promise<bool> p;
  p.set_value(passed);
  return p.get_future().share();
}
}  // namespace

SimInputHooks::SimInputHooks(Clock& clock) : clock_(clock), faults_(std::make_shared<gfx::FaultPlan>()) {}

SimInputHooks::~SimInputHooks() {
  // Events still queued pass, so nobody waits on them forever.
  for (auto& [thread, state] : threads_) {
    for (auto& call : state.calls) call->fate.set_value(true);
  }
}

void SimInputHooks::set_hooks_supported(bool on) {
  std::lock_guard lock(mutex_);
  supported_ = on;
}

// The caller holds mutex_. Ids count up from 1000 in order of first use, and the returned
// reference stays valid while other threads are added, since std::map does not move its elements.
SimInputHooks::ThreadState& SimInputHooks::thread_locked(std::thread::id thread) {
  auto [it, inserted] = threads_.try_emplace(thread);
  if (inserted) {
    it->second.id = next_thread_id_++;
    // Only the thread itself registers its end; a record made for another
    // thread (a hook's owner) was registered by that owner already.
    if (thread == std::this_thread::get_id()) {
      t_exit.actions.push_back([this, alive = std::weak_ptr<int>(alive_), thread] {
        if (alive.lock()) forget_thread(thread);
      });
    }
  }
  return it->second;
}

// Thread ids can be reused once a thread has ended, so a record left behind would hand its id and
// messages to an unrelated new thread.
void SimInputHooks::forget_thread(std::thread::id thread) {
  std::lock_guard lock(mutex_);
  auto it = threads_.find(thread);
  if (it == threads_.end()) return;
  for (auto& call : it->second.calls) call->fate.set_value(true);
  threads_.erase(it);
  std::erase_if(hooks_, [&](const HookEntry& h) { return h.owner == thread; });
}

void SimInputHooks::wake_locked(ThreadState& state) {
  if (state.waiter != nullptr) state.waiter->request_stop();
}

std::shared_future<bool> SimInputHooks::deliver(int id, std::shared_ptr<HookCall> call) {
  std::lock_guard lock(mutex_);
  // Searches from the back, where the newest hooks are: with keyboard hooks 0x500 and 0x501
  // installed, the event goes to 0x501.
  auto hook = std::find_if(hooks_.rbegin(), hooks_.rend(), [&](const HookEntry& h) { return h.id == id; });
  if (hook == hooks_.rend()) return settled(true);
  call->hook = hook->handle;
  call->proc = hook->proc;
  // The future must be taken here, because the move into the queue below leaves `call` empty.
  auto fate = call->fate.get_future().share();
  auto& owner = thread_locked(hook->owner);
  owner.calls.push_back(std::move(call));
  wake_locked(owner);
  return fate;
}

std::shared_future<bool> SimInputHooks::keyboard(std::uint32_t message, hooks::KbdLlHookStruct event) {
  auto call = std::make_shared<HookCall>();
  call->message = message;
  call->keyboard = event;
  call->is_keyboard = true;
  return deliver(hooks::kWhKeyboardLl, std::move(call));
}

std::shared_future<bool> SimInputHooks::mouse(std::uint32_t message, hooks::MsLlHookStruct event) {
  auto call = std::make_shared<HookCall>();
  call->message = message;
  call->mouse = event;
  call->is_keyboard = false;
  return deliver(hooks::kWhMouseLl, std::move(call));
}

int SimInputHooks::installed(int id) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(hooks_.begin(), hooks_.end(), [&](const HookEntry& h) { return h.id == id; }));
}

int SimInputHooks::installs() const {
  std::lock_guard lock(mutex_);
  return installs_;
}

int SimInputHooks::next_hook_calls() const {
  std::lock_guard lock(mutex_);
  return next_hook_calls_;
}

int SimInputHooks::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

bool SimInputHooks::waiting(std::uint32_t thread_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [thread, state] : threads_) {
    if (state.id == thread_id) return state.waiter != nullptr;
  }
  return false;
}

hooks::Module SimInputHooks::module_handle() { return kProgramModule; }

Result<hooks::Hook> SimInputHooks::set_windows_hook(int id, hooks::HookProc proc, hooks::Module module) {
  if (auto r = faults_->check("SetWindowsHookExW"); !r) return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  if (!supported_) return std::unexpected(vdd::win32_error("SetWindowsHookExW", kErrorCallNotImplemented));
  if (id != hooks::kWhKeyboardLl && id != hooks::kWhMouseLl) {
    return std::unexpected(vdd::win32_error("SetWindowsHookExW", kErrorInvalidHookFilter));
  }
  if (module == 0 || proc == nullptr) return std::unexpected(vdd::win32_error("SetWindowsHookExW", kErrorHookNeedsHmod));
  // Creating the record here, on the installing thread, is what registers its end. If deliver()
  // created it first from another thread, the hook would outlive its owner.
  const hooks::Hook handle = next_hook_++;
  (void)thread_locked(std::this_thread::get_id());
  hooks_.push_back(HookEntry{handle, id, proc, std::this_thread::get_id()});
  ++installs_;
  return handle;
}

Result<void> SimInputHooks::unhook(hooks::Hook hook) {
  if (auto r = faults_->check("UnhookWindowsHookEx"); !r) return r;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const HookEntry& h) { return h.handle == hook; });
  if (it == hooks_.end()) return std::unexpected(vdd::win32_error("UnhookWindowsHookEx", kErrorInvalidHookHandle));
  hooks_.erase(it);
  // Only calls still queued are let pass here; one that peek_message() has already taken out
  // finishes with its procedure's own result.
  for (auto& [thread, state] : threads_) {
    std::erase_if(state.calls, [&](const std::shared_ptr<HookCall>& call) {
      if (call->hook != hook) return false;
      call->fate.set_value(true);
      return true;
    });
  }
  return {};
}

// The 0 returned here is what peek_message() reads as "pass", so a procedure that returns this
// result lets its event through.
hooks::LResult SimInputHooks::call_next_hook(int, hooks::WParam, hooks::LParam) {
  std::lock_guard lock(mutex_);
  ++next_hook_calls_;
  return 0;
}

std::uint32_t SimInputHooks::current_thread_id() {
  std::lock_guard lock(mutex_);
  return thread_locked(std::this_thread::get_id()).id;
}

std::uint32_t SimInputHooks::msg_wait(std::uint32_t timeout_ms, std::uint32_t) {
  std::unique_lock lock(mutex_);
  ++waits_;
  auto& state = thread_locked(std::this_thread::get_id());
  const auto ready = [&] { return !state.posted.empty() || !state.calls.empty(); };
  // Work queued before the wait returns at once, without touching the clock, though the call still
  // counts in waits_.
  if (ready()) return hooks::kWaitObject0;
  std::stop_source wake;
  // Points into this stack frame, so it is set and cleared under the lock, and wake_locked()
  // cannot reach it after the return.
  state.waiter = &wake;
  const auto deadline = clock_.now() + std::chrono::milliseconds(timeout_ms);
  // Delivering and posting need the mutex, so it cannot be held during the wait. A wake that lands
  // between this unlock and the wait is not lost, because the stop request stays set on the token.
  lock.unlock();
  clock_.wait_until(deadline, wake.get_token());
  lock.lock();
  state.waiter = nullptr;
  // The queues decide, not the reason the wait ended: if unhook() removes the only queued call
  // before the lock is retaken, the result is a timeout.
  return ready() ? hooks::kWaitObject0 : hooks::kWaitTimeout;
}

bool SimInputHooks::peek_message(hooks::Msg& msg) {
  std::unique_lock lock(mutex_);
  auto* state = &thread_locked(std::this_thread::get_id());
  // Hook calls first, each outside the lock: the procedure calls back in.
  while (!state->calls.empty()) {
    // Taken off the queue before unlocking, so neither unhook() nor another path can settle the
    // same promise, which may be set only once. The local pointer also keeps the event alive while
    // the procedure reads it through its LParam.
    auto call = std::move(state->calls.front());
    state->calls.pop_front();
    lock.unlock();
    const auto message = static_cast<hooks::WParam>(call->message);
    const hooks::LResult result =
        call->is_keyboard ? call->proc(hooks::kHcAction, message, reinterpret_cast<hooks::LParam>(&call->keyboard))
                          : call->proc(hooks::kHcAction, message, reinterpret_cast<hooks::LParam>(&call->mouse));
    // Zero lets the event pass; a nonzero result, such as 1, swallows it and makes the future
    // false.
    call->fate.set_value(result == 0);
    lock.lock();
    state = &thread_locked(std::this_thread::get_id());
  }
  // Hook calls are not messages: after a wait ended by a hook event alone, the procedure has run
  // but this still returns false.
  if (state->posted.empty()) return false;
  msg = state->posted.front();
  state->posted.pop_front();
  return true;
}

hooks::LResult SimInputHooks::dispatch_message(const hooks::Msg&) { return 0; }

// A thread can be found only once it has a record, for example after calling current_thread_id();
// until then posting to it fails as an invalid thread id.
Result<void> SimInputHooks::post_thread_message(std::uint32_t thread_id, std::uint32_t message) {
  if (auto r = faults_->check("PostThreadMessageW"); !r) return r;
  std::lock_guard lock(mutex_);
  for (auto& [thread, state] : threads_) {
    if (state.id != thread_id) continue;
    state.posted.push_back(hooks::Msg{message, 0, 0});
    wake_locked(state);
    return {};
  }
  return std::unexpected(vdd::win32_error("PostThreadMessageW", kErrorInvalidThreadId));
}

}  // namespace corvane::platform::sim
