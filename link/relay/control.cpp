/*
 * Turns the relay's hello and its connect results into either a usable value or a Problem that can
 * be shown. The functions keep no state, and connect_outcome relies on refusal_problem when there
 * is no grant.
 */
#include "link/relay/control.h"

#include <fmt/format.h>

namespace corvane::link::relay {

Result<std::uint16_t> check_server_hello(const proto::ServerHello& hello) {
  if (auto v = proto::negotiate_with_server(hello)) return *v;
  return std::unexpected(Problem::incompatible_versions(hello.version, proto::kRelayProtocolVersion).to_error());
}

Problem refusal_problem(std::optional<proto::ConnectRefusal> reason) {
  using R = proto::ConnectRefusal;
  // Taken before the switch so that a number without a case is still reported. Reason 9 leaves the
  // switch unmatched and appears as "(reason 9)".
  const std::uint32_t number = reason ? static_cast<std::uint32_t>(*reason) : kUnknownRefusal;
  if (reason) {
    switch (*reason) {
      case R::NotFound: return Problem::of(ProblemKind::codeNotFound);
      case R::RateLimited: return Problem::of(ProblemKind::rateLimited);
      case R::Busy: return Problem::of(ProblemKind::hostBusy);
      case R::Offline: return Problem::of(ProblemKind::hostOffline);
      case R::Revoked: return Problem::of(ProblemKind::kicked);
    }
  }
  return Problem::with_detail(ProblemKind::failed,
                              fmt::format("the server refused the connection (reason {})", number));
}

std::expected<proto::SessionGrant, Problem> connect_outcome(const proto::server_msg::ConnectResult& result) {
  // The grant is tested first, so a reason sent along with it has no effect.
  if (result.grant) return *result.grant;
  return std::unexpected(refusal_problem(result.reason));
}

}  // namespace corvane::link::relay
