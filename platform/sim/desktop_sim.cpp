/*
 * Keeps an in-memory model of which desktop has the input, which desktop each thread is on and
 * which handles are open. No timer runs: a pending lock takes effect when input_locked next reads
 * the clock, so code that needs the current input desktop must go through it. The methods whose
 * names end in _locked expect mutex_ to be held already. Both kinds of handle draw their numbers
 * from one counter, so a number identifies a single desktop name.
 */
#include "platform/sim/desktop_sim.h"

#include "platform/virtual_display.h"

namespace corvane::platform::sim {

namespace {
constexpr long kErrorInvalidHandle = 6;
}

SimDesktops::SimDesktops(Clock& clock) : clock_(clock), faults_(std::make_shared<gfx::FaultPlan>()) {}

// The delay is read when lock_workstation runs, so a change here leaves a lock that is already
// pending on its old schedule.
void SimDesktops::set_lock_delay(std::optional<Clock::duration> delay) {
  std::lock_guard lock(mutex_);
  lock_delay_ = delay;
}

void SimDesktops::set_input_desktop(std::u16string name) {
  std::lock_guard lock(mutex_);
  input_ = std::move(name);
  lock_pending_ = false;
  lock_shows_at_.reset();
}

std::u16string SimDesktops::input_locked() {
  // A pending lock without a show time stays pending until set_input_desktop drops it or another
  // lock_workstation call reschedules it.
  if (lock_pending_ && lock_shows_at_ && clock_.now() >= *lock_shows_at_) {
    input_ = desk::kWinlogonDesktop;
    lock_pending_ = false;
  }
  return input_;
}

std::u16string SimDesktops::input_desktop() {
  std::lock_guard lock(mutex_);
  return input_locked();
}

int SimDesktops::lock_calls() const {
  std::lock_guard lock(mutex_);
  return lock_calls_;
}

int SimDesktops::open_handles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(opened_.size());
}

std::u16string SimDesktops::desktop_of(std::thread::id thread) const {
  std::lock_guard lock(mutex_);
  auto it = threads_.find(thread);
  return it == threads_.end() ? std::u16string(desk::kDefaultDesktop) : it->second;
}

std::vector<std::u16string> SimDesktops::switches() const {
  std::lock_guard lock(mutex_);
  return switches_;
}

std::optional<std::u16string> SimDesktops::name_locked(desk::Desktop desktop) const {
  if (auto it = opened_.find(desktop); it != opened_.end()) return it->second;
  for (const auto& [name, handle] : thread_handles_) {
    if (handle == desktop) return name;
  }
  return std::nullopt;
}

Result<desk::Desktop> SimDesktops::open_input_desktop() {
  if (auto r = faults_->check("OpenInputDesktop"); !r) return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  const desk::Desktop handle = next_handle_++;
  // The handle keeps the name the input desktop had at this moment; a later switch doesn't change
  // what it refers to.
  opened_[handle] = input_locked();
  return handle;
}

desk::Desktop SimDesktops::thread_desktop() {
  if (!faults_->check("GetThreadDesktop")) return 0;
  std::lock_guard lock(mutex_);
  auto it = threads_.find(std::this_thread::get_id());
  const std::u16string name = it == threads_.end() ? std::u16string(desk::kDefaultDesktop) : it->second;
  // One handle per name: threads on the same desktop get the same number, and repeated calls don't
  // add to open_handles.
  auto [slot, inserted] = thread_handles_.try_emplace(name, 0);
  if (inserted) slot->second = next_handle_++;
  return slot->second;
}

Result<std::u16string> SimDesktops::object_name(desk::Desktop desktop, std::size_t buffer_bytes) {
  if (auto r = faults_->check("GetUserObjectInformationW"); !r) return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  auto name = name_locked(desktop);
  if (!name) return std::unexpected(vdd::win32_error("GetUserObjectInformationW", kErrorInvalidHandle));
  // The size is in bytes and includes the terminator: a name of 7 UTF-16 units needs (7 + 1) * 2 =
  // 16 bytes.
  if ((name->size() + 1) * 2 > buffer_bytes) {
    return std::unexpected(vdd::win32_error("GetUserObjectInformationW", vdd::kErrorInsufficientBuffer));
  }
  return *name;
}

Result<void> SimDesktops::set_thread_desktop(desk::Desktop desktop) {
  if (auto r = faults_->check("SetThreadDesktop"); !r) return r;
  std::lock_guard lock(mutex_);
  auto name = name_locked(desktop);
  if (!name) return std::unexpected(vdd::win32_error("SetThreadDesktop", kErrorInvalidHandle));
  // The thread is recorded by name, not by handle, so closing the handle afterwards leaves the
  // thread where it is.
  threads_[std::this_thread::get_id()] = *name;
  switches_.push_back(*name);
  return {};
}

Result<void> SimDesktops::close_desktop(desk::Desktop desktop) {
  if (auto r = faults_->check("CloseDesktop"); !r) return r;
  std::lock_guard lock(mutex_);
  // Handles from thread_desktop aren't in opened_, so closing one fails as an invalid handle, as
  // does closing an opened handle twice.
  if (opened_.erase(desktop) == 0) return std::unexpected(vdd::win32_error("CloseDesktop", kErrorInvalidHandle));
  return {};
}

Result<void> SimDesktops::lock_workstation() {
  std::lock_guard lock(mutex_);
  // Counted before the fault check, so lock_calls includes calls that were made to fail.
  ++lock_calls_;
  if (auto r = faults_->check("LockWorkStation"); !r) return r;
  if (input_locked() == desk::kWinlogonDesktop) return {};
  lock_pending_ = true;
  // A second call while a lock is pending starts the delay again. With a zero delay the show time
  // is now, so the next read already sees the lock screen.
  lock_shows_at_.reset();
  if (lock_delay_) lock_shows_at_ = clock_.now() + *lock_delay_;
  return {};
}

}  // namespace corvane::platform::sim
