// A SessionDisplaySource whose displays the test sets, for tests of the
// display assignment and what is built on it.
#pragma once

#include <cstdint>
#include <vector>

#include "src/host/assignment.h"
#include "src/host/virtual_display/state.h"

namespace corvane::host::testing {

// Displays as the test sets them; the extension request answered by a real
// virtual display state when the test gives one, else by `extension`.
class ScriptedDisplaySource final : public SessionDisplaySource {
 public:
  Result<DisplayRead> next = DisplayRead{};
  proto::ExtensionState extension = proto::ExtensionState::Off;
  virtual_display::VirtualDisplayState* state = nullptr;
  std::uint64_t session_id = 0;
  int reads = 0;
  std::vector<bool> appeared;

  boost::asio::awaitable<Result<DisplayRead>> read_displays() override {
    ++reads;
    co_return next;
  }
  proto::ExtensionState track_extension_request(bool seen) override {
    appeared.push_back(seen);
    return state != nullptr ? state->track_extension_request(session_id, seen) : extension;
  }
};

}  // namespace corvane::host::testing
