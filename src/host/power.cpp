/*
 * Turns holds into power requests to the system. The shared request lives in one process-wide
 * record: keep_display_awake and release_display_awake count under its mutex and call the system
 * only when the count leaves or returns to 0. DisplayAwakeShare adds at most one hold per object
 * to that count, while TerminalPowerRequest owns a handle of its own and never touches the record.
 */
#include "src/host/power.h"

#include <mutex>
#include <optional>

#include "base/log.h"

namespace corvane::host {

namespace {

namespace pw = platform::power;

constexpr std::string_view kPowerLogTarget = "corvane_lib::host::power::imp";

// The mutex guards both other members. A request is stored only while holders is above 0, but
// holders can be above 0 without one, after a failed creation.
struct DisplayAwakeRecord {
  std::mutex mutex;
  std::uint64_t holders = 0;
  std::optional<pw::Handle> request;
};

// Never deleted, so a share destroyed late during process exit still finds a live record.
DisplayAwakeRecord& record() {
  static auto* r = new DisplayAwakeRecord();
  return *r;
}

// PowerCreateRequest with a simple reason; none when it fails (logged).
std::optional<pw::Handle> create_request(std::u16string_view reason) {
  auto handle = pw::power_requests().create_request(pw::ReasonContext{
      pw::kPowerRequestContextVersion, pw::kPowerRequestContextSimpleString, std::u16string(reason)});
  if (!handle) {
    log::get(kPowerLogTarget)->warn("can't create a power request: {:#}", handle.error());
    return std::nullopt;
  }
  if (!pw::valid(*handle)) {
    log::get(kPowerLogTarget)->warn("can't create a power request: the system gave no request");
    return std::nullopt;
  }
  return *handle;
}

// A failure is only logged, so the caller goes on to the next type and keeps the handle.
void set_logged(pw::Handle handle, pw::RequestType type) {
  if (auto r = pw::power_requests().set_request(handle, type); !r) {
    log::get(kPowerLogTarget)->warn("can't keep the computer awake (POWER_REQUEST_TYPE({})): {:#}",
                            static_cast<std::uint32_t>(type), r.error());
  }
}

}  // namespace

void keep_display_awake() {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  if (r.holders++ != 0) return;
  auto handle = create_request(kDisplayAwakeReason);
  if (!handle) return;
  set_logged(*handle, pw::RequestType::SystemRequired);
  set_logged(*handle, pw::RequestType::DisplayRequired);
  // Stored even when a set failed, so that the last release still closes it.
  r.request = *handle;
  log::get(kPowerLogTarget)->info("keeping the display on while controllers are connected");
}

void release_display_awake() {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  // The count before the release decides: 2 leaves one hold and returns, 1 goes on to clear. At 0
  // no request is stored, so that returns too.
  const std::uint64_t before = r.holders;
  if (r.holders != 0) --r.holders;
  if (before > 1 || !r.request) return;
  // Emptied before the system calls, so the handle is forgotten even if they fail and the next
  // first hold creates a new request.
  const pw::Handle handle = *std::exchange(r.request, std::nullopt);
  auto& requests = pw::power_requests();
  (void)requests.clear_request(handle, pw::RequestType::SystemRequired);
  (void)requests.clear_request(handle, pw::RequestType::DisplayRequired);
  (void)requests.close_handle(handle);
  log::get(kPowerLogTarget)->info("the display may turn off again");
}

void DisplayAwakeShare::acquire() {
  keep_display_awake();
  // On a renewal the count goes 1, 2, 1 and so never touches 0.
  if (held_) release_display_awake();
  held_ = true;
}

void DisplayAwakeShare::release() {
  if (!std::exchange(held_, false)) return;
  release_display_awake();
}

TerminalPowerRequest& TerminalPowerRequest::operator=(TerminalPowerRequest&& other) noexcept {
  // Without this check a self-move would close the object's own request.
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, pw::kNullHandle);
  }
  return *this;
}

void TerminalPowerRequest::acquire() {
  release();
  auto handle = create_request(kTerminalAwakeReason);
  if (!handle) return;
  if (auto r = pw::power_requests().set_request(*handle, pw::RequestType::SystemRequired); !r) {
    log::get(kPowerLogTarget)->warn("can't keep the computer awake: {:#}", r.error());
  }
  handle_ = *handle;
}

void TerminalPowerRequest::release() {
  // Taking the handle out first makes a second release do nothing.
  const pw::Handle handle = std::exchange(handle_, pw::kNullHandle);
  if (handle == pw::kNullHandle) return;
  auto& requests = pw::power_requests();
  (void)requests.clear_request(handle, pw::RequestType::SystemRequired);
  (void)requests.close_handle(handle);
}

namespace testing {
std::uint64_t display_awake_holders() {
  std::lock_guard lock(record().mutex);
  return record().holders;
}
bool display_awake_request_stored() {
  std::lock_guard lock(record().mutex);
  return record().request.has_value();
}
}  // namespace testing

}  // namespace corvane::host
