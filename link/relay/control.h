// What the controller and the host make of the relay's answers on the
// control stream: the version check of the relay's hello and the problem a
// refused connect request is shown as.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "link/problem.h"
#include "proto/relay.h"

namespace corvane::link::relay {

// The negotiated version, or an error carrying the Problem `incompatible`
// with the relay's version and ours ("protocol version mismatch (server 11,
// client 10)").
Result<std::uint16_t> check_server_hello(const proto::ServerHello& hello);

// The detail of a refusal without a named kind.
inline constexpr std::uint32_t kUnknownRefusal = 4294967295u;

// How a refusal is shown: NotFound codeNotFound, RateLimited rateLimited,
// Busy hostBusy, Offline hostOffline, Revoked kicked; any other number
// `failed` with "the server refused the connection (reason {})", and no
// reason at all as reason 4294967295.
Problem refusal_problem(std::optional<proto::ConnectRefusal> reason);

// A result with a grant is a success whatever its reason holds; otherwise the
// refusal's Problem.
std::expected<proto::SessionGrant, Problem> connect_outcome(const proto::server_msg::ConnectResult& result);

}  // namespace corvane::link::relay
