// One console connection's loop: it alone reads and writes the admitted
// WebSocket. Text frames go to the dispatcher, binary frames are routed by
// their first byte; queued messages are written in order, with a ping every
// 15 s; the loop ends when the page closes, after 45 s without any frame
// from it (pongs count), on a read or write error, or when the outbox
// overflows. Ending releases the controller client, which closes every
// controller session this console opened.
//
// Log target "corvane_link::console".
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "link/console/context.h"
#include "link/relay/settings.h"

namespace corvane::link::console {

using ConsoleWebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

inline constexpr std::string_view kStoppedResponding = "the console stopped responding";
inline constexpr std::string_view kNotReceiving = "the console isn't receiving anymore";

// Runs until the connection ends: success when the page closed or the
// socket failed, an error when the page went silent or stopped reading.
// Runs on the socket's executor, which must be a strand (or a one-thread
// context). Cancelling it drops the connection the same way.
boost::asio::awaitable<Result<void>> run_console_session(std::shared_ptr<ConsoleWebSocket> ws, nlohmann::json app_info,
                                                         std::shared_ptr<const relay::RelaySettings> settings,
                                                         ConsoleIdentity identity,
                                                         controller::ServerStateObserver observer, ConsoleEnv env);

// The loop alone, over a context and outbox the caller made (the session
// above makes them; benchmarks make their own).
boost::asio::awaitable<Result<void>> serve_console_socket(ConsoleWebSocket& ws, ConsoleContext& context,
                                                          ConsoleOutboxReceiver& queue);

}  // namespace corvane::link::console
