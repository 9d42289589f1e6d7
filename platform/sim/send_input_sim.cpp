#include "platform/sim/send_input_sim.h"

#include <algorithm>

#include "platform/sim/input_hooks_sim.h"

namespace corvane::platform::sim {

namespace in = input;

static_assert(in::kSmCMonitors - in::kSmXVirtualScreen + 1 == 5, "the recorder keeps five metrics");

namespace {

// The window message a low-level hook sees for a mouse record; 0 for none.
std::uint32_t mouse_message(std::uint32_t flags) {
  namespace h = hooks;
  if ((flags & in::kMouseLeftDown) != 0) return h::kWmLButtonDown;
  if ((flags & in::kMouseLeftUp) != 0) return h::kWmLButtonUp;
  if ((flags & in::kMouseRightDown) != 0) return h::kWmRButtonDown;
  if ((flags & in::kMouseRightUp) != 0) return h::kWmRButtonUp;
  if ((flags & in::kMouseMiddleDown) != 0) return h::kWmMButtonDown;
  if ((flags & in::kMouseMiddleUp) != 0) return h::kWmMButtonUp;
  if ((flags & in::kMouseXDown) != 0) return h::kWmXButtonDown;
  if ((flags & in::kMouseXUp) != 0) return h::kWmXButtonUp;
  if ((flags & in::kMouseWheel) != 0) return h::kWmMouseWheel;
  if ((flags & in::kMouseHWheel) != 0) return h::kWmMouseHWheel;
  if ((flags & in::kMouseMove) != 0) return h::kWmMouseMove;
  return 0;
}

}  // namespace

RecordingInput::RecordingInput() { set_virtual_screen(0, 0, 1920, 1080, 1); }

void RecordingInput::set_virtual_screen(int x, int y, int width, int height, int monitors) {
  metrics_[0] = x;
  metrics_[1] = y;
  metrics_[2] = width;
  metrics_[3] = height;
  metrics_[4] = monitors;
}

void RecordingInput::set_insert_limit(std::uint32_t n) {
  std::lock_guard lock(mutex_);
  limit_ = n;
}

void RecordingInput::forward_to(SimInputHooks* hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = hooks;
}

std::vector<std::vector<in::Input>> RecordingInput::calls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<in::Input>> calls;
  std::size_t begin = 0;
  for (std::size_t end : call_ends_) {
    calls.emplace_back(records_.begin() + static_cast<std::ptrdiff_t>(begin),
                       records_.begin() + static_cast<std::ptrdiff_t>(end));
    begin = end;
  }
  return calls;
}

std::vector<in::Input> RecordingInput::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::size_t RecordingInput::record_count() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

void RecordingInput::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
  call_ends_.clear();
}

void RecordingInput::wait_for_records(std::size_t n) const {
  std::unique_lock lock(mutex_);
  waiting_for_ = n;
  changed_.wait(lock, [&] { return records_.size() >= n; });
  waiting_for_ = SIZE_MAX;
}

std::uint32_t RecordingInput::send_input(std::span<const in::Input> records, int record_size) {
  if (record_size != in::kInputSize) return 0;
  SimInputHooks* hooks = nullptr;
  std::span<const in::Input> inserted;
  bool reached = false;
  {
    std::lock_guard lock(mutex_);
    inserted = records.first(std::min<std::size_t>(records.size(), limit_));
    records_.insert(records_.end(), inserted.begin(), inserted.end());
    call_ends_.push_back(records_.size());
    hooks = hooks_;
    reached = records_.size() >= waiting_for_;
  }
  // Only a waiter whose count is reached is woken: waking one for every
  // record would make a test's wait the cost it measures.
  if (reached) changed_.notify_all();
  if (hooks != nullptr) {
    for (const auto& r : inserted) {
      if (r.type == in::kInputKeyboard) {
        const bool up = (r.ki.flags & in::kKeyUp) != 0;
        (void)hooks->keyboard(up ? hooks::kWmKeyUp : hooks::kWmKeyDown,
                              {r.ki.vk, r.ki.scan, hooks::kLlkhfInjected, 0, r.ki.extra_info});
      } else if (const auto message = mouse_message(r.mi.flags); message != 0) {
        (void)hooks->mouse(message, {r.mi.dx, r.mi.dy, r.mi.mouse_data, hooks::kLlmhfInjected, 0, r.mi.extra_info});
      }
    }
  }
  return static_cast<std::uint32_t>(inserted.size());
}

int RecordingInput::get_system_metrics(int index) {
  if (index < in::kSmXVirtualScreen || index > in::kSmCMonitors) return 0;
  return metrics_[static_cast<std::size_t>(index - in::kSmXVirtualScreen)].load(std::memory_order_relaxed);
}

}  // namespace corvane::platform::sim
