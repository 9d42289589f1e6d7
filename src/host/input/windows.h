// Desktop input injection: the controller's input events become input on the
// host's interactive desktop. Mouse positions arrive as fractions of a shown
// stream's picture and are mapped onto the virtual desktop; keys arrive as
// KeyboardEvent.code names and go through the key table; text is typed as
// Unicode units. Each event becomes SendInput records, handed over in one
// call per event, every record carrying the injected-input marker - or goes
// to the virtual USB keyboard and mouse where that path is present and takes
// it.
//
// All desktop input threads of the process share one SharedInjection: a key
// held by two controllers goes up only when both let it go, and injections
// never interleave (one lock). Each input thread owns one InputInjector and
// uses it only on that thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/send_input.h"
#include "proto/host_msg.h"
#include "proto/input.h"
#include "src/host/input/keys.h"

namespace corvane::host::input {

// Something that can be held down: a key or a mouse button.
struct InputKey {
  std::variant<KeyCode, proto::MouseButton> value;
  bool operator==(const InputKey&) const = default;
};

// What is held, as a flat array searched in order: there are at most as many
// entries as keys in the table and mouse buttons (about 150), a controller
// holds a few at a time, and once grown the array never allocates, which a
// node per press of a hashed set did on every key event.
template <class Value>
class HeldMap {
 public:
  using Entry = std::pair<InputKey, Value>;
  Value* find(const InputKey& k) {
    for (auto& e : entries_)
      if (e.first == k) return &e.second;
    return nullptr;
  }
  bool contains(const InputKey& k) const {
    return std::ranges::any_of(entries_, [&](const Entry& e) { return e.first == k; });
  }
  // False when `k` was there already (its value then stays).
  bool insert(const InputKey& k, Value v = {}) {
    if (find(k) != nullptr) return false;
    entries_.emplace_back(k, std::move(v));
    return true;
  }
  // False when `k` wasn't there. The order of the others may change.
  bool erase(const InputKey& k) {
    for (auto& e : entries_) {
      if (e.first != k) continue;
      e = std::move(entries_.back());
      entries_.pop_back();
      return true;
    }
    return false;
  }
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};
struct Unit {};
// The inputs one controller holds.
using HeldSet = HeldMap<Unit>;

// The virtual USB keyboard and mouse as the injector uses it. Every
// operation may decline (false, nothing changed), and a declined event goes
// through SendInput instead. Called under the injection lock only.
class InjectionDevice {
 public:
  virtual ~InjectionDevice() = default;
  // Whether the current event may use the device; asked once per event,
  // after the thread switched to the input desktop (`on_input_desktop`).
  virtual bool usb_allowed(bool on_input_desktop) = 0;
  // The 0..65535 position of the mapping below.
  virtual bool absolute(std::int32_t nx, std::int32_t ny) = 0;
  virtual bool relative(std::int32_t dx, std::int32_t dy) = 0;
  virtual bool wheel(std::int16_t dy, std::int16_t dx) = 0;
  // code: keyboard usage << 8, or consumer usage << 16 with bit 0 set.
  virtual bool key(std::uint32_t code, bool down) = 0;
  // n: 1 left, 2 right, 3 middle, 4 back, 5 forward.
  virtual bool button(int n, bool down) = 0;
  virtual void release_all() = 0;
  // Waits until every report queued so far was handed over, at most `limit`.
  virtual void flush(std::chrono::milliseconds limit) = 0;
};

// Builds the device path of a new shared state; none: SendInput only.
using DevicePathFactory = std::function<std::unique_ptr<InjectionDevice>()>;
// Installs the factory later shared states use (none by default).
void set_device_path_factory(DevicePathFactory factory);

struct HeldInput {
  std::uint64_t count = 0;  // how many controllers hold it
  bool via_usb = false;     // pressed on the virtual device
};

// The injection state of every desktop input thread of the process.
struct SharedInjection {
  // The last input thread lets go of it as its session ends: what a host
  // that died meanwhile left held is released then (see below).
  ~SharedInjection();
  std::mutex lock;
  HeldMap<HeldInput> holders;
  std::unique_ptr<InjectionDevice> device;  // none: SendInput only
};

// Releases what a host that is gone left held on the desktop's input (the
// X server keeps a killed host's keys down and its repeat off); logs when
// it can't. Called as a host starts and as its last session's input ends.
void release_left_over_input();

// The live state, or a new one when no input thread holds one. The
// process-wide slot never keeps the state alive.
std::shared_ptr<SharedInjection> get_shared_injection();

// The virtual desktop as GetSystemMetrics gives it.
struct VirtualScreen {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Maps a position (fractions of the display's picture) to SendInput's
// absolute 0..65535 coordinates on the virtual desktop: fractions clamped to
// 0..1, the fraction 1 on the display's last pixel, the virtual desktop's
// last pixel at 65535, rounded half away from zero, NaN to 0.
std::pair<std::int32_t, std::int32_t> map_position(float x, float y, const proto::DisplayInfo& display,
                                                   const VirtualScreen& screen);

class InputInjector {
 public:
  InputInjector() = default;
  // Releases what this controller holds and lets go of the shared state.
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // The Prepare command: takes the shared state now.
  void prepare();
  // Injects one event; `display` is the one its position maps against.
  void inject_event(const proto::InputEvent& event, const proto::DisplayInfo& display);
  // Releases everything this controller holds and sends the records.
  void release_all_and_flush();

  const HeldSet& held() const { return held_; }

 private:
  using Input = platform::input::Input;
  void press(const InputKey& k, bool down, bool usb, SharedInjection& s);
  void release_held(const InputKey& k, SharedInjection& s);
  void release_everything(SharedInjection& s);
  void type_text(const std::string& text);
  void flush(SharedInjection& s);

  std::vector<Input> pending_;
  HeldSet held_;
  std::shared_ptr<SharedInjection> shared_;
};

// The records of pressing and releasing a key or a button.
platform::input::Input key_record(const KeyCode& key, bool down);
platform::input::Input button_record(proto::MouseButton button, bool down);
// The down and up records of every UTF-16 unit of `text`, added to `out`.
void append_text_records(std::vector<platform::input::Input>& out, std::string_view text);
std::vector<platform::input::Input> text_records(std::string_view text);

}  // namespace corvane::host::input
