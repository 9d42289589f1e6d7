/*
 * Connects to a relay and carries out the opening handshake. The trust decision comes first, since
 * every transport attempt needs it. The address is then resolved and QUIC is raced over its
 * endpoints, with WebSocket used instead when the address asks for it, or afterwards when a
 * fallback is configured. On the connection reached, the control stream is opened, the hello is
 * sent and the answer is awaited under a deadline. The certificate flag is shared by all attempts
 * and decides whether a fallback is allowed.
 */
#include "link/relay/connect.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/run_on.h"
#include "link/problem.h"
#include "link/relay/control.h"
#include "link/relay/quic_transport.h"
#include "link/race.h"
#include "link/wire.h"
#include "link/ws/connect.h"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;

namespace corvane::link::relay {
namespace {

constexpr std::string_view kLogTarget = "corvane_link::net";

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // Text of nothing but blanks ends here, so the second search below always finds a character. The
  // result is a view into the caller's text.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  // Parses without any lookup. Brackets make it fail, so "[::1]" has to be stripped to "::1"
  // before the call.
  asio::ip::make_address(host, ec);
  return !ec;
}

// One QUIC attempt; every argument is owned by the coroutine, so an attempt
// aborted after the race has returned refers to nothing of the race's.
awaitable<Result<QuicAttempt>> quic_attempt(QuicConnector quic, tcp::endpoint address,
                                            std::string server_name, RelayTrust trust,
                                            CertMismatchFlag mismatch) {
  if (!quic) {
    co_return fail(Error("QUIC isn't available in this build")
                       .context(fmt::format("can't connect to {}", ws::endpoint_text(address))));
  }
  co_return co_await quic(udp::endpoint(address.address(), address.port()), std::move(server_name),
                          trust, std::move(mismatch));
}

// The trust store may read and write the configuration file: that runs on a
// thread of its own, never on the async threads.
asio::thread_pool& blocking_pool() {
  // Created on first use. With a single thread the jobs run one after another, so a load and a
  // save of the trust store never overlap on this pool.
  static asio::thread_pool pool(1);
  return pool;
}

// The jobs are named values: GCC 12 destroys a temporary with captures in a
// co_await expression twice. The caller resumes once the call is done.
awaitable<RelayTrust> trust_of(std::shared_ptr<const RelaySettings> settings) {
  // The job holds its own reference to the settings, which keeps them alive while the other thread
  // reads them.
  auto job = [settings] { return relay_trust_for(settings->trust, settings->server); };
  co_return co_await call_on(blocking_pool().get_executor(), std::move(job));
}

awaitable<void> remember(std::shared_ptr<ServerTrustStore> store, std::string server, Fingerprint fp) {
  auto job = [store = std::move(store), server = std::move(server), fp] { store->save(server, fp); };
  co_await call_on(blocking_pool().get_executor(), std::move(job));
}

// What either transport yields. The fingerprint is optional, and without one no certificate is
// remembered later.
struct Reached {
  RelayConnPtr conn;
  std::optional<Fingerprint> fingerprint;
};

// Takes references, unlike quic_attempt: each caller awaits it at once from a frame that holds the
// referenced values until it returns.
awaitable<Result<Reached>> reach_over_wss(const ResolvedRelay& resolved, const std::string& address,
                                          const RelayTrust& trust, const CertMismatchFlag& mismatch,
                                          Clock& clock) {
  auto w = co_await ws::connect_wss_fallback(resolved.addresses, resolved.server_name,
                                             kWssConnectLimit, address, mismatch, trust, clock);
  if (!w) co_return fail(std::move(w.error()));
  co_return Reached{std::make_shared<RelayConn>(std::move(w->conn)), w->fingerprint};
}

awaitable<Result<Reached>> reach(const RelaySettings& settings, const RelayTrust& trust,
                                 const CertMismatchFlag& mismatch, const ConnectEnv& env) {
  Clock& clock = *env.clock;
  auto [address, wss_only] = split_server_address(settings.server);
  // An address with the WebSocket prefix skips QUIC altogether, and the configured fallback is not
  // consulted either.
  if (wss_only) {
    auto resolved = co_await resolve_relay_address(address);
    if (!resolved) co_return fail(std::move(resolved.error()));
    co_return co_await reach_over_wss(*resolved, address, trust, mismatch, clock);
  }

  auto resolved = co_await resolve_relay_address(address);
  if (!resolved) co_return fail(std::move(resolved.error()));
  std::function<awaitable<Result<QuicAttempt>>(tcp::endpoint)> attempt =
      [quic = env.quic, name = resolved->server_name, trust, mismatch](tcp::endpoint ep) {
        // The lambda is no coroutine itself. It copies its captures into the frame of
        // quic_attempt, so a running attempt doesn't depend on the closure still existing.
        return quic_attempt(quic, ep, name, trust, mismatch);
      };
  // One limit for the race as a whole, chosen by whether there is another transport left to try.
  const Clock::duration limit = settings.fallback ? Clock::duration(kQuicPhaseWithFallback)
                                                  : Clock::duration(kQuicPhaseAlone);
  // A named value: GCC 12 destroys a braced temporary in a co_await twice.
  RaceTexts texts{std::string(kLogTarget), fmt::format("timed out connecting to {}", address),
                  "connection attempt failed"};
  auto quic = co_await race_attempts<QuicAttempt>(resolved->addresses, std::move(attempt), limit,
                                                  std::move(texts), clock);
  if (quic) co_return Reached{std::make_shared<RelayConn>(std::move(quic->conn)), quic->fingerprint};

  // A mismatching certificate is never retried over another transport.
  if (*mismatch || !settings.fallback) co_return fail(std::move(quic.error()));
  log::get(kLogTarget)->warn("QUIC unavailable, falling back to WSS over TCP/TLS server={} fallback={} error={:#}",
                             settings.server, *settings.fallback, quic.error());
  // The second value is dropped because the fallback goes over WebSocket whether or not its
  // address carries the prefix.
  auto [fallback, ignored] = split_server_address(*settings.fallback);
  // Resolved separately, since the fallback may name another host; the server name for the
  // connection then comes from that address too.
  auto fallback_resolved = co_await resolve_relay_address(fallback);
  if (!fallback_resolved) co_return fail(std::move(fallback_resolved.error()));
  auto w = co_await reach_over_wss(*fallback_resolved, fallback, trust, mismatch, clock);
  // Carries both errors, as the second alone would hide why QUIC was given up.
  if (!w) co_return fail("both QUIC ({:#}) and WSS fallback ({}) failed", quic.error(), w.error());
  log::get(kLogTarget)->info("connected via WSS TCP/TLS fallback fallback={}", *settings.fallback);
  co_return w;
}

}  // namespace

ConnectEnv default_connect_env() {
  ConnectEnv env;
  env.quic = quic_relay_connector(Clock::system());
  return env;
}

// Returns the address without surrounding blanks and whether it had the prefix. Trailing slashes
// are removed only after a prefix: the prefix followed by "relay:4443/" gives "relay:4443" and
// true, while a bare "relay:4443/" keeps its slash and gives false.
std::pair<std::string, bool> split_server_address(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() >= kWssPrefix.size() && t.substr(0, kWssPrefix.size()) == kWssPrefix) {
    t.remove_prefix(kWssPrefix.size());
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return {std::string(t), true};
  }
  return {std::string(t), false};
}

awaitable<Result<ResolvedRelay>> resolve_relay_address(std::string address) {
  // The last colon separates the port, so "[::1]:4443" splits into "[::1]" and "4443", and the
  // loops below reduce the host to "::1".
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();

  ResolvedRelay out;
  // Needs the brackets gone, or an IPv6 literal would be taken for a host name. A literal gets the
  // fixed name instead.
  out.server_name = is_ip_literal(host) ? std::string(kIpServerName) : host;
  // There is no default port: both "relay" and "relay:" are refused before any lookup.
  if (colon == std::string::npos || port.empty()) {
    co_return fail(Error("invalid socket address syntax").context(fmt::format("can't resolve {}", address)));
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // numeric_service accepts only a number as port and looks up no service names; as_tuple delivers
  // a failure as ec instead of an exception.
  auto [ec, results] = co_await resolver.async_resolve(
      host, port, tcp::resolver::numeric_service, asio::as_tuple(use_awaitable));
  if (ec) co_return fail(Error::from_code(ec).context(fmt::format("can't resolve {}", address)));
  for (const auto& entry : results) {
    const tcp::endpoint ep = entry.endpoint();
    // The resolver can list an endpoint more than once, and each copy would become an attempt of
    // its own in the race. The resolver's order is kept.
    if (std::find(out.addresses.begin(), out.addresses.end(), ep) == out.addresses.end()) {
      out.addresses.push_back(ep);
    }
  }
  if (out.addresses.empty()) co_return fail("{} has no usable IP address", address);
  co_return out;
}

awaitable<Result<ConnectedRelay>> connect_relay_server(Role role,
                                                       std::shared_ptr<const RelaySettings> settings,
                                                       CertMismatchFlag mismatch,
                                                       std::optional<proto::ClientMsg> first,
                                                       ConnectEnv env) {
  using namespace asio::experimental::awaitable_operators;
  // The flag is dereferenced in reach(), so a caller that passes none gets a private one.
  if (!mismatch) mismatch = make_cert_mismatch_flag();
  Clock& clock = *env.clock;
  // The store is asked once, with the address exactly as configured.
  const RelayTrust trust = co_await trust_of(settings);

  auto reached = co_await reach(*settings, trust, mismatch, env);
  if (!reached) co_return fail(std::move(reached.error()));
  RelayConnPtr conn = std::move(reached->conn);

  auto control = co_await conn->open_control();
  if (!control) co_return fail(std::move(control.error()));

  Bytes hello;
  hello.reserve(64);
  proto::ClientHello client_hello;
  client_hello.role = role;
  client_hello.name = settings->host_name;
  client_hello.os = settings->host_os;
  proto::encode_client_hello_frame(hello, client_hello);
  // Appended to the same buffer, so the first message leaves in one write with the hello and
  // doesn't wait for the server's answer.
  if (first) proto::encode_client_msg_frame(hello, *first);
  if (auto w = co_await control->send->write_all(hello); !w) co_return fail(w.error().to_error());

  // Counted from the end of the write, so the time spent connecting doesn't shorten the server's
  // time to answer.
  const auto deadline = clock.now() + kServerHelloLimit;
  // Whichever finishes first wins and the other is cancelled. Index 0 is the read, index 1 the
  // timer.
  auto answer = co_await (read_frame(*control->recv, proto::kRelayControlFrameLimit) || clock.sleep_until(deadline));
  if (answer.index() == 1) co_return fail("server handshake timed out");
  // Unwrapped in two steps: the outer check catches a failed read, the inner one a stream that
  // ended without a frame.
  auto& frame = std::get<0>(answer);
  if (!frame) co_return fail(frame.error().to_error());
  if (!*frame) co_return fail("the server closed the connection during the handshake");
  auto server_hello = proto::decode_server_hello(**frame);
  if (!server_hello) {
    co_return fail(server_hello.error().to_error().context("unexpected answer from the server"));
  }

  // Remembered before the version check: an incompatible server is still
  // this server.
  if (const auto* tofu = std::get_if<TrustOnFirstUse>(&settings->trust);
      tofu && tofu->store && trust.mode == RelayTrust::Mode::Remember && reached->fingerprint) {
    // Stored under the configured server address, the same text the trust lookup used, even when
    // the connection was reached through the fallback address.
    log::get(kLogTarget)->info("first connection to this server, remembering its certificate server={} fingerprint={}",
                               settings->server, hex_encode_fingerprint(*reached->fingerprint));
    // Awaited, so the save has run before the caller gets the connection or a version error.
    co_await remember(tofu->store, settings->server, *reached->fingerprint);
  }

  auto version = check_server_hello(*server_hello);
  if (!version) co_return fail(std::move(version.error()));

  ConnectedRelay out;
  // Read before conn is moved away on the next line.
  out.via_wss = conn->via_wss();
  out.conn = std::move(conn);
  out.control_send = std::move(control->send);
  out.control_recv = std::move(control->recv);
  out.version = *version;
  out.hello_a = server_hello->value_a;
  // A missing value becomes 0, so callers can't tell it from a 0 that was sent.
  out.hello_b = server_hello->value_b.value_or(0);
  co_return out;
}

}  // namespace corvane::link::relay
