/*
 * Runs one console connection as four coroutines racing each other: a reader that dispatches
 * frames, a writer that drains the outbox and pings, a watcher for outbox overflow and a watcher
 * for silence. The first to finish decides the result, and it closes the socket so that the others
 * can't stay stuck on it. They share the time of the last received frame, which the reader and the
 * control callback move forward. The code takes no locks, so all four must run on one strand or
 * thread.
 */
#include "link/console/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/first_of.h"
#include "base/log.h"
#include "link/console/dispatch.h"
#include "link/console/message.h"
#include "link/secure/primitives.h"

namespace corvane::link::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// Overwrites the key pair so that it doesn't linger in freed memory.
ConsoleIdentity::~ConsoleIdentity() { secure::wipe(keys_); }

namespace {

std::shared_ptr<spdlog::logger> session_logger() { return log::get(kLogTarget); }

// Whatever part ends the loop closes the socket, so that an operation still
// pending on it in another part completes at once.
void close_socket(ConsoleWebSocket& ws) {
  // Several parts may close the same socket, so an error from closing it again means nothing.
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
}

awaitable<Result<void>> read_frames(ConsoleWebSocket& ws, ConsoleContext& context, Clock::time_point& last_rx) {
  Clock& clock = *context.env.clock;
  beast::flat_buffer buffer;
  for (;;) {
    // `async_read` appends to the buffer, so without this the previous message would be read again
    // as the start of the next.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
    if (ec) {
      // A close frame or end of file is the ordinary way for a page to leave and isn't logged.
      // Other errors get a debug line, but they too count as a normal end.
      if (ec != websocket::error::closed && ec != asio::error::eof) {
        session_logger()->debug("receiving from the console failed: {}", ec.message());
      }
      close_socket(ws);
      co_return Result<void>{};
    }
    last_rx = clock.now();
    const auto data = buffer.cdata();
    if (ws.got_text()) {
      dispatch_console_text(context, std::string_view(static_cast<const char*>(data.data()), data.size()));
    } else {
      route_console_binary(context, std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    }
  }
}

awaitable<Result<void>> watch_silence(ConsoleWebSocket& ws, Clock& clock, const Clock::time_point& last_rx) {
  for (;;) {
    // The deadline is worked out again after each sleep, because `last_rx` moves meanwhile. With a
    // limit of 45 s and a frame at 30 s, the sleep ends at 45 s and the loop goes on waiting until
    // 75 s.
    const auto deadline = last_rx + kConsoleReadLimit;
    if (clock.now() >= deadline) break;
    co_await clock.sleep_until(deadline);
  }
  close_socket(ws);
  co_return fail("{}", kStoppedResponding);
}

awaitable<Result<void>> write_frames(ConsoleWebSocket& ws, ConsoleOutboxReceiver& queue, Clock& clock) {
  // The interval's first tick comes at once and only starts the writer.
  auto next_ping = clock.now() + kConsolePingInterval;
  for (;;) {
    // `pair` also holds the message's byte permits. They are returned only after the write, so
    // bytes on their way out still count against the budget.
    while (auto pair = queue.try_next()) {
      boost::system::error_code ec;
      if (const auto* text = std::get_if<TextMessage>(&pair->message)) {
        ws.text(true);
        std::tie(ec, std::ignore) =
            co_await ws.async_write(asio::buffer(text->text), asio::as_tuple(use_awaitable));
      } else {
        const auto& bytes = std::get<BinaryMessage>(pair->message).bytes;
        ws.binary(true);
        const auto view = bytes ? asio::buffer(*bytes) : asio::const_buffer();
        std::tie(ec, std::ignore) = co_await ws.async_write(view, asio::as_tuple(use_awaitable));
      }
      if (ec) {
        session_logger()->debug("sending to the console failed: {}", ec.message());
        close_socket(ws);
        co_return Result<void>{};
      }
    }
    if (clock.now() >= next_ping) {
      auto [ec] = co_await ws.async_ping({}, asio::as_tuple(use_awaitable));
      if (ec) {
        session_logger()->debug("sending to the console failed: {}", ec.message());
        close_socket(ws);
        co_return Result<void>{};
      }
      // Missed ticks are skipped.
      next_ping = clock.now() + kConsolePingInterval;
      // Messages may have been queued while the ping was being written, so the queue is looked at
      // again before waiting.
      continue;
    }
    co_await (queue.ready() || clock.sleep_until(next_ping));
  }
}

awaitable<Result<void>> watch_overflow(ConsoleWebSocket& ws, ConsoleOutboxReceiver& queue) {
  co_await queue.overflowed();
  // The writer may be stuck in a write that the page never reads; closing the socket releases it.
  close_socket(ws);
  co_return fail("{}", kNotReceiving);
}

template <class V>
Result<void> outcome(V&& v) {
  return std::visit([](auto& r) { return std::move(r); }, v);
}

}  // namespace

awaitable<Result<void>> serve_console_socket(ConsoleWebSocket& ws, ConsoleContext& context,
                                             ConsoleOutboxReceiver& queue) {
  Clock& clock = *context.env.clock;
  Clock::time_point last_rx = clock.now();
  // Pings, pongs and close frames count as received: a page that answers
  // pings stays, however long it has nothing to say.
  ws.control_callback([&last_rx, &clock](websocket::frame_type, beast::string_view) { last_rx = clock.now(); });
  // The callback refers to locals of this coroutine while the socket outlives it. The guard
  // removes the callback on every way out, including an exception or cancellation.
  struct Unhook {
    ConsoleWebSocket& ws;
    ~Unhook() { ws.control_callback(); }
  } unhook{ws};
  auto ended = co_await first_of(read_frames(ws, context, last_rx) || write_frames(ws, queue, clock) ||
                                 watch_overflow(ws, queue) || watch_silence(ws, clock, last_rx));
  co_return outcome(ended);
}

awaitable<Result<void>> run_console_session(std::shared_ptr<ConsoleWebSocket> ws, nlohmann::json app_info,
                                            std::shared_ptr<const relay::RelaySettings> settings,
                                            ConsoleIdentity identity, controller::ServerStateObserver observer,
                                            ConsoleEnv env) {
  auto executor = co_await asio::this_coro::executor;
  auto [outbox, queue] = ConsoleOutbox::create(executor);
  // Queued before the client exists, so the page gets this state ahead of any the client reports.
  write_console_message_json(outbox, message::Server{controller::ServerState::connecting()});

  auto reporter = std::make_shared<ServerStateReporter>(outbox, std::move(observer));
  ConsoleOutbox host_online_outbox = outbox;
  auto client = std::make_shared<controller::ControllerClient>(
      executor, std::move(settings), identity.keys(),
      [host_online_outbox](std::uint32_t code) { report_host_online(host_online_outbox, code); }, env.client);
  auto handle = std::make_shared<controller::ControllerClientHandle>(
      std::move(client), [reporter](const controller::ServerState& s) { reporter->report(s); });

  Result<void> result;
  {
    // The context takes over the only handle to the client, so leaving this block releases the
    // client before the function returns.
    ConsoleContext context(executor, std::move(app_info), std::move(handle), outbox, std::move(env));
    result = co_await serve_console_socket(*ws, context, queue);
  }
  close_socket(*ws);
  co_return result;
}

}  // namespace corvane::link::console
