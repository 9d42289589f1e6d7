#include "link/ws/connect.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/channel.h"
#include "base/task_set.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace corvane::link::ws {

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool is_valid_server_name(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const auto label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char ch : label) {
      const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

awaitable<Result<WssConn>> connect_wss_link(tcp::endpoint address, const TlsClientConfig& tls,
                                            std::string host, std::string server, Clock& clock) {
  const std::string where = endpoint_text(address);
  tcp::socket socket(asio::make_strand(co_await asio::this_coro::executor));
  {
    auto [ec] = co_await socket.async_connect(address, asio::as_tuple(use_awaitable));
    if (ec) co_return fail(Error::from_code(ec).context(fmt::format("TCP connect to {} failed", where)));
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  auto ws = std::make_shared<WsStream>(std::move(socket), *tls.context);
  auto& ssl_stream = ws->next_layer();
  boost::system::error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  if (addr_ec) SSL_set_tlsext_host_name(ssl_stream.native_handle(), host.c_str());
  if (tls.web_pki) ssl_stream.set_verify_callback(asio::ssl::host_name_verification(host));
  {
    auto [ec] = co_await ssl_stream.async_handshake(asio::ssl::stream_base::client,
                                                    asio::as_tuple(use_awaitable));
    if (ec) {
      Error cause = tls.slot && tls.slot->mismatch ? Error("server certificate fingerprint mismatch")
                                                    : Error::from_code(ec);
      co_return fail(cause.context(fmt::format("TLS handshake with {} failed", where)));
    }
  }

  ws->read_message_max(kMaxMessage);
  ws->write_buffer_bytes(kWriteBuffer);
  // The library's standard request and nothing more.
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  {
    auto [ec] = co_await ws->async_handshake(server, std::string(kWssPath),
                                             asio::as_tuple(use_awaitable));
    if (ec) {
      co_return fail(Error::from_code(ec).context(fmt::format("WebSocket upgrade with {} failed", where)));
    }
  }
  co_return start_wss_link(std::move(ws), address, clock);
}

awaitable<Result<WssConnected>> open_wss_link(tcp::endpoint address, std::string host,
                                              std::string server, WssTrust trust,
                                              CertMismatchFlag mismatch_flag, Clock& clock) {
  auto tls = make_tls_client_config(trust, kWssAlpn);
  if (!tls) co_return fail(tls.error());
  if (!is_valid_server_name(host)) co_return fail("invalid TLS server name: {}", host);
  auto conn = co_await connect_wss_link(address, *tls, host, server, clock);
  if (tls->slot->mismatch && mismatch_flag) *mismatch_flag = true;
  if (!conn) co_return fail(conn.error());
  if (trust.web_pki) co_return WssConnected{std::move(*conn), std::nullopt};
  std::optional<Fingerprint> fp;
  {
    std::lock_guard lock(tls->slot->mutex);
    fp = tls->slot->fingerprint;
  }
  if (!fp) co_return fail("{} didn't present a certificate", endpoint_text(address));
  co_return WssConnected{std::move(*conn), fp};
}

namespace {

struct RaceEvent {
  enum class Kind { AttemptDone, AttemptAbnormal, Stagger, Deadline } kind;
  std::optional<Result<WssConnected>> result;
  std::string abnormal;
  std::uint64_t generation = 0;
};

}  // namespace

awaitable<Result<WssConnected>> connect_wss_fallback(std::vector<tcp::endpoint> addresses,
                                                     std::string host, Clock::duration timeout,
                                                     std::string server,
                                                     CertMismatchFlag mismatch_flag,
                                                     WssTrust trust, Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  // Every event of the race arrives on this channel, so none is lost to a
  // wait that lost a race of its own.
  auto events = std::make_shared<Channel<RaceEvent>>(ex, 2 * addresses.size() + 8);
  // Declared after the channel: destroyed first, which aborts what still runs.
  TaskSet tasks(asio::make_strand(ex), "corvane_link::net");

  std::size_t next = 0;
  std::size_t running = 0;
  auto start_attempt = [&] {
    const tcp::endpoint address = addresses[next++];
    ++running;
    tasks.spawn("wss attempt",
                [](tcp::endpoint address, std::string host, std::string server, WssTrust trust,
                   CertMismatchFlag flag, Clock& clock,
                   std::shared_ptr<Channel<RaceEvent>> events) -> awaitable<void> {
                  RaceEvent ev{RaceEvent::Kind::AttemptDone, std::nullopt, {}, 0};
                  try {
                    ev.result = co_await open_wss_link(address, host, server, trust, flag, clock);
                  } catch (const boost::system::system_error& e) {
                    if (e.code() == asio::error::operation_aborted) throw;  // the race is over
                    ev = RaceEvent{RaceEvent::Kind::AttemptAbnormal, std::nullopt, e.what(), 0};
                  } catch (const std::exception& e) {
                    ev = RaceEvent{RaceEvent::Kind::AttemptAbnormal, std::nullopt, e.what(), 0};
                  }
                  events->try_send(std::move(ev));
                }(address, host, server, trust, mismatch_flag, clock, events));
  };
  auto start_timer = [&](RaceEvent::Kind kind, Clock::time_point at, std::uint64_t generation) {
    tasks.spawn("wss race timer",
                [](Clock& clock, Clock::time_point at, RaceEvent::Kind kind, std::uint64_t generation,
                   std::shared_ptr<Channel<RaceEvent>> events) -> awaitable<void> {
                  co_await clock.sleep_until(at);
                  events->try_send(RaceEvent{kind, std::nullopt, {}, generation});
                }(clock, at, kind, generation, events));
  };

  if (!addresses.empty()) start_attempt();
  start_timer(RaceEvent::Kind::Deadline, clock.now() + timeout, 0);
  std::optional<Error> last_error;
  std::uint64_t generation = 0;
  bool stagger_pending = false;
  for (;;) {
    if (!stagger_pending && next < addresses.size()) {
      start_timer(RaceEvent::Kind::Stagger, clock.now() + kAttemptStagger, generation);
      stagger_pending = true;
    }
    auto ev = co_await events->receive();
    if (!ev) co_return fail("WSS connection attempt failed: {}", "the race ended");
    switch (ev->kind) {
      case RaceEvent::Kind::Stagger:
        if (ev->generation != generation) continue;  // from before the last event
        ++generation;
        stagger_pending = false;
        start_attempt();
        continue;
      case RaceEvent::Kind::AttemptDone:
        ++generation;
        stagger_pending = false;
        --running;
        if (*ev->result) co_return std::move(*ev->result);
        last_error = std::move(ev->result->error());
        if (next < addresses.size()) {
          start_attempt();
          continue;
        }
        if (running == 0) co_return fail(std::move(*last_error));
        continue;
      case RaceEvent::Kind::AttemptAbnormal:
        co_return fail("WSS connection attempt failed: {}", ev->abnormal);
      case RaceEvent::Kind::Deadline:
        if (last_error) co_return fail(std::move(*last_error));
        co_return fail("timed out connecting via WSS to {}", server);
    }
  }
}

}  // namespace corvane::link::ws
