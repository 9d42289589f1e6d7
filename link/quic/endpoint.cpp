// The endpoint: one UDP socket, the connections on it, the server role
// (admission, Retry, accept) and the public Endpoint handle.
#include "link/quic/internal.h"

#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "link/quic/udp.h"

namespace corvane::link::quic {

// ---------------------------------------------------------------- endpoint core bodies

// Breaks, when the execution context shuts down, the one ownership cycle
// that Asio's own shutdown leaves: a server connection waiting to be
// accepted holds its endpoint, which holds it. Whatever else keeps a
// connection alive (its timer loop, a posted write, a blocked send) is a
// handler, which Asio destroys with the context; a closing connection goes
// with it.
class EndpointCore::Service : public asio::execution_context::service {
 public:
  using key_type = Service;
  static inline asio::execution_context::id id;
  explicit Service(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void add(const std::shared_ptr<EndpointCore>& e) {
    std::lock_guard lock(mutex_);
    if (endpoints_.size() >= prune_at_) {
      std::erase_if(endpoints_, [](const std::weak_ptr<EndpointCore>& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(64, 2 * endpoints_.size());
    }
    endpoints_.push_back(e);
  }
  void shutdown() override {
    std::vector<std::weak_ptr<EndpointCore>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(endpoints_);
    }
    std::vector<std::shared_ptr<ConnCore>> doomed;
    for (auto& w : all) {
      auto e = w.lock();
      if (!e) continue;
      e->shut_down_ = true;
      for (auto& c : e->ready_) doomed.push_back(std::move(c));
      e->ready_.clear();
    }
    // Released here, once no endpoint is being looked at; the endpoints
    // go with their last connection.
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<EndpointCore>> endpoints_;
  std::size_t prune_at_ = 64;
};

void EndpointCore::start() {
  asio::use_service<Service>(asio::query(executor(), asio::execution::context)).add(shared_from_this());
  receive();
}

void EndpointCore::handle_dropped() {
  handle_gone_ = true;
  stop_listening();
  // Nobody can accept these any more: they close as dropped ones do.
  auto unaccepted = std::move(ready_);
  ready_.clear();
  for (auto& c : unaccepted) c->close_app(0, "");
  maybe_close_socket();
}

Endpoint::HeldBytes EndpointCore::held_bytes() const {
  Endpoint::HeldBytes held;
  for (const ConnCore* c : live_) {
    held.unread += c->unread_bytes();
    held.unacked += c->unacked_bytes();
  }
  return held;
}

void EndpointCore::conn_ended(ConnCore* c) {
  std::erase(live_, c);
  maybe_close_socket();
}

void EndpointCore::receive() {
  socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
    // Drain what is waiting before going back to the reactor.
    for (int i = 0; i < 64 && self->socket_.is_open(); ++i) {
      if (!self->read_one()) break;
    }
    if (self->socket_.is_open()) self->receive();
  });
}

bool EndpointCore::read_one() {
  sockaddr_storage from{};
  iovec iov{rx_.data(), rx_.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(socket_.native_handle(), &msg, 0);
  if (got < 0) {
    // Other errors (an ICMP report of an earlier send) concern one packet.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  const auto n = static_cast<std::size_t>(got);
  if (n == 0 || msg.msg_namelen > sizeof from) return true;
  // Packets the kernel coalesced arrive end to end, each `segment` long
  // (the last may be shorter).
  std::size_t segment = n;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      if (size > 0) segment = static_cast<std::size_t>(size);
    }
  }
  udp::endpoint sender;
  std::memcpy(sender.data(), &from, msg.msg_namelen);
  sender.resize(msg.msg_namelen);
  if (inspector_) inspector_(sender, {rx_.data(), n}, segment);
  for (std::size_t at = 0; at < n && socket_.is_open(); at += segment) {
    dispatch(sender, {rx_.data() + at, std::min(segment, n - at)});
  }
  return true;
}

void EndpointCore::dispatch(const udp::endpoint& from, std::span<const std::uint8_t> data) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLen) != 0) return;
  auto it = conns_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != conns_.end()) {
    it->second->on_packet(from, data);
    return;
  }
  if (!server_ || (data[0] & 0x80) == 0) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  // A client that comes back from a Retry has shown that it receives at
  // its address; a token that doesn't check out is dropped.
  ngtcp2_cid odcid;
  bool retried = false;
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, server_->retry_secret.data(),
                                         server_->retry_secret.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                         static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                         to_duration(kRetryTokenLifetime), to_ts(clock_.now())) != 0) {
      return;
    }
    retried = true;
  }
  if (hd.type == NGTCP2_PKT_INITIAL && server_->config.admit && !server_->config.admit(half_open_)) {
    refuse(from, hd);
    return;
  }
  const std::size_t cap = server_->config.max_half_open;
  if (half_open_ >= cap) {
    if (!retried) {
      if (hd.type == NGTCP2_PKT_INITIAL) send_retry(from, hd);
      return;
    }
    if (half_open_ >= 2 * cap) return;
  }
  auto c = std::make_shared<ConnCore>(shared_from_this(), true, server_->config.transport, from);
  if (auto r = c->init_server(hd, retried ? &odcid : nullptr, *server_); !r) {
    logger()->debug("can't accept a QUIC connection: {:#}", r.error());
    return;
  }
  c->start();
  c->on_packet(from, data);
}

void EndpointCore::refuse(const udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  std::array<std::uint8_t, kPacketBuffer> packet;
  const auto n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), hd.version, &hd.scid,
                                                      &hd.dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n < 0) return;
  send(from, {packet.data(), static_cast<std::size_t>(n)});
}

void EndpointCore::send_retry(const udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  random_bytes(scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), server_->retry_secret.data(), server_->retry_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()), &scid,
      &hd.dcid, to_ts(clock_.now()));
  if (tokenlen < 0) return;
  std::array<std::uint8_t, kPacketBuffer> packet;
  const auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                           token.data(), static_cast<std::size_t>(tokenlen));
  if (n < 0) return;
  send(from, {packet.data(), static_cast<std::size_t>(n)});
}

Result<void> EndpointCore::listen(ServerConfig config) {
  auto s = std::make_unique<Server>();
  if (int rv = gnutls_certificate_allocate_credentials(&s->cred.cred); rv != 0) {
    return fail("can't load the server certificate: {}", gnutls_strerror(rv));
  }
  if (config.certificate) {
    if (auto r = load_certificate(s->cred.cred, *config.certificate); !r) {
      return fail("can't load the server certificate: {}", r.error().chain());
    }
  } else {
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(config.cert_pem.data()),
                        static_cast<unsigned>(config.cert_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(config.key_pem.data()),
                       static_cast<unsigned>(config.key_pem.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem(s->cred.cred, &cert, &key, GNUTLS_X509_FMT_PEM);
        rv < 0) {
      return fail("can't load the server certificate: {}", gnutls_strerror(rv));
    }
  }
  random_bytes(s->retry_secret.data(), s->retry_secret.size());
  s->config = std::move(config);
  server_ = std::move(s);
  return {};
}

void EndpointCore::close_all() {
  stop_listening();
  auto live = live_;
  for (ConnCore* c : live) c->close_app(0, "");
}

asio::awaitable<Result<QuicConn>> EndpointCore::accept() {
  auto self = shared_from_this();
  for (;;) {
    while (!ready_.empty()) {
      auto c = std::move(ready_.front());
      ready_.pop_front();
      if (c->ended()) continue;
      co_return QuicConn(std::make_shared<ConnUser>(std::move(c)));
    }
    if (!server_ || !socket_.is_open()) co_return fail("the endpoint is closed");
    co_await accept_signal_.wait();
  }
}

// ---------------------------------------------------------------- Endpoint

Endpoint::~Endpoint() {
  if (core_) core_->handle_dropped();
}

Endpoint& Endpoint::operator=(Endpoint&& o) noexcept {
  if (this != &o) {
    if (core_) core_->handle_dropped();
    core_ = std::move(o.core_);
  }
  return *this;
}

Result<Endpoint> Endpoint::bind(asio::any_io_executor executor, const udp::endpoint& local,
                                Clock& clock) {
  auto socket = bind_udp_socket(executor, local, local.address().is_v6() && local.address().is_unspecified());
  if (!socket) return fail(std::move(socket.error()).context("can't create a UDP socket"));
  auto core = std::make_shared<EndpointCore>(std::move(*socket), clock);
  core->start();
  return Endpoint(std::move(core));
}

Result<Endpoint> Endpoint::for_target(asio::any_io_executor executor, const udp::endpoint& target,
                                      Clock& clock) {
  auto socket = create_quic_udp_socket(executor, target);
  if (!socket) return fail(std::move(socket.error()).context("can't create a UDP socket"));
  auto core = std::make_shared<EndpointCore>(std::move(*socket), clock);
  core->start();
  return Endpoint(std::move(core));
}

Result<void> Endpoint::listen(ServerConfig config) { return core_->listen(std::move(config)); }

asio::awaitable<Result<QuicConn>> Endpoint::connect(udp::endpoint remote, ClientConfig config) {
  auto core = core_;
  const std::string target = endpoint_text(remote);
  // A dual-stack socket reaches IPv4 peers through mapped addresses.
  if (core->is_v6() && remote.address().is_v4()) {
    remote = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()),
                           remote.port());
  } else if (!core->is_v6() && remote.address().is_v6()) {
    co_return fail(Error("the socket can't reach an IPv6 address").context(fmt::format("can't connect to {}", target)));
  }
  auto c = std::make_shared<ConnCore>(core, false, config.transport, remote);
  if (auto r = c->init_client(config); !r) co_return fail(std::move(r.error()));
  c->start();
  // The user handle exists from the start, so an abandoned attempt closes.
  auto user = std::make_shared<ConnUser>(c);
  c->schedule_write();
  auto done = co_await c->wait_handshake();
  if (!done) {
    Error e = std::move(done.error()).context(fmt::format("can't connect to {}", target));
    if (c->cert_mismatch()) e = std::move(e).with_detail(CertMismatch{c->fingerprint().value_or(Fingerprint{})});
    co_return fail(std::move(e));
  }
  if (!(config.verifier && config.verifier->trust().is_web_pki()) && !c->fingerprint()) {
    co_return fail("{} didn't present a certificate", target);
  }
  co_return QuicConn(std::move(user));
}

asio::awaitable<Result<QuicConn>> Endpoint::accept() { co_return co_await core_->accept(); }

void Endpoint::set_datagram_inspector(DatagramInspector inspector) {
  core_->set_inspector(std::move(inspector));
}

void Endpoint::send_raw(const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
  core_->send(to, bytes);
}

Endpoint::RawSender Endpoint::raw_sender() const {
  return [weak = std::weak_ptr<EndpointCore>(core_), ex = core_->executor()](
             const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
    asio::dispatch(ex, [weak, to, copy = Bytes(bytes.begin(), bytes.end())] {
      if (auto core = weak.lock()) core->send(to, copy);
    });
  };
}

udp::endpoint Endpoint::local_endpoint() const { return core_->local(); }
asio::any_io_executor Endpoint::executor() const { return core_->executor(); }
void Endpoint::close() { core_->close_all(); }
std::size_t Endpoint::connection_count() const { return core_->connection_count(); }
Endpoint::HeldBytes Endpoint::held_bytes() const { return core_->held_bytes(); }

}  // namespace corvane::link::quic
