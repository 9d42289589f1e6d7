// Where the relay server is and how its certificate is trusted: built by the
// configuration, shared read-only (by reference counting) with everything
// that connects to the relay.
#pragma once

#include <optional>
#include <string>

#include "link/trust.h"

namespace corvane::link::relay {

struct RelaySettings {
  std::string server;     // "host:port" or "wss://..."; as given, not trimmed
  std::string host_name;  // this computer's name, sent in the hello
  std::string host_os;    // this computer's OS description, sent in the hello
  std::optional<std::string> fallback;  // WebSocket-over-TLS fallback address
  ServerTrust trust;
};

}  // namespace corvane::link::relay
