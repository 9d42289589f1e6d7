#include "platform/sim/power_sim.h"

#include <fmt/format.h>

#include "platform/virtual_display.h"

namespace corvane::platform::sim {

namespace {
constexpr long kPowerInvalidHandle = 6;
}

SimPowerRequests::SimPowerRequests() : faults_(std::make_shared<gfx::FaultPlan>()) {}

void SimPowerRequests::next_create_returns(power::Handle handle) {
  std::lock_guard lock(mutex_);
  next_create_ = handle;
}

std::vector<SimPowerRequests::Call> SimPowerRequests::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::map<power::Handle, SimPowerRequests::Request> SimPowerRequests::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool SimPowerRequests::any_set(power::RequestType type) const {
  std::lock_guard lock(mutex_);
  for (const auto& [handle, request] : requests_) {
    if (request.set.contains(type)) return true;
  }
  return false;
}

// Records the call (under the lock) and fails it when the plan says so.
Result<void> SimPowerRequests::begin(std::string_view call, power::Handle handle,
                                     std::optional<power::RequestType> type) {
  auto injected = faults_->check(call);
  if (injected && type) injected = faults_->check(fmt::format("{}({})", call, static_cast<std::uint32_t>(*type)));
  calls_.push_back(Call{std::string(call), handle, type, injected.has_value()});
  if (injected && call != "PowerCreateRequest" && !requests_.contains(handle)) {
    calls_.back().ok = false;
    return std::unexpected(vdd::win32_error(call, kPowerInvalidHandle));
  }
  return injected;
}

Result<power::Handle> SimPowerRequests::create_request(const power::ReasonContext& reason) {
  std::lock_guard lock(mutex_);
  if (auto r = begin("PowerCreateRequest", power::kNullHandle, std::nullopt); !r) return std::unexpected(r.error());
  if (auto forced = std::exchange(next_create_, std::nullopt)) {
    calls_.back().handle = *forced;
    return *forced;
  }
  const power::Handle handle = next_handle_++;
  requests_[handle] = Request{reason, {}};
  calls_.back().handle = handle;
  return handle;
}

Result<void> SimPowerRequests::set_request(power::Handle request, power::RequestType type) {
  std::lock_guard lock(mutex_);
  if (auto r = begin("PowerSetRequest", request, type); !r) return r;
  requests_[request].set.insert(type);
  return {};
}

Result<void> SimPowerRequests::clear_request(power::Handle request, power::RequestType type) {
  std::lock_guard lock(mutex_);
  if (auto r = begin("PowerClearRequest", request, type); !r) return r;
  requests_[request].set.erase(type);
  return {};
}

Result<void> SimPowerRequests::close_handle(power::Handle request) {
  std::lock_guard lock(mutex_);
  if (auto r = begin("CloseHandle", request, std::nullopt); !r) return r;
  requests_.erase(request);
  return {};
}

}  // namespace corvane::platform::sim
