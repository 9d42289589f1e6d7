#include "tools/relay/quic_client_conn.h"

namespace corvane::tools::relay {

boost::asio::awaitable<Result<ControlStream>> QuicClientConn::accept_control() {
  auto pair = co_await conn_.accept_bidi();
  if (!pair) co_return fail(pair.error().to_error());
  co_return ControlStream{link::relay::quic_lane_send(std::move(pair->first)),
                          link::relay::quic_lane_recv(std::move(pair->second))};
}

}  // namespace corvane::tools::relay
