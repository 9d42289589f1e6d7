/*
 * Turns a controller's input events into keyboard and mouse records for one application window.
 * inject() judges the window afresh at each event: an unusable one gets nothing and has its held
 * input released, one that is merely not in front still accepts a click, and keys, text and wheel
 * need it in front. Buttons and wheel go through place_pointer(), which maps the stored fractions
 * to a screen point with window_point() and confirms the cursor got there. What was pressed is
 * kept in held_, so a release is sent only for a press that went out from here.
 */
#include "src/host/input/app_window.h"

#include <cmath>
#include <limits>

#include "base/overload.h"
#include "base/thread.h"
#include "src/host/input/marker.h"

namespace corvane::host::input {

namespace pi = platform::input;
namespace ie = proto::input_event;
namespace wnd = platform::wnd;

namespace {

capture::WindowIdentity identity_of(const capture::WindowTarget& t) {
  return capture::WindowIdentity{t.window, t.process_id, t.thread_id};
}

void send_one(const pi::Input& record) { (void)pi::input_system().send_input({&record, 1}, pi::kInputSize); }

// Casting a float outside the int32 range is undefined, so the ends are caught first.
// 2147483647.0f is really 2^31, the first value that no longer fits, hence >=. NaN would pass both
// tests, so the caller must have excluded it.
std::int32_t saturate(float v) {
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The far edge b is exclusive, so fraction 1 gives the last pixel inside. For a = 100, b = 900 the
// span is 799: 1.0 gives 899, and 0.5 gives 399.5, rounded to 400, so 500. The difference and the
// sum are taken in 64 bits because extreme edges could overflow 32.
std::int32_t offset(std::int32_t origin, std::int32_t a, std::int32_t b, float f) {
  const float span = static_cast<float>(static_cast<std::int64_t>(b) - a - 1);
  const std::int64_t p = std::int64_t{origin} + saturate(std::round(std::clamp(f, 0.0f, 1.0f) * span));
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(p, INT32_MIN, INT32_MAX));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Adapts the injector to the input thread's sink. The display info is ignored, since positions are
// fractions of the window and not of a display. Here release_all also drops the pointer position,
// so clicks and wheel wait for the next move.
class AppSink final : public EventSink {
 public:
  explicit AppSink(std::shared_ptr<capture::WindowTarget> target) : injector_(std::move(target)) {}
  void prepare() override {}
  void inject(const proto::InputEvent& event, const proto::DisplayInfo&) override { injector_.inject(event); }
  void release_all() override { injector_.release_all_and_forget(); }

 private:
  AppInputInjector injector_;
};

}  // namespace

std::optional<wnd::Point> window_point(const capture::WindowTarget& target, float x, float y) {
  // std::clamp lets NaN through, and it would then reach the integer cast in saturate().
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  const auto frame = capture::window_frame_rect(target.window);
  if (!frame) return std::nullopt;
  const wnd::Point p{offset(frame->left, frame->left, frame->right, x), offset(frame->top, frame->top, frame->bottom, y)};
  if (wnd::windows().root_window_from_point(p.x, p.y) != target.window) return std::nullopt;
  return p;
}

void focus_app_window(const capture::WindowIdentity& w) {
  if (!capture::on_default_input_desktop() || !capture::window_target_is_valid(w)) return;
  auto& system = wnd::windows();
  // A minimised window is only restored. Otherwise the request is skipped when the window is
  // already in front and enabled, the same test inject() uses for "front".
  if (system.is_iconic(w.window)) {
    (void)system.show_window_async_restore(w.window);
  } else if (system.foreground_window() != w.window || !system.is_window_enabled(w.window)) {
    (void)system.set_foreground_window(w.window);
  }
}

void focus_app_window(const capture::WindowTarget& target) {
  // These flags live in the target and not in its identity, so the other overload can't check
  // them.
  if (target.closed.load() || target.ended.load()) return;
  focus_app_window(identity_of(target));
}

bool is_blocked_press(std::string_view code, const HeldSet& held) {
  if (code == "Power" || code == "Sleep" || code == "MetaLeft" || code == "MetaRight" || code == "PrintScreen" ||
      starts_with(code, "Audio") || starts_with(code, "Media") || starts_with(code, "Launch"))
    return true;
  // Matches either side of a modifier: the left key by name, the right one by its codes. Those
  // literals must equal what lookup_key_code gives for the right-hand key, or holding it would go
  // unnoticed. The left names must be known to the lookup, as its result is dereferenced
  // unchecked.
  const auto holds = [&](std::string_view name, KeyCode other) {
    return held.contains(InputKey{*lookup_key_code(name)}) || held.contains(InputKey{other});
  };
  const bool alt = holds("AltLeft", KeyCode{ScanCode{0x38, true}, KeyboardUsage{0xE6}});
  const bool ctrl = holds("ControlLeft", KeyCode{ScanCode{0x1D, true}, KeyboardUsage{0xE4}});
  if (alt && (code == "Tab" || code == "Space" || code == "Escape")) return true;
  if (ctrl && code == "Escape") return true;
  return alt && ctrl && code == "Delete";
}

bool AppInputInjector::usable() const {
  const auto& t = *target_;
  return t.frame_seen.load() && capture::on_default_input_desktop() && !t.closed.load() &&
         capture::window_target_is_valid(identity_of(t)) && !t.ended.load() && !wnd::windows().is_iconic(t.window);
}

// Maps the stored fractions against the window's present frame, so a window that moved since the
// last MouseMove is still hit at the same relative spot. False means that no press or wheel may
// follow.
bool AppInputInjector::place_pointer() {
  if (!pointer_) return false;
  const auto p = window_point(*target_, pointer_->first, pointer_->second);
  if (!p) return false;
  auto& system = wnd::windows();
  if (!system.set_cursor_pos(p->x, p->y)) return false;
  // A successful set doesn't prove where the cursor is now; something else may have moved it at
  // once.
  const auto now = system.get_cursor_pos();
  if (!now || *now != *p) return false;
  return window_point(*target_, pointer_->first, pointer_->second) == p;  // the window hasn't moved meanwhile
}

void AppInputInjector::press(const InputKey& k) {
  held_.insert(k);
  send_one(std::holds_alternative<KeyCode>(k.value) ? key_record(std::get<KeyCode>(k.value), true)
                                                    : button_record(std::get<proto::MouseButton>(k.value), true));
}

// A key that isn't held here sends nothing. This drops the release that follows a swallowed or
// refused press.
void AppInputInjector::release(const InputKey& k) {
  if (!held_.erase(k)) return;
  send_one(std::holds_alternative<KeyCode>(k.value) ? key_record(std::get<KeyCode>(k.value), false)
                                                    : button_record(std::get<proto::MouseButton>(k.value), false));
}

// Goes over held_ directly, because release() erases from the set being walked. A second call
// finds the set empty and sends nothing.
void AppInputInjector::release_all() {
  for (const auto& [k, unit] : held_) {
    send_one(std::holds_alternative<KeyCode>(k.value) ? key_record(std::get<KeyCode>(k.value), false)
                                                      : button_record(std::get<proto::MouseButton>(k.value), false));
  }
  held_.clear();
}

void AppInputInjector::release_all_and_forget() {
  release_all();
  pointer_.reset();
}

void AppInputInjector::inject(const proto::InputEvent& event) {
  capture::DpiAwareScope dpi;
  if (std::holds_alternative<ie::ReleaseAll>(event) || !usable()) {
    release_all_and_forget();
    return;
  }
  auto& system = wnd::windows();
  const bool front = system.foreground_window() == target_->window && system.is_window_enabled(target_->window);
  // Held keys must not act on whichever window is now in front. The pointer position is kept, so a
  // click can still bring this window forward at the right spot.
  if (!front) release_all();
  std::visit(Overload{
                 [&](const ie::MouseMove& m) {
                   if (m.stream != 0) return;
                   pointer_ = std::pair{m.x, m.y};
                   if (front) (void)place_pointer();
                 },
                 [&](const ie::MouseButton& b) {
                   if (b.button > proto::MouseButton::Forward) return;
                   // The pointer goes to the latest position first, so a drag ends there. The
                   // release is sent even if that fails, or the button would stay down.
                   if (!b.down) {
                     (void)place_pointer();
                     release(InputKey{b.button});
                     return;
                   }
                   // The focus request isn't waited for. place_pointer() decides by which window
                   // lies at the spot, and if this one still isn't in front at the next event, the
                   // button is released then.
                   if (!front) focus_app_window(*target_);
                   if (place_pointer()) press(InputKey{b.button});
                 },
                 [&](const ie::Wheel& w) {
                   if (!front || !place_pointer()) return;
                   // A negative step travels as its unsigned 32-bit pattern: -120 becomes
                   // 0xFFFFFF88.
                   if (w.dy != 0)
                     send_one(pi::Input::mouse({0, 0, static_cast<std::uint32_t>(std::int32_t{w.dy}), pi::kMouseWheel,
                                                0, kInjectedInputMarker}));
                   if (w.dx != 0)
                     send_one(pi::Input::mouse({0, 0, static_cast<std::uint32_t>(std::int32_t{w.dx}),
                                                pi::kMouseHWheel, 0, kInjectedInputMarker}));
                 },
                 [&](const ie::Key& k) {
                   if (!front) return;
                   // Only presses are filtered. The release of a key pressed before the modifier,
                   // such as Tab before Alt, must still get through.
                   if (k.down && is_blocked_press(k.code, held_)) return;
                   const auto code = lookup_key_code(k.code);
                   if (!code) return;
                   if (k.down) {
                     press(InputKey{*code});
                   } else {
                     release(InputKey{*code});
                   }
                 },
                 [&](const ie::Text& t) {
                   if (!front) return;
                   const auto records = text_records(t.text);
                   // The whole text goes out in one call and never enters held_, so release_all()
                   // has nothing to undo for it.
                   if (!records.empty()) (void)pi::input_system().send_input(records, pi::kInputSize);
                 },
                 [](const auto&) {},  // deltas, touch, system and pads are not injected into a window
             },
             event);
}

// The sink shares ownership of the window target, which therefore outlives the injector.
// Destroying the sink releases what is still held.
InputLink start_app_input_thread(std::shared_ptr<capture::WindowTarget> window, const ThreadStarter& start) {
  return start_input_thread_with([window = std::move(window)] { return std::make_unique<AppSink>(window); }, start);
}

InputLink start_app_input_thread(std::shared_ptr<capture::WindowTarget> window) {
  return start_app_input_thread(std::move(window), start_detached_thread);
}

}  // namespace corvane::host::input
