#include "link/quic/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::link::quic {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Runs `f` (a coroutine function) on the strand and resumes the caller on
// its own executor with the result.
// Not a coroutine itself: the function object moves straight into the
// spawned coroutine's frame. Callers name their lambda first: GCC 12
// destroys a temporary in a co_await expression twice.
template <class F>
auto on_strand(const Strand& strand, F&& f) {
  return asio::co_spawn(strand, std::forward<F>(f), asio::use_awaitable);
}

// Runs `f` now when already on the strand, else hands it over.
template <class F>
void run_or_post(const Strand& strand, F f) {
  if (strand.running_in_this_thread()) {
    f();
  } else {
    asio::post(strand, std::move(f));
  }
}

// The strand the connection lives on. A connection made on a plain
// one-thread context gets a strand of that context, which serialises just
// the same.
Strand strand_of(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<Strand>()) return *s;
  return asio::make_strand(ex);
}

class SendAdapter final : public LaneSendStream {
 public:
  SendAdapter(Strand strand, std::shared_ptr<QuicSendStream> s)
      : strand_(std::move(strand)), s_(std::move(s)) {}
  ~SendAdapter() override {
    // The stream half must go away on the strand, where it finishes itself.
    asio::dispatch(strand_, [s = std::move(s_)]() mutable { s.reset(); });
  }

  std::expected<void, StreamWriteError> set_priority(std::int32_t priority) override {
    if (strand_.running_in_this_thread()) return s_->set_priority(priority);
    asio::post(strand_, [s = s_, priority] { (void)s->set_priority(priority); });
    return {};
  }
  awaitable<std::expected<void, StreamWriteError>> write_chunk(Bytes bytes) override {
    auto s = s_;
    auto fn = [s, b = std::move(bytes)]() mutable
                                 -> awaitable<std::expected<void, StreamWriteError>> {
      co_return co_await s->write_chunk(std::move(b));
    };
    co_return co_await on_strand(strand_, std::move(fn));
  }
  awaitable<std::expected<void, StreamWriteError>> write_all(
      std::span<const std::uint8_t> bytes) override {
    co_return co_await write_chunk(Bytes(bytes.begin(), bytes.end()));
  }
  // Off the strand these report success at once; a failure shows on the
  // next write, as on the WebSocket link.
  std::expected<void, StreamWriteError> finish() override {
    if (strand_.running_in_this_thread()) return s_->finish();
    asio::post(strand_, [s = s_] { (void)s->finish(); });
    return {};
  }
  std::expected<void, StreamWriteError> reset(std::uint32_t code) override {
    if (strand_.running_in_this_thread()) return s_->reset(code);
    asio::post(strand_, [s = s_, code] { (void)s->reset(code); });
    return {};
  }

 private:
  Strand strand_;
  std::shared_ptr<QuicSendStream> s_;
};

class RecvAdapter final : public LaneRecvStream {
 public:
  RecvAdapter(Strand strand, std::shared_ptr<QuicRecvStream> s)
      : strand_(std::move(strand)), s_(std::move(s)) {}
  ~RecvAdapter() override {
    asio::dispatch(strand_, [s = std::move(s_)]() mutable { s.reset(); });
  }

  awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buffer) override {
    auto s = s_;
    auto fn = [s, buffer]() -> awaitable<std::expected<std::size_t, StreamError>> {
      co_return co_await s->read_some(buffer);
    };
    co_return co_await on_strand(strand_, std::move(fn));
  }
  awaitable<std::expected<void, StreamError>> read_exact(std::span<std::uint8_t> buffer) override {
    auto s = s_;
    auto fn = [s, buffer]() -> awaitable<std::expected<void, StreamError>> {
      co_return co_await s->read_exact(buffer);
    };
    co_return co_await on_strand(strand_, std::move(fn));
  }
  void stop(std::uint32_t code) override {
    run_or_post(strand_, [s = s_, code] { s->stop(code); });
  }

 private:
  Strand strand_;
  std::shared_ptr<QuicRecvStream> s_;
};

class Transport final : public QuicServerTransport {
 public:
  explicit Transport(QuicConn conn)
      : strand_(strand_of(conn.executor())),
        conn_(std::make_shared<QuicConn>(std::move(conn))){}
  ~Transport() override {
    asio::dispatch(strand_, [c = std::move(conn_)]() mutable { c.reset(); });
  }

  awaitable<RelayClose> closed() override {
    auto c = conn_;
    auto fn = [c]() -> awaitable<RelayClose> { co_return co_await c->closed(); };
    co_return co_await on_strand(strand_, std::move(fn));
  }
  awaitable<Result<SendStreamPtr>> open_uni() override {
    auto c = conn_;
    auto strand = strand_;
    auto fn = [c, strand]() -> awaitable<Result<SendStreamPtr>> {
      auto s = co_await c->open_uni();
      if (!s) co_return fail(std::move(s.error()));
      co_return std::make_unique<SendAdapter>(strand, std::make_shared<QuicSendStream>(std::move(*s)));
    };
    co_return co_await on_strand(strand_, std::move(fn));
  }
  awaitable<Result<std::pair<SendStreamPtr, RecvStreamPtr>>> open_bi() override {
    auto c = conn_;
    auto strand = strand_;
    auto fn = [c, strand]() -> awaitable<Result<std::pair<SendStreamPtr, RecvStreamPtr>>> {
          auto p = co_await c->open_bidi();
          if (!p) co_return fail(std::move(p.error()));
          SendStreamPtr send =
              std::make_unique<SendAdapter>(strand, std::make_shared<QuicSendStream>(std::move(p->first)));
          RecvStreamPtr recv =
              std::make_unique<RecvAdapter>(strand, std::make_shared<QuicRecvStream>(std::move(p->second)));
          co_return std::pair<SendStreamPtr, RecvStreamPtr>(std::move(send), std::move(recv));
        };
    co_return co_await on_strand(strand_, std::move(fn));
  }
  awaitable<std::expected<RecvStreamPtr, RelayClose>> accept_uni() override {
    auto c = conn_;
    auto strand = strand_;
    auto fn = [c, strand]() -> awaitable<std::expected<RecvStreamPtr, RelayClose>> {
      auto r = co_await c->accept_uni();
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return std::make_unique<RecvAdapter>(strand, std::make_shared<QuicRecvStream>(std::move(*r)));
    };
    co_return co_await on_strand(strand_, std::move(fn));
  }
  awaitable<std::expected<Bytes, RelayClose>> read_datagram() override {
    auto c = conn_;
    auto fn = [c]() -> awaitable<std::expected<Bytes, RelayClose>> {
      co_return co_await c->read_datagram();
    };
    co_return co_await on_strand(strand_, std::move(fn));
  }
  std::expected<void, DatagramSendError> send_datagram(std::span<const std::uint8_t> bytes) override {
    if (strand_.running_in_this_thread()) return conn_->send_datagram(bytes);
    // Off the strand the datagram is handed over; a failure there is a lost
    // datagram, which is what callers make of any send error.
    asio::post(strand_, [c = conn_, b = Bytes(bytes.begin(), bytes.end())] { (void)c->send_datagram(b); });
    return {};
  }
  awaitable<std::expected<void, DatagramSendError>> send_datagram_wait(
      std::span<const std::uint8_t> bytes) override {
    auto c = conn_;
    auto fn = [c, b = Bytes(bytes.begin(), bytes.end())]()
                                              -> awaitable<std::expected<void, DatagramSendError>> {
      co_return co_await c->send_datagram_wait(b);
    };
    co_return co_await on_strand(strand_, std::move(fn));
  }
  std::size_t datagram_room() const override {
    if (strand_.running_in_this_thread()) return conn_->datagram_room();
    // A snapshot taken on the strand; good enough for a budget.
    return room_.load();
  }
  awaitable<void> datagram_room_freed() override {
    auto c = conn_;
    auto* room = &room_;
    auto fn = [c, room]() -> awaitable<void> {
      co_await c->datagram_room_freed();
      room->store(c->datagram_room());
    };
    co_await on_strand(strand_, std::move(fn));
  }
  awaitable<std::expected<std::pair<SendStreamPtr, RecvStreamPtr>, RelayClose>> accept_bi() override {
    auto c = conn_;
    auto strand = strand_;
    auto fn = [c, strand]() -> awaitable<std::expected<std::pair<SendStreamPtr, RecvStreamPtr>, RelayClose>> {
      auto p = co_await c->accept_bidi();
      if (!p) co_return std::unexpected(std::move(p.error()));
      SendStreamPtr send =
          std::make_unique<SendAdapter>(strand, std::make_shared<QuicSendStream>(std::move(p->first)));
      RecvStreamPtr recv =
          std::make_unique<RecvAdapter>(strand, std::make_shared<QuicRecvStream>(std::move(p->second)));
      co_return std::pair<SendStreamPtr, RecvStreamPtr>(std::move(send), std::move(recv));
    };
    co_return co_await on_strand(strand_, std::move(fn));
  }
  udp::endpoint remote() const override { return remote_; }

  void close(std::uint32_t code, std::string_view reason) override {
    run_or_post(strand_, [c = conn_, code, r = std::string(reason)] { c->close(code, r); });
  }

 private:
  Strand strand_;
  std::shared_ptr<QuicConn> conn_;
  udp::endpoint remote_ = conn_->remote_endpoint();
  std::atomic<std::size_t> room_{16384 - 32};
};

}  // namespace

std::shared_ptr<QuicServerTransport> make_relay_transport(QuicConn conn) {
  return std::make_shared<Transport>(std::move(conn));
}

awaitable<Result<std::shared_ptr<QuicServerTransport>>> accept_transport(Endpoint& endpoint) {
  Strand strand = strand_of(endpoint.executor());
  auto fn = [&endpoint]() -> awaitable<Result<std::shared_ptr<QuicServerTransport>>> {
    auto c = co_await endpoint.accept();
    if (!c) co_return fail(std::move(c.error()));
    co_return make_relay_transport(std::move(*c));
  };
  co_return co_await on_strand(strand, std::move(fn));
}

awaitable<Result<relay::QuicAttempt>> connect_quic_attempt(udp::endpoint address,
                                                           std::string server_name,
                                                           RelayTrust trust,
                                                           CertMismatchFlag mismatch,
                                                           Clock& clock) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto fn = [&, strand]() -> awaitable<Result<relay::QuicAttempt>> {
    auto slot = std::make_shared<ServerCertSlot>();
    auto endpoint = Endpoint::for_target(asio::any_io_executor(strand), address, clock);
    if (!endpoint) co_return fail(std::move(endpoint.error()));
    auto conn = co_await endpoint->connect(address, relay_client_config(server_name, RelayCertVerifier(trust, slot)));
    if (slot->mismatch && mismatch) mismatch->store(true);
    if (!conn) co_return fail(std::move(conn.error()));
    relay::QuicAttempt out;
    if (!trust.is_web_pki()) {
      out.fingerprint = slot->fingerprint();
      if (!out.fingerprint) {
        co_return fail("{} didn't present a certificate",
                       address.address().is_v6() ? "[" + address.address().to_string() + "]:" + std::to_string(address.port())
                                                  : address.address().to_string() + ":" + std::to_string(address.port()));
      }
    }
    out.conn = make_relay_transport(std::move(*conn));
    co_return out;
  };
  co_return co_await on_strand(strand, std::move(fn));
}

relay::QuicConnector quic_connector(Clock& clock) {
  return [&clock](udp::endpoint address, std::string server_name, RelayTrust trust,
                  CertMismatchFlag mismatch) {
    return connect_quic_attempt(address, std::move(server_name), trust, std::move(mismatch), clock);
  };
}

}  // namespace corvane::link::quic
