// Simulated power requests: every call is recorded in order, live requests
// keep their reason and the types set on them, and a fault plan makes any
// call ("PowerCreateRequest", "PowerSetRequest", "PowerClearRequest",
// "CloseHandle"; a set or clear of one type also as "PowerSetRequest(1)")
// fail with an HRESULT-shaped Win32 error. As on Windows, an unknown or
// closed handle fails with ERROR_INVALID_HANDLE.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/graphics.h"
#include "platform/power.h"

namespace corvane::platform::sim {

class SimPowerRequests final : public power::PowerRequests {
 public:
  struct Call {
    std::string name;  // the Windows call
    power::Handle handle = power::kNullHandle;
    std::optional<power::RequestType> type;
    bool ok = true;
    bool operator==(const Call&) const = default;
  };
  struct Request {
    power::ReasonContext reason;
    std::set<power::RequestType> set;
  };

  SimPowerRequests();

  // The next PowerCreateRequest succeeds with `handle` (0 or
  // INVALID_HANDLE_VALUE) without making a request.
  void next_create_returns(power::Handle handle);
  gfx::FaultPlan& faults() { return *faults_; }

  std::vector<Call> calls() const;
  // The requests whose handles are open.
  std::map<power::Handle, Request> requests() const;
  // Whether any open request has `type` set (what the system honours).
  bool any_set(power::RequestType type) const;

  Result<power::Handle> create_request(const power::ReasonContext& reason) override;
  Result<void> set_request(power::Handle request, power::RequestType type) override;
  Result<void> clear_request(power::Handle request, power::RequestType type) override;
  Result<void> close_handle(power::Handle request) override;

 private:
  Result<void> begin(std::string_view call, power::Handle handle, std::optional<power::RequestType> type);

  mutable std::mutex mutex_;
  std::shared_ptr<gfx::FaultPlan> faults_;
  std::optional<power::Handle> next_create_;
  power::Handle next_handle_ = 0x100;
  std::map<power::Handle, Request> requests_;
  std::vector<Call> calls_;
};

}  // namespace corvane::platform::sim
