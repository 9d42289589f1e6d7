/*
 * Waits for the client to open a bidirectional stream and hands over its two halves, or the
 * transport's error.
 */
#include "tools/relay/quic_client_conn.h"

namespace corvane::tools::relay {

boost::asio::awaitable<Result<ControlStream>> QuicClientConn::accept_control() {
  auto pair = co_await transport_.accept_bi();
  if (!pair) co_return fail(pair.error().to_error());
  co_return ControlStream{std::move(pair->first), std::move(pair->second)};
}

}  // namespace corvane::tools::relay
