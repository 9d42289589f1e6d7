// The test relay as a whole: one self-signed certificate, a WebSocket
// listener ("/qb-relay/v1") on a loopback address, and the relay's logic
// behind it. Tests start it in-process on a free port; the executable
// (main.cpp) runs the same thing and prints `ready_line()` on stdout.
//
// Clients reach it over QUIC too (ALPN "corvane/1", the same certificate)
// unless the UDP listener is switched off. The QUIC transport keeps real
// time whatever clock the relay's own rules run on: its loss recovery and
// pacing must not wait for a test to move a manual clock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_set.h"
#include "link/quic/conn.h"
#include "link/relay/settings.h"
#include "link/ws/server.h"
#include "link/ws/tls.h"
#include "tools/relay/relay.h"

namespace corvane::tools::relay {

inline constexpr std::string_view kQuicAlpn = link::quic::kRelayAlpn;
inline constexpr auto kUpgradeTimeout = std::chrono::seconds(10);

struct TestRelayConfig {
  RelayOptions options;
  boost::asio::ip::address address = boost::asio::ip::make_address("127.0.0.1");
  std::uint16_t wss_port = 0;   // 0: a free one
  std::uint16_t quic_port = 0;  // 0: a free one
  bool udp = true;              // false: no QUIC listener
};

class TestRelay {
 public:
  // Makes the certificate, binds and starts accepting. `executor` must be a
  // one-thread io_context's (or a strand).
  static Result<std::unique_ptr<TestRelay>> start(boost::asio::any_io_executor executor,
                                                  TestRelayConfig config, Clock& clock);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  boost::asio::ip::tcp::endpoint wss_endpoint() const;
  // Absent when the UDP listener is switched off.
  std::optional<boost::asio::ip::udp::endpoint> quic_endpoint() const;
  const link::ws::Fingerprint& fingerprint() const { return cert_.fingerprint; }
  const link::ws::SelfSignedCert& certificate() const { return cert_; }
  // "localhost:<port>", what a client configures to reach the WSS listener.
  std::string wss_server_text() const;
  // "127.0.0.1:<port>" (the listener's address), for QUIC; empty without it.
  std::string quic_server_text() const;
  // What a client configures to reach this relay over QUIC or over
  // WebSocket ("wss://127.0.0.1:<port>"), trusting its certificate alone.
  std::shared_ptr<const link::relay::RelaySettings> client_settings(bool quic, std::string name,
                                                                    std::string os = "TestOS") const;
  // One line of JSON: {"ready":true,"address":"127.0.0.1","wss":40001,
  // "quic":null,"fingerprint":"<64 hex digits>"}.
  std::string ready_line() const;

  Relay& relay() { return *relay_; }
  // QUIC connections still on the listener's socket, closing ones included.
  std::size_t quic_connections() const { return quic_ ? quic_->connection_count() : 0; }
  // Stops listening, closes every connection and cancels every task. Let the
  // executor run until the tasks have ended before destroying the relay
  // (or destroy the io_context without running it again).
  void stop();
  // Completes once every task `stop` cancelled has ended, listeners' and
  // clients' alike; then the relay may be destroyed (on its executor).
  boost::asio::awaitable<void> join();

 private:
  TestRelay(boost::asio::any_io_executor executor, TestRelayConfig config, Clock& clock,
            link::ws::SelfSignedCert cert);
  boost::asio::awaitable<void> accept_wss();
  boost::asio::awaitable<void> upgrade_wss(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> accept_quic();

  TestRelayConfig config_;
  Clock& clock_;
  link::ws::SelfSignedCert cert_;
  std::unique_ptr<link::ws::WssListener> wss_;
  std::optional<link::quic::Endpoint> quic_;
  std::unique_ptr<Relay> relay_;
  TaskSet tasks_;
};

}  // namespace corvane::tools::relay
