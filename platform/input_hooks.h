// Low-level input hooks and the thread message wait, in the shape of the
// Windows calls the host makes: GetModuleHandleW(NULL), SetWindowsHookExW
// with WH_KEYBOARD_LL / WH_MOUSE_LL, UnhookWindowsHookEx, CallNextHookEx,
// GetCurrentThreadId, MsgWaitForMultipleObjects without handles,
// PeekMessageW(PM_REMOVE), DispatchMessageW and PostThreadMessageW.
//
// A low-level hook belongs to the thread that installed it: the system calls
// its procedure on that thread while the thread takes its messages, once for
// every keyboard or mouse event before the event reaches the desktop. A
// procedure that returns non-zero swallows the event; one that passes it on
// returns what CallNextHookEx returns.
//
// Linux has no low-level hooks: installing one fails with
// ERROR_CALL_NOT_IMPLEMENTED, while the message wait and thread messages
// work. The simulation (platform/sim/input_hooks_sim.h) delivers keyboard and
// mouse events, injected or local, to the installed hooks.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "platform/replaceable.h"

namespace corvane::platform::hooks {

using LResult = std::intptr_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
// LRESULT CALLBACK LowLevelProc(int code, WPARAM message, LPARAM event): the
// event points to a KbdLlHookStruct or an MsLlHookStruct.
using HookProc = LResult (*)(int code, WParam message, LParam event);
using Hook = std::uint64_t;     // HHOOK; 0 is none
using Module = std::uintptr_t;  // HMODULE

inline constexpr int kWhKeyboardLl = 13;
inline constexpr int kWhMouseLl = 14;
inline constexpr int kHcAction = 0;

// Window messages of keyboard and mouse events.
inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmKeyDown = 0x0100;
inline constexpr std::uint32_t kWmKeyUp = 0x0101;
inline constexpr std::uint32_t kWmSysKeyDown = 0x0104;
inline constexpr std::uint32_t kWmSysKeyUp = 0x0105;
inline constexpr std::uint32_t kWmMouseMove = 0x0200;
inline constexpr std::uint32_t kWmLButtonDown = 0x0201;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr std::uint32_t kWmRButtonDown = 0x0204;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;
inline constexpr std::uint32_t kWmRButtonDblClk = 0x0206;
inline constexpr std::uint32_t kWmMButtonDown = 0x0207;
inline constexpr std::uint32_t kWmMButtonUp = 0x0208;
inline constexpr std::uint32_t kWmMButtonDblClk = 0x0209;
inline constexpr std::uint32_t kWmMouseWheel = 0x020A;
inline constexpr std::uint32_t kWmXButtonDown = 0x020B;
inline constexpr std::uint32_t kWmXButtonUp = 0x020C;
inline constexpr std::uint32_t kWmXButtonDblClk = 0x020D;
inline constexpr std::uint32_t kWmMouseHWheel = 0x020E;

// The injected flags of the two event records.
inline constexpr std::uint32_t kLlkhfInjected = 0x10;
inline constexpr std::uint32_t kLlmhfInjected = 0x01;

// KBDLLHOOKSTRUCT.
struct KbdLlHookStruct {
  std::uint32_t vk_code = 0;
  std::uint32_t scan_code = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra_info = 0;
};

// MSLLHOOKSTRUCT.
struct MsLlHookStruct {
  std::int32_t x = 0, y = 0;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra_info = 0;
};

// MsgWaitForMultipleObjects results and wake mask.
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kQsAllInput = 0x04FF;

// MSG, as far as thread messages go.
struct Msg {
  std::uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
};

class InputHooks {
 public:
  virtual ~InputHooks() = default;
  // GetModuleHandleW(NULL).
  virtual Module module_handle() = 0;
  // SetWindowsHookExW(id, proc, module, thread 0): a low-level hook of the
  // calling thread.
  virtual Result<Hook> set_windows_hook(int id, HookProc proc, Module module) = 0;
  virtual Result<void> unhook(Hook hook) = 0;
  // CallNextHookEx(NULL, ...): passes the event on.
  virtual LResult call_next_hook(int code, WParam message, LParam event) = 0;
  virtual std::uint32_t current_thread_id() = 0;
  // MsgWaitForMultipleObjects(0, NULL, FALSE, timeout, wake_mask): waits for
  // a message or input for the calling thread. kWaitObject0 or kWaitTimeout.
  virtual std::uint32_t msg_wait(std::uint32_t timeout_ms, std::uint32_t wake_mask) = 0;
  // PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE); hook procedures may run
  // inside. False when no message is waiting.
  virtual bool peek_message(Msg& msg) = 0;
  virtual LResult dispatch_message(const Msg& msg) = 0;
  // PostThreadMessageW(thread, message, 0, 0).
  virtual Result<void> post_thread_message(std::uint32_t thread_id, std::uint32_t message) = 0;
};

// The hooks of this process: the ones a test installed, else the system's.
// Safe from any thread.
InputHooks& input_hooks();

namespace testing {

// Makes input_hooks() answer with the replacement while it lives. Not nestable.
using ScopedInputHooks = platform::testing::ScopedReplacement<InputHooks>;

}  // namespace testing
}  // namespace corvane::platform::hooks
