// Desktops and the lock screen in the shape of the Windows calls the host
// makes: OpenInputDesktop (all access), GetThreadDesktop of the calling
// thread, GetUserObjectInformationW(UOI_NAME), SetThreadDesktop,
// CloseDesktop and LockWorkStation. Failures carry the thread's last Win32
// error as an HRESULT-shaped code.
//
// The input desktop is the one that receives the keyboard and mouse: the
// user's "Default" desktop, or "Winlogon" while the lock or sign-in screen
// shows. A thread sits on one desktop and may move to another while it owns
// no windows.
//
// Linux has one desktop, "Default"; LockWorkStation asks logind to lock the
// session (platform/linux/logind.h) and fails with the reason where logind
// can't. The simulation (platform/sim/desktop_sim.h) has the lock screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/replaceable.h"

namespace corvane::platform::desk {

// HDESK; 0 is none.
using Desktop = std::uint64_t;

// Names of the desktops of the interactive window station.
inline constexpr std::u16string_view kDefaultDesktop = u"Default";
inline constexpr std::u16string_view kWinlogonDesktop = u"Winlogon";

class Desktops {
 public:
  virtual ~Desktops() = default;
  // OpenInputDesktop(0, FALSE, GENERIC_ALL); the caller closes it.
  virtual Result<Desktop> open_input_desktop() = 0;
  // GetThreadDesktop(GetCurrentThreadId()): not to be closed. 0 when it fails.
  virtual Desktop thread_desktop() = 0;
  // GetUserObjectInformationW(UOI_NAME) into a buffer of `buffer_bytes`: the
  // UTF-16 name up to its first zero. ERROR_INSUFFICIENT_BUFFER when the
  // name with its zero doesn't fit.
  virtual Result<std::u16string> object_name(Desktop desktop, std::size_t buffer_bytes) = 0;
  // SetThreadDesktop: moves the calling thread.
  virtual Result<void> set_thread_desktop(Desktop desktop) = 0;
  virtual Result<void> close_desktop(Desktop desktop) = 0;
  // LockWorkStation: asks for the lock screen; it shows a moment later.
  virtual Result<void> lock_workstation() = 0;
};

// The desktops of this process: the ones a test installed, else the
// system's. Safe from any thread.
Desktops& desktops();

namespace testing {

// Makes desktops() answer with the replacement while it lives. Not nestable.
using ScopedDesktops = platform::testing::ScopedReplacement<Desktops>;

}  // namespace testing
}  // namespace corvane::platform::desk
