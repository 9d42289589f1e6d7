// Input into one application window (an application session): its own
// input thread, whose injector acts only while the window can really be seen
// and used, moves the real pointer to the spot the controller points at
// inside the window, clicks only where that spot belongs to the window,
// brings the window forward on a click, and swallows a fixed set of key
// presses and combinations (the Windows keys, Alt+Tab, Ctrl+Alt+Delete and
// others). It never uses the virtual USB device and shares nothing with
// other controllers.
#pragma once

#include <memory>
#include <optional>

#include "platform/window_system.h"
#include "src/host/capture/capture.h"
#include "src/host/capture/windows.h"
#include "src/host/input/thread.h"
#include "src/host/input/windows.h"

namespace corvane::host::input {

class AppInputInjector {
 public:
  explicit AppInputInjector(std::shared_ptr<capture::WindowTarget> target) : target_(std::move(target)) {}
  ~AppInputInjector() { release_all(); }
  AppInputInjector(const AppInputInjector&) = delete;
  AppInputInjector& operator=(const AppInputInjector&) = delete;

  void inject(const proto::InputEvent& event);
  // Releases everything held, one SendInput call per record.
  void release_all();
  // The ReleaseAll command: releases and forgets the pointer position.
  void release_all_and_forget();

  const HeldSet& held() const { return held_; }

 private:
  bool usable() const;
  bool place_pointer();
  void press(const InputKey& k);
  void release(const InputKey& k);

  std::shared_ptr<capture::WindowTarget> target_;
  HeldSet held_;
  std::optional<std::pair<float, float>> pointer_;
};

// The screen point of a position given as fractions of the window; none for
// a non-finite fraction, a window without a frame, or a spot another window
// covers.
std::optional<platform::wnd::Point> window_point(const capture::WindowTarget& target, float x, float y);

// Brings the window forward (restores it when minimised) when it is on the
// default input desktop, still valid and neither closed nor failed. Doesn't
// wait for it to happen.
void focus_app_window(const capture::WindowTarget& target);
void focus_app_window(const capture::WindowIdentity& window);

// Whether a press of `code` is swallowed while `held` is held.
bool is_blocked_press(std::string_view code, const HeldSet& held);

// Starts the application window's "corvane-inject" thread.
InputLink start_app_input_thread(std::shared_ptr<capture::WindowTarget> window, const ThreadStarter& start);
InputLink start_app_input_thread(std::shared_ptr<capture::WindowTarget> window);

}  // namespace corvane::host::input
