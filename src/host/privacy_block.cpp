/*
 * Swallows local keyboard and mouse events on a dedicated thread that owns two low-level hooks.
 * Each round moves the thread to the current input desktop, installs the hooks if they were not
 * yet tried there, waits for messages or a timeout, and hands a noted press to the ending state.
 * The hook procedures and the loop share one process-wide flag: the procedures raise it, the loop
 * takes it. Whoever stops the thread shares the stop flag and the thread id with it.
 */
#include "src/host/privacy_block.h"

#include <optional>
#include <vector>

#include "base/log.h"
#include "platform/desktop.h"
#include "src/host/desktop.h"
#include "src/host/end_of_control.h"
#include "src/host/input/marker.h"

namespace corvane::host {

namespace {

namespace hk = platform::hooks;

constexpr std::string_view kTarget = "corvane_lib::host::virtual_display::block";

// A hook procedure gets no context argument, so its link to the loop has to live at namespace
// scope.
std::atomic<bool> g_local_input_seen{false};

bool is_key_down(std::uint32_t m) { return m == hk::kWmKeyDown || m == hk::kWmSysKeyDown; }
bool is_key_up(std::uint32_t m) { return m == hk::kWmKeyUp || m == hk::kWmSysKeyUp; }
// A wheel turn counts as a press though it has no release. Moves and double-click messages are in
// neither group and end as plain Swallow.
bool is_press(std::uint32_t m) {
  return m == hk::kWmLButtonDown || m == hk::kWmRButtonDown || m == hk::kWmMButtonDown || m == hk::kWmXButtonDown ||
         m == hk::kWmMouseWheel || m == hk::kWmMouseHWheel;
}
bool is_release(std::uint32_t m) {
  return m == hk::kWmLButtonUp || m == hk::kWmRButtonUp || m == hk::kWmMButtonUp || m == hk::kWmXButtonUp;
}

// The part both tables share: the program's own input passes, releases
// pass, presses are someone at the computer, everything else is swallowed.
HookVerdict verdict(bool press, bool release, bool injected, std::uintptr_t extra_info) {
  // Both conditions are needed: an event with the marker but without the injected flag is still
  // judged as local.
  if (injected && extra_info == input::kInjectedInputMarker) return HookVerdict::Pass;
  if (release) return HookVerdict::Pass;
  return press ? HookVerdict::SwallowLocalPress : HookVerdict::Swallow;
}

// Returning 1 from a low-level hook makes the system drop the event, while Pass returns whatever
// the next hook answers.
hk::LResult apply(HookVerdict v, int code, hk::WParam message, hk::LParam event) {
  if (v == HookVerdict::Pass) return hk::input_hooks().call_next_hook(code, message, event);
  if (v == HookVerdict::SwallowLocalPress) g_local_input_seen.store(true);
  return 1;
}

// The thread's installed hooks, removed on every way out.
class InstalledHooks {
 public:
  ~InstalledHooks() { remove(); }
  // Whether they were installed on this desktop, whatever came of it: a
  // hook that failed is not tried again until the desktop changes.
  bool attempted() const { return attempted_; }
  void install() {
    auto& system = hk::input_hooks();
    const hk::Module module = system.module_handle();
    constexpr std::pair<int, hk::HookProc> kHooks[] = {{hk::kWhKeyboardLl, &keyboard_block_hook},
                                                       {hk::kWhMouseLl, &mouse_block_hook}};
    // A failure on one hook doesn't stop the loop, so the mouse can be blocked while the keyboard
    // isn't.
    for (auto [id, proc] : kHooks) {
      if (auto hook = system.set_windows_hook(id, proc, module)) {
        hooks_.push_back(*hook);
      } else {
        log::get(kTarget)->warn("can't block the local input ({}): {:#}", id, hook.error());
      }
    }
    attempted_ = true;
  }
  void remove() {
    for (hk::Hook hook : hooks_) (void)hk::input_hooks().unhook(hook);
    hooks_.clear();
    attempted_ = false;
  }

 private:
  std::vector<hk::Hook> hooks_;
  bool attempted_ = false;
};

// Step 1 of a round: when the input desktop is another than the thread's,
// move there with fresh hooks.
void follow_input_desktop(InstalledHooks& hooks) {
  const auto input = input_desktop_name();
  if (!input) return;
  // A thread desktop that is 0 or has no readable name counts as a different one, so the switch is
  // tried.
  const platform::desk::Desktop own = platform::desk::desktops().thread_desktop();
  const auto own_name = own != 0 ? desktop_name(own) : std::nullopt;
  if (own_name && *own_name == *input) return;
  // Windows refuses to move a thread that still has hooks on its current desktop, so they go
  // first. This also clears attempted_, which makes the caller install again.
  hooks.remove();
  (void)switch_to_input_desktop();
}

}  // namespace

HookVerdict keyboard_verdict(std::uint32_t message, bool injected, std::uintptr_t extra_info) {
  return verdict(is_key_down(message), is_key_up(message), injected, extra_info);
}

HookVerdict mouse_verdict(std::uint32_t message, bool injected, std::uintptr_t extra_info) {
  return verdict(is_press(message), is_release(message), injected, extra_info);
}

hk::LResult keyboard_block_hook(int code, hk::WParam message, hk::LParam event) {
  if (code != hk::kHcAction) return hk::input_hooks().call_next_hook(code, message, event);
  const auto* e = reinterpret_cast<const hk::KbdLlHookStruct*>(event);
  const auto v =
      keyboard_verdict(static_cast<std::uint32_t>(message), (e->flags & hk::kLlkhfInjected) != 0, e->extra_info);
  return apply(v, code, message, event);
}

hk::LResult mouse_block_hook(int code, hk::WParam message, hk::LParam event) {
  if (code != hk::kHcAction) return hk::input_hooks().call_next_hook(code, message, event);
  const auto* e = reinterpret_cast<const hk::MsLlHookStruct*>(event);
  const auto v = mouse_verdict(static_cast<std::uint32_t>(message), (e->flags & hk::kLlmhfInjected) != 0, e->extra_info);
  return apply(v, code, message, event);
}

bool take_local_input_seen() { return g_local_input_seen.exchange(false); }

void run_privacy_input_block(PrivacyBlockControl& control, EndingState& ending) {
  auto& system = hk::input_hooks();
  // The id is stored before the stop flag is read, while the stopper sets the flag before it reads
  // the id. So either this thread sees the stop or the stopper sees an id to post to.
  control.thread_id.store(system.current_thread_id());
  (void)take_local_input_seen();
  if (control.stop.load()) return;
  InstalledHooks hooks;
  const auto round_ms = static_cast<std::uint32_t>(kPrivacyBlockRound.count());
  for (;;) {
    follow_input_desktop(hooks);
    if (!hooks.attempted()) hooks.install();
    // The system calls low-level hooks on the thread that installed them while it fetches
    // messages, so this pump is what lets them run.
    if (system.msg_wait(round_ms, hk::kQsAllInput) != hk::kWaitTimeout) {
      hk::Msg msg;
      while (system.peek_message(msg)) system.dispatch_message(msg);
    }
    if (take_local_input_seen()) ending.local_input_seen();
    if (control.stop.load()) return;
  }
}

void stop_privacy_input_block(PrivacyBlockControl& control) {
  control.stop.store(true);
  if (const std::uint32_t id = control.thread_id.load(); id != 0) {
    (void)hk::input_hooks().post_thread_message(id, hk::kWmNull);
  }
}

}  // namespace corvane::host
