#include "tools/relay/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/backoff.h"
#include "base/log_limit.h"
#include "tools/relay/quic_client_conn.h"
#include "tools/relay/wss_client_conn.h"

namespace corvane::tools::relay {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;

namespace {
std::string hex(const link::ws::Fingerprint& fp) {
  std::string out;
  for (auto b : fp) out += fmt::format("{:02x}", b);
  return out;
}
}  // namespace

TestRelay::TestRelay(asio::any_io_executor executor, TestRelayConfig config, Clock& clock,
                     link::ws::SelfSignedCert cert)
    : config_(std::move(config)), clock_(clock), cert_(std::move(cert)),
      relay_(std::make_unique<Relay>(executor, config_.options, clock)), tasks_(executor, "corvane_test_relay") {}

TestRelay::~TestRelay() { stop(); }

Result<std::unique_ptr<TestRelay>> TestRelay::start(asio::any_io_executor executor, TestRelayConfig config,
                                                    Clock& clock) {
  std::vector<std::string> names{"localhost", config.address.to_string()};
  auto cert = link::ws::make_self_signed_cert(names);
  if (!cert) return fail(cert.error().context("can't make the relay's certificate"));
  auto wss = link::ws::WssListener::bind(executor, {config.address, config.wss_port}, cert->cert_pem,
                                         cert->key_pem, clock);
  if (!wss) return fail(wss.error());
  std::optional<link::quic::Endpoint> quic;
  if (config.udp) {
    auto endpoint = link::quic::Endpoint::bind(executor, {config.address, config.quic_port}, Clock::system());
    if (!endpoint) return fail(endpoint.error());
    link::quic::ServerConfig server;
    server.cert_pem = cert->cert_pem;
    server.key_pem = cert->key_pem;
    server.alpn = std::string(kQuicAlpn);
    // A lane whose reader stopped holds back only itself: its bytes wait in
    // its own window (at most 16 MiB), while the connection's window keeps
    // every other lane of that client (other controllers' sessions) going.
    // The lanes' windows together stay within 64 MiB (plus 256 KiB a lane
    // open at once), however many of them stall.
    server.transport.forwarder = true;
    if (auto l = endpoint->listen(std::move(server)); !l) return fail(l.error());
    quic.emplace(std::move(*endpoint));
  }
  std::unique_ptr<TestRelay> relay(new TestRelay(executor, std::move(config), clock, std::move(*cert)));
  relay->wss_ = std::move(*wss);
  relay->quic_ = std::move(quic);
  relay->tasks_.spawn("wss accept", relay->accept_wss());
  if (relay->quic_) relay->tasks_.spawn("quic accept", relay->accept_quic());
  return relay;
}

asio::ip::tcp::endpoint TestRelay::wss_endpoint() const { return wss_->local_endpoint(); }

std::string TestRelay::wss_server_text() const { return fmt::format("localhost:{}", wss_endpoint().port()); }

std::optional<asio::ip::udp::endpoint> TestRelay::quic_endpoint() const {
  if (!quic_) return std::nullopt;
  return quic_->local_endpoint();
}

std::shared_ptr<const link::relay::RelaySettings> TestRelay::client_settings(bool quic, std::string name,
                                                                             std::string os) const {
  std::string server = quic ? quic_server_text() : fmt::format("wss://127.0.0.1:{}", wss_endpoint().port());
  return std::make_shared<const link::relay::RelaySettings>(link::relay::RelaySettings{
      std::move(server), std::move(name), std::move(os), std::nullopt, link::PinnedSha256{fingerprint()}});
}

std::string TestRelay::quic_server_text() const {
  auto q = quic_endpoint();
  if (!q) return {};
  return q->address().is_v6() ? fmt::format("[{}]:{}", q->address().to_string(), q->port())
                               : fmt::format("{}:{}", q->address().to_string(), q->port());
}

std::string TestRelay::ready_line() const {
  nlohmann::ordered_json line;
  line["ready"] = true;
  line["address"] = config_.address.to_string();
  line["wss"] = wss_endpoint().port();
  if (auto q = quic_endpoint()) {
    line["quic"] = q->port();
  } else {
    line["quic"] = nullptr;
  }
  line["fingerprint"] = hex(cert_.fingerprint);
  return line.dump();
}

void TestRelay::stop() {
  if (wss_) wss_->close();
  if (quic_) quic_->close();
  tasks_.stop();
  if (relay_) relay_->stop();
}

awaitable<void> TestRelay::join() {
  // Listener tasks hand clients to the relay, so they end first.
  co_await tasks_.join();
  if (relay_) co_await relay_->join();
}

awaitable<void> TestRelay::accept_wss() {
  // Out of descriptors (or memory) is a passing state: the loop backs off
  // and accepts again, and the connections wait in the backlog meanwhile.
  Backoff backoff(clock_);
  log::RateLimit limit(clock_);
  for (;;) {
    auto socket = co_await wss_->accept_tcp();
    if (!socket) {
      if (accept_failure_ends_listener(socket.error().code())) {
        log::get("corvane_test_relay")->info("WSS listener ended error={}", socket.error().chain());
        co_return;
      }
      log::limited(limit, *log::get("corvane_test_relay"), log::Level::warn,
                   "can't accept a WSS connection, trying again error={}", socket.error().chain());
      co_await backoff.wait();
      continue;
    }
    backoff.reset();
    tasks_.spawn("wss upgrade", upgrade_wss(std::move(*socket)));
  }
}

awaitable<void> TestRelay::accept_quic() {
  for (;;) {
    auto conn = co_await quic_->accept();
    if (!conn) {
      log::get("corvane_test_relay")->info("QUIC listener ended error={}", conn.error().chain());
      co_return;
    }
    relay_->spawn(std::make_shared<QuicClientConn>(std::move(*conn)));
  }
}

awaitable<void> TestRelay::upgrade_wss(asio::ip::tcp::socket socket) {
  auto conn = co_await (wss_->upgrade(std::move(socket)) || clock_.sleep_for(kUpgradeTimeout));
  if (conn.index() == 1) co_return;
  auto& link = std::get<0>(conn);
  if (!link) {
    log::get("corvane_test_relay")->info("WSS connection failed error={}", log::cut(link.error().chain()));
    co_return;
  }
  relay_->spawn(std::make_shared<WssClientConn>(std::move(*link)));
}

}  // namespace corvane::tools::relay
