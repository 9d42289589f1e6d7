#include "link/console/service.h"

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

#include "base/first_of.h"
#include "base/log.h"
#include "base/task_set.h"
#include "link/console/origin.h"
#include "link/secure/primitives.h"

namespace corvane::link::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get(kServiceLogTarget); }

constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";

// The Origin value when it is visible ASCII and tabs only.
std::optional<std::string_view> origin_of(const http::request<http::string_body>& request) {
  auto it = request.find(http::field::origin);
  if (it == request.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  return value;
}

// Reads the upgrade request, checks it, and answers 403 or completes the
// WebSocket handshake. False when the connection is to be dropped.
awaitable<bool> accept_console_websocket(ConsoleWebSocket& ws, std::string_view token) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(0);
  auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, parser, asio::as_tuple(use_awaitable));
  if (ec) co_return false;
  const auto& request = parser.get();
  if (!check_console_request(request, token)) {
    const auto origin = origin_of(request);
    logger()->warn("rejected a console connection origin={}", origin ? *origin : std::string_view("none"));
    // Whether the answer got out changes nothing: the connection ends.
    co_await asio::async_write(ws.next_layer(), asio::buffer(kForbidden.data(), kForbidden.size()),
                               asio::as_tuple(use_awaitable));
    boost::system::error_code ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  ws.read_message_max(kConsoleMaxMessage);
  ws.write_buffer_bytes(kConsoleWriteBuffer);
  ws.auto_fragment(false);
  auto [aec] = co_await ws.async_accept(request, asio::as_tuple(use_awaitable));
  co_return !aec;
}

// Closes the socket once the handshake limit has passed.
awaitable<void> handshake_deadline(ConsoleWebSocket& ws, Clock& clock) {
  co_await clock.sleep_for(kConsoleHandshakeLimit);
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
}

awaitable<void> console_switched_off(Watch<bool>& enabled) {
  for (;;) {
    auto snapshot = enabled.snapshot();
    if (!*snapshot.value) co_return;
    co_await enabled.changed(snapshot.version);
  }
}

awaitable<void> relay_settings_changed(Watch<std::shared_ptr<const relay::RelaySettings>>& settings,
                                       std::uint64_t seen) {
  co_await settings.changed(seen);
}

}  // namespace

ConsoleToken make_console_token() {
  std::array<std::uint8_t, 16> bytes{};
  secure::random_bytes(bytes);
  constexpr char kHex[] = "0123456789abcdef";
  ConsoleToken token{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    token[2 * i] = kHex[bytes[i] >> 4];
    token[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  secure::wipe(bytes);
  return token;
}

bool check_console_request(const http::request<http::string_body>& request, std::string_view token) {
  std::string_view target(request.target().data(), request.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  bool path_ok = path.size() == token.size() + 1 && path.front() == '/';
  if (path_ok) {
    // Every position is visited, whatever differs.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
      diff |= static_cast<unsigned char>(path[i + 1] ^ token[i]);
    }
    path_ok = diff == 0;
  }
  const auto origin = origin_of(request);
  bool origin_ok = false;
  if (origin) {
    for (std::string_view allowed : kConsoleOrigins) origin_ok = origin_ok || *origin == allowed;
  }
  return path_ok && origin_ok;
}

awaitable<void> run_console_connection(tcp::socket socket, ConsoleToken token, std::shared_ptr<ConsoleApp> app,
                                       ConsoleEnv env) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  Clock& clock = *env.clock;
  auto ws = std::make_shared<ConsoleWebSocket>(std::move(socket));
  const std::string_view token_text(token.data(), token.size());
  auto handshake = co_await (accept_console_websocket(*ws, token_text) || handshake_deadline(*ws, clock));
  if (handshake.index() != 0 || !std::get<0>(handshake)) co_return;

  auto identity = app->console_identity();
  if (!identity) co_return;  // the console service is off: dropped without a word

  Watch<bool>& enabled = app->console_enabled();
  auto& settings = app->relay_settings();
  auto snapshot = settings.snapshot();
  nlohmann::json info = app->app_info(**snapshot.value);
  logger()->info("console connected");

  auto ended = co_await first_of(run_console_session(ws, std::move(info), *snapshot.value, std::move(*identity), {},
                                                     std::move(env)) ||
                                 console_switched_off(enabled) || relay_settings_changed(settings, snapshot.version));
  switch (ended.index()) {
    case 0: {
      const auto& result = std::get<0>(ended);
      if (result) logger()->info("console disconnected");
      else logger()->info("console disconnected: {:#}", result.error());
      break;
    }
    case 1: break;
    default: logger()->info("the relay server settings changed, reconnecting the console"); break;
  }
  ws->next_layer().close(ignored);
}

// ---- the endpoint ----

namespace {

// The connections, each in a task set of its own on its strand (the socket's
// executor), so that stopping one cancels it on that strand. Awaiting a
// connection spawned onto its strand from here instead would have Asio post
// the cancellation there through a pointer into the connection's own handler,
// which is freed when the connection ends first.
class StrandConnections {
 public:
  void spawn(asio::any_io_executor strand, awaitable<void> connection) {
    std::lock_guard lock(mutex_);
    std::erase_if(sets_, [](const std::unique_ptr<TaskSet>& s) { return s->size() == 0; });
    if (stopped_) return;
    sets_.push_back(std::make_unique<TaskSet>(std::move(strand), std::string(kServiceLogTarget)));
    sets_.back()->spawn("console connection", std::move(connection));
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& s : sets_) s->stop();
  }

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::unique_ptr<TaskSet>> sets_;
};

}  // namespace

// The endpoint's acceptor and accept loop live on one strand of the console's
// context, which may have several threads: the loop's cancellation and the
// closing of the acceptor must not run at once on two threads (they met
// inside the reactor when the program quit). Each connection gets a strand
// of its own on the context itself.
struct ConsoleEndpoint::State {
  explicit State(asio::any_io_executor ex)
      : context(ex), strand(asio::make_strand(ex)), acceptor(strand), accept_task(strand, std::string(kServiceLogTarget)) {}
  asio::any_io_executor context;
  asio::any_io_executor strand;
  tcp::acceptor acceptor;
  StrandConnections connections;
  TaskSet accept_task;  // destroyed first
};

namespace {

// Holds the state: the loop may still be ending after the endpoint is gone.
awaitable<void> run_console_accept_loop(std::shared_ptr<ConsoleEndpoint::State> state, ConsoleToken token,
                                        std::shared_ptr<ConsoleApp> app, ConsoleEnv env) {
  for (;;) {
    auto [ec, socket] =
        co_await state->acceptor.async_accept(asio::make_strand(state->context), asio::as_tuple(use_awaitable));
    if (ec) {
      // The endpoint stopped: its cancellation may complete the accept
      // before the acceptor is closed.
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      logger()->warn("accepting a console connection failed: {}", ec.message());
      co_await env.clock->sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto executor = socket.get_executor();
    state->connections.spawn(std::move(executor), run_console_connection(std::move(socket), token, app, env));
  }
}

}  // namespace

Result<std::shared_ptr<ConsoleEndpoint>> ConsoleEndpoint::start(asio::any_io_executor executor,
                                                                std::shared_ptr<ConsoleApp> app, ConsoleEnv env) {
  auto state = std::make_shared<State>(std::move(executor));
  // Not yet shared with any task, so set up here on the calling thread.
  boost::system::error_code ec;
  tcp::acceptor& acceptor = state->acceptor;
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  if (acceptor.open(where.protocol(), ec); ec) return fail(Error::from_code(ec).context("can't open the console socket"));
  if (acceptor.bind(where, ec); ec) return fail(Error::from_code(ec).context("can't bind the console socket"));
  if (acceptor.listen(128, ec); ec) return fail(Error::from_code(ec).context("can't listen on the console socket"));
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return fail(Error::from_code(ec).context("can't read the console socket's address"));

  std::shared_ptr<ConsoleEndpoint> endpoint(new ConsoleEndpoint(state));
  endpoint->token_ = make_console_token();
  endpoint->port_ = local.port();
  endpoint->url_ = fmt::format("ws://127.0.0.1:{}/{}", local.port(),
                               std::string_view(endpoint->token_.data(), endpoint->token_.size()));
  state->accept_task.spawn("console accept loop",
                           run_console_accept_loop(state, endpoint->token_, std::move(app), std::move(env)));
  return endpoint;
}

ConsoleEndpoint::~ConsoleEndpoint() { stop(); }

void ConsoleEndpoint::stop() {
  state_->accept_task.stop();
  state_->connections.stop();
  // After the loop's cancellation, on the same strand. If the context is
  // stopped first, the acceptor closes when the state goes.
  asio::post(state_->strand, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

std::expected<std::string, Problem> ConsoleUrlCell::console_url(asio::any_io_executor executor,
                                                                std::shared_ptr<ConsoleApp> app, ConsoleEnv env) {
  std::lock_guard lock(mutex_);
  if (endpoint_) return endpoint_->url();
  auto started = ConsoleEndpoint::start(std::move(executor), std::move(app), std::move(env));
  if (!started) return std::unexpected(Problem::with_detail(ProblemKind::failed, started.error().chain()));
  endpoint_ = std::move(*started);
  return endpoint_->url();
}

std::shared_ptr<ConsoleEndpoint> ConsoleUrlCell::endpoint() const {
  std::lock_guard lock(mutex_);
  return endpoint_;
}

}  // namespace corvane::link::console
