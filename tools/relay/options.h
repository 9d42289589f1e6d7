// The test relay's command line.
//
//   corvane-test-relay [--address A] [--wss-port N] [--quic-port N] [--no-udp]
//                      [--silent] [--wrong-hello] [--refuse REASON]
//                      [--protocol-version N] [--newer-variants] [--drop-datagrams]
//                      [--close-on-register CODE] [--end-on-register]
//                      [--repeat-registered] [--host-online-first] [--malformed-incoming]
//
// --refuse takes a refusal number (0 not found, 1 too many attempts, 2 busy,
// 3 offline, 4 kicked, any other number as it is); --protocol-version makes
// the relay speak only version N; --close-on-register answers a registration
// with a close of that code, --end-on-register by finishing the control stream.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/relay/server.h"

namespace corvane::tools::relay {

Result<TestRelayConfig> parse_command_line(std::span<const std::string_view> args);
std::string usage();

}  // namespace corvane::tools::relay
