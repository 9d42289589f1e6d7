#include "tools/relay/wss_client_conn.h"

namespace corvane::tools::relay {

boost::asio::awaitable<Result<ControlStream>> WssClientConn::accept_control() {
  auto control = co_await conn_.open_control();
  if (!control) co_return fail(std::move(control.error()));
  co_return ControlStream{std::move(control->send), std::move(control->recv)};
}

}  // namespace corvane::tools::relay
