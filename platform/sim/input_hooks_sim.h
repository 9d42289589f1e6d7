// Simulated low-level hooks and thread messages. keyboard() and mouse() play
// the part of an input device (injected false) or of a program's SendInput
// (injected true, with its extra information): the event goes to the most
// recently installed hook of its kind, whose procedure runs on the thread
// that installed it when that thread next takes its messages (PeekMessageW),
// as on Windows. An event that no hook sees passes at once. A hook removed
// with events still queued for it lets them pass. CallNextHookEx ends the
// chain: the event passes.
//
// MsgWaitForMultipleObjects waits on the given clock (a ManualClock in
// tests), so its timeout passes only when the test advances the clock; a
// posted message or a queued hook call ends the wait at once.
//
// A fault plan makes a call fail by its Windows name ("SetWindowsHookExW",
// "UnhookWindowsHookEx", "PostThreadMessageW").
//
// A thread's record (its id, its messages) goes when the thread ends, so a
// long-lived process keeps none for threads that are gone; threads that use
// the simulation must end before it is destroyed, or outlive it without
// using it again.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/graphics.h"
#include "platform/input_hooks.h"

namespace corvane::platform::sim {

class SimInputHooks final : public hooks::InputHooks {
 public:
  explicit SimInputHooks(Clock& clock);
  ~SimInputHooks() override;

  // Whether SetWindowsHookExW can install low-level hooks (true by default).
  void set_hooks_supported(bool on);
  gfx::FaultPlan& faults() { return *faults_; }

  // An event as the system hands it to the hooks. The future says whether it
  // reached the desktop (true) or a hook swallowed it (false).
  std::shared_future<bool> keyboard(std::uint32_t message, hooks::KbdLlHookStruct event);
  std::shared_future<bool> mouse(std::uint32_t message, hooks::MsLlHookStruct event);

  // Hooks of kind `id` installed now.
  int installed(int id) const;
  // SetWindowsHookExW calls that installed a hook.
  int installs() const;
  int next_hook_calls() const;
  // MsgWaitForMultipleObjects calls so far, and whether a thread sits in one.
  int waits() const;
  bool waiting(std::uint32_t thread_id) const;

  hooks::Module module_handle() override;
  Result<hooks::Hook> set_windows_hook(int id, hooks::HookProc proc, hooks::Module module) override;
  Result<void> unhook(hooks::Hook hook) override;
  hooks::LResult call_next_hook(int code, hooks::WParam message, hooks::LParam event) override;
  std::uint32_t current_thread_id() override;
  std::uint32_t msg_wait(std::uint32_t timeout_ms, std::uint32_t wake_mask) override;
  bool peek_message(hooks::Msg& msg) override;
  hooks::LResult dispatch_message(const hooks::Msg& msg) override;
  Result<void> post_thread_message(std::uint32_t thread_id, std::uint32_t message) override;

 private:
  struct HookCall {
    hooks::Hook hook = 0;
    hooks::HookProc proc = nullptr;
    std::uint32_t message = 0;
    hooks::KbdLlHookStruct keyboard;
    hooks::MsLlHookStruct mouse;
    bool is_keyboard = true;
    std::promise<bool> fate;
  };
  struct ThreadState {
    std::uint32_t id = 0;
    std::deque<hooks::Msg> posted;
    std::deque<std::shared_ptr<HookCall>> calls;
    std::stop_source* waiter = nullptr;
  };
  struct HookEntry {
    hooks::Hook handle = 0;
    int id = 0;
    hooks::HookProc proc = nullptr;
    std::thread::id owner;
  };

  ThreadState& thread_locked(std::thread::id thread);
  // The thread ended: its record goes, and events queued for it pass.
  void forget_thread(std::thread::id thread);
  static void wake_locked(ThreadState& state);
  std::shared_future<bool> deliver(int id, std::shared_ptr<HookCall> call);

  Clock& clock_;
  std::shared_ptr<gfx::FaultPlan> faults_;
  mutable std::mutex mutex_;
  bool supported_ = true;
  std::uint32_t next_thread_id_ = 1000;
  hooks::Hook next_hook_ = 0x500;
  std::map<std::thread::id, ThreadState> threads_;
  std::vector<HookEntry> hooks_;
  int installs_ = 0, next_hook_calls_ = 0, waits_ = 0;
  // Expires when this object goes: threads that end later leave it alone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace corvane::platform::sim
