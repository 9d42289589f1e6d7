// Keeping the computer awake while controllers are connected.
//
// Desktop and application sessions share one power request that keeps both
// the computer and its display on: the first hold creates and sets it, the
// last release clears and closes it. Holds are counted process-wide; a
// failed creation still counts, and creation is tried again only after the
// count went back to 0. A terminal session keeps only the computer awake,
// with a request of its own.
//
// The system calls run under the record's lock, so a session that arrives
// while the request is being created waits and then only counts. Safe from
// any thread; nothing here fails towards the caller: problems are logged.
//
// Log target "corvane_lib::host::power::imp".
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/power.h"

namespace corvane::host {

inline constexpr std::u16string_view kDisplayAwakeReason = u"Corvane: a remote session is active";
inline constexpr std::u16string_view kTerminalAwakeReason = u"Corvane: a remote terminal is open";

// Takes one hold of the shared request.
void keep_display_awake();
// Gives one hold back; a release without a hold leaves the count at 0.
void release_display_awake();

// A session state's share of the shared request: at most one hold, given
// back when the share is released or dropped.
class DisplayAwakeShare {
 public:
  DisplayAwakeShare() = default;
  ~DisplayAwakeShare() { release(); }
  DisplayAwakeShare(const DisplayAwakeShare&) = delete;
  DisplayAwakeShare& operator=(const DisplayAwakeShare&) = delete;

  // Takes a hold; a hold taken before is given back right after the new one
  // is taken, so the request is never recreated in between.
  void acquire();
  void release();
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// A terminal session's own request: system required only. Releasing clears
// that setting and closes the request, ignoring failures; dropping
// releases.
class TerminalPowerRequest {
 public:
  TerminalPowerRequest() = default;
  ~TerminalPowerRequest() { release(); }
  TerminalPowerRequest(TerminalPowerRequest&& other) noexcept
      : handle_(std::exchange(other.handle_, platform::power::kNullHandle)) {}
  TerminalPowerRequest& operator=(TerminalPowerRequest&& other) noexcept;

  // Creates the request and sets it; a request held before is released
  // first. A failed creation leaves none (logged); a failed set keeps it.
  void acquire();
  void release();
  bool held() const { return handle_ != platform::power::kNullHandle; }

 private:
  platform::power::Handle handle_ = platform::power::kNullHandle;
};

namespace testing {
// The shared record's count of holds, and whether it stores a request.
std::uint64_t display_awake_holders();
bool display_awake_request_stored();
}  // namespace testing

}  // namespace corvane::host
