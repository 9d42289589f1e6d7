// Reading the body of a page's bridge call: {"cmd": text, "args": object}.
// The body comes from the page (the token proves which window sent it, not
// what it holds), so it is read with a nesting limit before any document is
// built: copying or writing a document recurses once per level.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvane::shell::webview {

// Arrays and objects nest at most this deep, the outermost counting as the
// first (as in the console's reader).
inline constexpr std::size_t kMaxBridgeDepth = 127;

struct BridgeRequest {
  std::string cmd;
  // Always an object: a missing or non-object "args" reads as {}.
  nlohmann::json args;
};

// Fails on text that isn't one JSON object with a string "cmd", and on
// nesting beyond kMaxBridgeDepth.
Result<BridgeRequest> read_bridge_request(std::string_view body);

}  // namespace corvane::shell::webview
