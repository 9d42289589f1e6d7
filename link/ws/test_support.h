// Test support for the WebSocket relay link: a loopback listener with a
// self-signed certificate, a manual clock and helpers that drive one
// io_context from the test thread. Header-only, used by tests alone; what
// works on a raw WebSocket is in test_peer.h.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/thread.h"
#include "link/ws/connect.h"
#include "link/ws/server.h"
#include "link/ws/test_peer.h"
#include "link/ws/tls.h"

namespace corvane::link::ws::testing {

// Spawns `a` on `context`; its result, or what it threw, arrives in the
// future (which, unlike asio's use_future, needs no default-constructible T).
template <class T>
std::future<T> spawn_to_future(boost::asio::io_context& context, boost::asio::awaitable<T> a) {
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  boost::asio::co_spawn(
      context,
      [](boost::asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(a);
            p->set_value();
          } else {
            p->set_value(co_await std::move(a));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(a), promise),
      boost::asio::detached);
  return fut;
}

inline const SelfSignedCert& test_cert() {
  static const SelfSignedCert cert = [] {
    auto c = make_self_signed_cert({"localhost", "127.0.0.1"});
    if (!c) throw std::runtime_error(c.error().chain());
    return *c;
  }();
  return cert;
}

// The relay transports a parametrised suite runs through; its cases are
// named after them ("Wss", "Quic").
enum class Transport { Wss, Quic };
inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Quic ? "Quic" : "Wss";
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = WssListener::bind(io.get_executor(),
                               {boost::asio::ip::make_address("127.0.0.1"), 0},
                               test_cert().cert_pem, test_cert().key_pem, clock);
    ASSERT_TRUE(l) << l.error().chain();
    listener = std::move(*l);
  }
  void TearDown() override {
    if (listener) listener->close();
    wait_for_detached_threads();
  }

  // A host session's encoding and capture threads are left to end on their
  // own once the session is dropped, and they still use this fixture's clock
  // (and a derived fixture's display world) until they do: like the
  // program's exit, the fixture waits for them before those go. The context
  // keeps running meanwhile, for what they still hand to it.
  void wait_for_detached_threads() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!wait_detached_threads_ended(std::chrono::milliseconds(5))) {
      io.restart();
      io.poll();
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "a detached media thread did not end";
        return;
      }
    }
  }

  std::string server_text() const {
    return "localhost:" + std::to_string(listener->local_endpoint().port());
  }

  // Drives the context until `fut` is ready (a hang fails the test after 20 s
  // of real time rather than blocking the suite).
  template <class T>
  T wait(std::future<T>& fut) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "operation did not complete";
        throw std::runtime_error("operation did not complete");
      }
    }
    return fut.get();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> a) {
    return spawn_to_future(io, std::move(a));
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    auto fut = start(std::move(a));
    return wait(fut);
  }
  template <class Pred>
  void run_until(Pred pred) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "condition not reached";
        throw std::runtime_error("condition not reached");
      }
    }
  }
  // Runs whatever is ready now and a little real time for loopback I/O.
  void settle() {
    for (int i = 0; i < 10; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  }
  // Runs the context until it has had nothing to do for `quiet` of real time
  // (loopback datagrams and other threads' posts arrive within it), so that a
  // manual clock step taken next doesn't overtake work that was still going:
  // on a busy machine `settle()` may end while a handshake is half done, and
  // the step then fires its deadline. Gives up on quiet after `limit`.
  void settle_until_idle(std::chrono::milliseconds quiet = std::chrono::milliseconds(20),
                         std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    using std::chrono::steady_clock;
    const auto give_up = steady_clock::now() + limit;
    auto last_work = steady_clock::now();
    while (steady_clock::now() - last_work < quiet && steady_clock::now() < give_up) {
      io.restart();
      if (io.poll() > 0 || io.run_one_for(std::chrono::milliseconds(1)) > 0) last_work = steady_clock::now();
    }
  }

  WssTrust remember_trust() { return WssTrust{}; }

  // A client link and the listener's link, connected.
  std::pair<WssConn, WssConn> connect_pair() {
    auto server = start(listener->accept());
    auto client = start(open_wss_link(listener->local_endpoint(), "localhost", server_text(),
                                      remember_trust(), std::make_shared<std::atomic<bool>>(false),
                                      clock));
    auto c = wait(client);
    auto s = wait(server);
    if (!c || !s) {
      ADD_FAILURE() << (c ? s.error().chain() : c.error().chain());
      throw std::runtime_error("no link");
    }
    return {std::move(c->conn), std::move(*s)};
  }

  // A raw WebSocket client of `server`, upgraded and in binary mode, that
  // trusts any certificate.
  std::shared_ptr<WsStream> connect_raw_client(boost::asio::ip::tcp::endpoint server) {
    auto ws = run(open_raw_client(server, raw_client_tls));
    return ws;
  }

  // A client link and the raw WebSocket at the listener's side.
  std::pair<WssConn, std::shared_ptr<WsStream>> connect_raw() {
    auto server = start(accept_raw(*listener));
    auto client = start(open_wss_link(listener->local_endpoint(), "localhost", server_text(),
                                      remember_trust(), std::make_shared<std::atomic<bool>>(false),
                                      clock));
    auto c = wait(client);
    auto s = wait(server);
    if (!c || !s) {
      ADD_FAILURE() << (c ? s.error().chain() : c.error().chain());
      throw std::runtime_error("no link");
    }
    return {std::move(c->conn), std::move(*s)};
  }

  void send_raw(WsStream& ws, const Bytes& frame) { run(write_raw(ws, frame)); }
  // The next binary message; empty on a read error.
  std::future<Bytes> start_read_raw(WsStream& ws) { return start(read_raw_message(ws)); }
  Bytes read_raw(WsStream& ws) {
    auto f = start_read_raw(ws);
    return wait(f);
  }

  // Declared before the context: coroutines destroyed with the context may
  // still unregister from the clock.
  ManualClock clock;

 private:
  // Sessions still running when the context goes are dropped with it, and
  // their threads end after it: the clock waits for them.
  struct DetachedThreadsEnd {
    ~DetachedThreadsEnd() {
      if (!wait_detached_threads_ended(std::chrono::seconds(20))) ADD_FAILURE() << "a detached media thread did not end";
    }
  } detached_threads_end_;

 protected:
  boost::asio::ssl::context raw_client_tls{boost::asio::ssl::context::tls_client};
  boost::asio::io_context io;
  std::unique_ptr<WssListener> listener;
};

}  // namespace corvane::link::ws::testing
