// Power requests in the shape of the Windows calls the host makes:
// PowerCreateRequest with a reason context, PowerSetRequest and
// PowerClearRequest per request type, and CloseHandle. Failures carry the
// thread's last Win32 error as an HRESULT-shaped code ("PowerSetRequest:
// Access is denied. (0x80070005)").
//
// On Linux a set request is a logind inhibitor lock (platform/linux/logind.h);
// setting one fails with the reason where logind can't give the lock. The
// simulation (platform/sim/power_sim.h) records the calls for tests.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/replaceable.h"

namespace corvane::platform::power {

// HANDLE of a power request; both 0 and INVALID_HANDLE_VALUE are no request.
using Handle = std::uint64_t;
inline constexpr Handle kNullHandle = 0;
inline constexpr Handle kInvalidHandle = ~Handle{0};
inline bool valid(Handle h) { return h != kNullHandle && h != kInvalidHandle; }

// POWER_REQUEST_TYPE.
enum class RequestType : std::uint32_t {
  DisplayRequired = 0,
  SystemRequired = 1,
  AwayModeRequired = 2,
  ExecutionRequired = 3,
};

inline constexpr std::uint32_t kPowerRequestContextVersion = 0;
inline constexpr std::uint32_t kPowerRequestContextSimpleString = 0x1;

// REASON_CONTEXT with a simple reason string.
struct ReasonContext {
  std::uint32_t version = kPowerRequestContextVersion;
  std::uint32_t flags = kPowerRequestContextSimpleString;
  std::u16string simple_reason;
};

class PowerRequests {
 public:
  virtual ~PowerRequests() = default;
  // PowerCreateRequest. A success may still hand back a handle that is not
  // valid (callers check it, as they must on Windows).
  virtual Result<Handle> create_request(const ReasonContext& reason) = 0;
  virtual Result<void> set_request(Handle request, RequestType type) = 0;
  virtual Result<void> clear_request(Handle request, RequestType type) = 0;
  // CloseHandle.
  virtual Result<void> close_handle(Handle request) = 0;
};

// The power requests of this process: the one a test installed, else the
// process's own record. Safe from any thread.
PowerRequests& power_requests();

namespace testing {

// Makes power_requests() answer with the replacement while it lives. Not nestable.
using ScopedPowerRequests = platform::testing::ScopedReplacement<PowerRequests>;

}  // namespace testing
}  // namespace corvane::platform::power
