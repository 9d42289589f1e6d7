// Internals of the QUIC adapter, shared by its files and by nothing else:
// the endpoint core (endpoint.cpp), the connection core (conn_core.cpp, with
// its ngtcp2 callbacks in callbacks.cpp, its timer in timers.cpp and its
// closing in closing.cpp), streams (streams.cpp) and the public handles
// (conn.cpp). The threading and lifetime rules of conn.h hold throughout.
#pragma once

#include "link/quic/conn.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "base/log.h"

namespace corvane::link::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

inline constexpr std::size_t kScidLen = 18;
inline constexpr std::size_t kPacketBuffer = 1500;
// Packets of one size handed to the kernel in one send (UDP segmentation
// offload); the kernel takes at most 64 and 64 KiB.
inline constexpr std::size_t kSegmentsPerSend = 32;
// Received stream data is kept in blocks of this size.
inline constexpr std::size_t kReceiveBlock = 16384;
// The most one stream sends before the next of its priority takes a turn.
inline constexpr std::uint64_t kSendTurn = 256 * 1024;
// One stream may hold at most this fraction of the connection's send window
// unacknowledged (a quarter: 16 MiB of 64, the peer's window per stream).
inline constexpr std::uint64_t kStreamSendShare = 4;
// Packets written in one go before the loop yields to reads.
inline constexpr int kPacketsPerPass = 64;
// Short header, longest connection id, packet number, AEAD tag, DATAGRAM
// frame type and length.
inline constexpr std::size_t kDatagramOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 1 + 2;
inline constexpr std::size_t kDatagramRoomReserve = 32;
// How long the token of a Retry is good for.
inline constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);
// TLS 1.3 only; suites and groups in the order we prefer them.
inline constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:"
    "+AES-128-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1";

std::shared_ptr<spdlog::logger> logger();

// Wakes every coroutine waiting at the moment of notify(). Waiters check
// their condition before waiting; everything runs on one thread, so no
// notification falls between the check and the wait.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<void> wait() {
    if (!timer_) timer_ = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    auto t = timer_;
    co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void notify() {
    if (!timer_) return;
    timer_->cancel();
    timer_.reset();
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<asio::steady_timer> timer_;
};

// A Signal that keeps one notification given while nobody waits, for the
// next wait to take at once. Its wait never throws: a cancelled one just
// ends.
class PermitSignal {
 public:
  explicit PermitSignal(asio::any_io_executor ex) : signal_(std::move(ex)) {}
  void notify() {
    permit_ = true;
    signal_.notify();
  }
  asio::awaitable<void> wait() {
    if (!permit_) co_await signal_.wait();
    permit_ = false;
  }

 private:
  bool permit_ = false;
  Signal signal_;
};

inline ngtcp2_tstamp to_ts(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
inline Clock::time_point from_ts(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}
inline ngtcp2_duration to_duration(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

// Aborts when the system's random source fails (a broken invariant).
void random_bytes(std::uint8_t* dest, std::size_t len);

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// host:port, [v6]:port; a v4-mapped address shows as IPv4.
std::string endpoint_text(const udp::endpoint& e);

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(const std::uint8_t* p, std::size_t n);

std::string transport_error_text(std::uint64_t code);

// ngtcp2's log lines, at trace level on the "ngtcp2" logger.
void ngtcp2_log_line(void*, const char* format, ...);

struct GnutlsCred {
  gnutls_certificate_credentials_t cred = nullptr;
  GnutlsCred() = default;
  GnutlsCred(const GnutlsCred&) = delete;
  GnutlsCred& operator=(const GnutlsCred&) = delete;
  ~GnutlsCred() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

Result<void> load_certificate(gnutls_certificate_credentials_t cred, const CertificateKey& ck);

// ---------------------------------------------------------------- streams

struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex) : send_signal(ex), recv_signal(ex) {}

  std::int64_t id = -1;
  bool remote = false;
  bool can_send = false;
  bool can_recv = false;
  std::int32_t priority = 0;

  // Sending: bytes stay in `chunks` until acknowledged (ngtcp2 points into
  // them for retransmissions).
  std::deque<Bytes> chunks;
  std::uint64_t chunks_offset = 0;  // stream offset of chunks.front()[0]
  std::size_t front_acked = 0;      // acknowledged bytes of chunks.front()
  std::uint64_t sent = 0;           // handed to ngtcp2
  std::uint64_t end = 0;            // written by the application
  bool fin = false;
  bool fin_sent = false;
  bool reset = false;
  std::optional<std::uint64_t> stop_code;
  bool send_handle = false;
  // Queued for sending: in the list of priority `send_group`, at `send_pos`.
  bool in_send_list = false;
  std::int32_t send_group = 0;
  std::list<std::int64_t>::iterator send_pos;
  // Bytes sent in the stream's present turn.
  std::uint64_t turn_sent = 0;

  // Receiving.
  std::deque<Bytes> incoming;
  std::size_t front_pos = 0;
  std::uint64_t buffered = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool stopped = false;
  bool reached_end = false;
  bool recv_handle = false;
  // What the peer may have sent beyond what was read: the stream's window.
  std::uint64_t recv_window = 0;
  // This stream's part of ConnCore::recv_credit_.
  std::uint64_t recv_counted = 0;

  bool closed = false;  // ngtcp2 released the stream
  bool queued = false;  // waiting in an accept queue

  Signal send_signal;
  Signal recv_signal;

  bool send_pending() const { return !reset && !stop_code && (sent < end || (fin && !fin_sent)); }
  std::uint64_t acked() const { return chunks_offset + front_acked; }
};

// ---------------------------------------------------------------- endpoint core

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(udp::socket socket, Clock& clock)
      : socket_(std::move(socket)), clock_(clock), accept_signal_(socket_.get_executor()),
        writable_signal_(socket_.get_executor()) {
    boost::system::error_code ec;
    local_ = socket_.local_endpoint(ec);
    // Runs of packets sent with segmentation offload may arrive as one read
    // (read_one splits them); a kernel without it delivers them one by one.
    const int on = 1;
    ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  }

  asio::any_io_executor executor() { return socket_.get_executor(); }
  Clock& clock() { return clock_; }
  const udp::endpoint& local() const { return local_; }
  bool is_v6() const { return local_.address().is_v6(); }

  void start();

  void register_cid(const std::string& key, ConnCore* c) { conns_[key] = c; }
  void unregister_cid(const std::string& key) { conns_.erase(key); }
  void conn_started(ConnCore* c) { live_.push_back(c); }
  void conn_ended(ConnCore* c);

  // False when the socket would block; the caller keeps the packet and
  // waits for `wait_writable`.
  bool send(const udp::endpoint& to, std::span<const std::uint8_t> packet) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::no_buffer_space) {
      return false;
    }
    // Other failures (an unreachable address) lose the packet; QUIC's loss
    // recovery and idle timeout handle what follows.
    return true;
  }
  // Sends packets of `segment` bytes laid end to end (the last may be
  // shorter) in one system call where the kernel segments them, else one by
  // one. Returns how many bytes went out; fewer than all when the socket is
  // full (the rest starts at a packet boundary).
  std::size_t send_segments(const udp::endpoint& to, std::span<const std::uint8_t> bytes,
                            std::size_t segment) {
    if (gso_ && bytes.size() > segment) {
      iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      msghdr msg{};
      msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
      msg.msg_namelen = static_cast<socklen_t>(to.size());
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &size, sizeof size);
      if (::sendmsg(socket_.native_handle(), &msg, 0) >= 0) return bytes.size();
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return 0;
      // A kernel or device without segmentation offload: one by one from
      // now on. Other refusals (a segment above the device's MTU) fall back
      // for this send only.
      if (err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP) gso_ = false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t n = std::min(segment, bytes.size() - done);
      if (!send(to, bytes.subspan(done, n))) break;
      done += n;
    }
    return done;
  }
  asio::awaitable<void> wait_writable() {
    boost::system::error_code ec;
    co_await socket_.async_wait(udp::socket::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
  }

  Result<void> listen(ServerConfig config);
  void stop_listening() {
    server_.reset();
    accept_signal_.notify();
  }
  void close_all();
  void handle_dropped();
  std::size_t connection_count() const { return live_.size(); }
  Endpoint::HeldBytes held_bytes() const;
  // Server connections whose handshake has not completed.
  void half_open_started() { ++half_open_; }
  void half_open_ended() { --half_open_; }

  asio::awaitable<Result<QuicConn>> accept();
  void server_ready(std::shared_ptr<ConnCore> c) {
    if (shut_down_) return;
    ready_.push_back(std::move(c));
    accept_signal_.notify();
  }

  struct Server {
    ServerConfig config;
    GnutlsCred cred;
    // Keys the Retry tokens of this listener.
    std::array<std::uint8_t, 32> retry_secret{};
  };
  Server* server() { return server_.get(); }
  void set_inspector(Endpoint::DatagramInspector inspector) { inspector_ = std::move(inspector); }

 private:
  class Service;
  void receive();
  // Reads one datagram (or one run the kernel coalesced) and dispatches its
  // packets; false when nothing is waiting.
  bool read_one();
  void dispatch(const udp::endpoint& from, std::span<const std::uint8_t> data);
  // Answers an Initial with a Retry whose token proves `from` on its return.
  void send_retry(const udp::endpoint& from, const ngtcp2_pkt_hd& hd);
  // Answers an Initial with CONNECTION_REFUSED, keeping no state.
  void refuse(const udp::endpoint& from, const ngtcp2_pkt_hd& hd);
  void maybe_close_socket() {
    if (handle_gone_ && live_.empty() && socket_.is_open()) {
      boost::system::error_code ec;
      socket_.close(ec);
    }
  }

  udp::socket socket_;
  Clock& clock_;
  udp::endpoint local_;
  std::array<std::uint8_t, 65536> rx_{};
  std::unordered_map<std::string, ConnCore*> conns_;
  std::vector<ConnCore*> live_;
  std::unique_ptr<Server> server_;
  std::deque<std::shared_ptr<ConnCore>> ready_;
  std::size_t half_open_ = 0;
  Signal accept_signal_;
  Signal writable_signal_;
  bool handle_gone_ = false;
  bool shut_down_ = false;  // the execution context is going away
  bool gso_ = true;
  Endpoint::DatagramInspector inspector_;
};

// ---------------------------------------------------------------- connection core

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class Phase { Handshaking, Open, Closing, Draining, Ended };

  ConnCore(std::shared_ptr<EndpointCore> ep, bool server, TransportConfig transport,
           const udp::endpoint& remote)
      : ep_(std::move(ep)), server_(server), transport_(transport), clock_(ep_->clock()),
        ex_(ep_->executor()), remote_(remote), state_signal_(ex_), room_signal_(ex_),
        rearm_(ex_) {
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<ConnCore*>(ref->user_data)->conn_;
    };
    conn_ref_.user_data = this;
    std::memcpy(&local_sa_, ep_->local().data(), ep_->local().size());
    local_len_ = static_cast<socklen_t>(ep_->local().size());
    std::memcpy(&remote_sa_, remote_.data(), remote_.size());
    remote_len_ = static_cast<socklen_t>(remote_.size());
  }

  ~ConnCore() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
  }

  // --- set-up
  Result<void> init_client(const ClientConfig& config);
  // `odcid`: the client's first destination id when it comes back after a
  // Retry (then `hd.dcid` is the id the Retry gave it); else null.
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, EndpointCore::Server& server);
  void start() {
    ep_->conn_started(this);
    if (server_) {
      half_open_ = true;
      ep_->half_open_started();
    }
    asio::co_spawn(ex_, timer_loop(shared_from_this()), asio::detached);
  }

  // --- events from the endpoint
  void on_packet(const udp::endpoint& from, std::span<const std::uint8_t> data);

  // --- what handles ask
  Phase phase() const { return phase_; }
  bool ended() const { return close_reason_.has_value(); }
  const std::optional<RelayClose>& close_reason() const { return close_reason_; }
  RelayClose close_or_default() const {
    return close_reason_ ? *close_reason_ : RelayClose{std::nullopt, "connection closed"};
  }
  std::string lost_text() const { return close_or_default().text(); }
  asio::awaitable<Result<void>> wait_handshake();
  asio::awaitable<void> wait_state() { co_await state_signal_.wait(); }
  asio::awaitable<void> wait_room() { co_await room_signal_.wait(); }
  void close_app(std::uint64_t code, std::string_view reason);

  StreamState* stream(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  Result<std::int64_t> open_stream(bool bidi, bool& blocked);
  std::optional<std::int64_t> take_accepted(bool bidi) {
    auto& q = bidi ? accept_bidi_ : accept_uni_;
    if (q.empty()) return std::nullopt;
    auto id = q.front();
    q.pop_front();
    if (auto* s = stream(id)) {
      s->queued = false;
      s->recv_handle = true;
      if (bidi) s->send_handle = true;
    }
    return id;
  }
  void release_send(std::int64_t id);
  void release_recv(std::int64_t id);

  std::expected<void, StreamWriteError> write_precheck(StreamState& s) const {
    if (s.stop_code) return std::unexpected(StreamWriteError::stopped(clamp_code(*s.stop_code)));
    if (s.fin || s.reset || s.closed) return std::unexpected(StreamWriteError::closed_stream());
    if (ended()) return std::unexpected(StreamWriteError::connection_lost(lost_text()));
    return {};
  }
  // A write waits while the connection's send window is full, or while its
  // own stream holds its share of it: one stream whose peer stopped reading
  // can't take the whole window from the others (the control stream, other
  // lanes), which would then wait behind it for ever.
  //
  // Nor does a stream queue bytes beyond what the peer's window for it lets
  // out (one write may go past it): a stream whose reader stopped would
  // otherwise fill its share here, and a few such streams the whole window.
  // Its writer waits instead, for the peer's credit, so the stall shows on
  // that stream's own writes.
  bool send_window_full(const StreamState& s) const {
    return unacked_ >= transport_.send_window || s.end - s.acked() >= transport_.send_window / kStreamSendShare ||
           s.end - s.sent >= stream_credit_left(s);
  }
  // Bytes the peer's window lets this stream still hand to ngtcp2.
  std::uint64_t stream_credit_left(const StreamState& s) const {
    return conn_ ? ngtcp2_conn_get_max_stream_data_left(conn_, s.id) : 0;
  }
  void append(StreamState& s, Bytes bytes) {
    s.end += bytes.size();
    unacked_ += bytes.size();
    s.chunks.push_back(std::move(bytes));
    mark_sendable(s);
  }
  std::expected<void, StreamWriteError> finish(StreamState& s);
  std::expected<void, StreamWriteError> reset(StreamState& s, std::uint64_t code);
  void stop(StreamState& s, std::uint64_t code);
  std::size_t take(StreamState& s, std::span<std::uint8_t> out);
  // At most `max` buffered bytes (some must be buffered): the front block
  // itself when it is whole and no longer being filled, else a copy.
  Bytes take_chunk(StreamState& s, std::size_t max);
  void set_priority(StreamState& s, std::int32_t p) {
    s.priority = p;
    if (s.in_send_list && s.send_group != p) {
      unlink_sendable(s);
      mark_sendable(s);
    }
  }

  std::size_t max_datagram_size() const;
  std::optional<DatagramSendError> datagram_precheck(std::size_t size) const;
  bool datagram_fits(std::size_t size) const {
    return dgram_out_bytes_ + size <= transport_.datagram_send_buffer;
  }
  // A full send buffer is first written out to the socket (as far as the
  // congestion window lets it) before a sender waits for the posted write.
  bool make_datagram_room(std::size_t size) {
    if (datagram_fits(size)) return true;
    write();
    return datagram_fits(size);
  }
  void queue_datagram(std::span<const std::uint8_t> bytes) {
    dgram_out_.emplace_back(bytes.begin(), bytes.end());
    dgram_out_bytes_ += bytes.size();
    schedule_write();
  }
  std::size_t datagram_room() const {
    const std::size_t used = dgram_out_bytes_ + kDatagramRoomReserve;
    return used >= transport_.datagram_send_buffer ? 0 : transport_.datagram_send_buffer - used;
  }
  // Counted at send_datagram's drop.
  void datagram_unsent() { dgram_unsent_.fetch_add(1, std::memory_order_relaxed); }
  DatagramCounts datagram_counts() const {
    return {dgram_received_.load(std::memory_order_relaxed), dgram_unread_.load(std::memory_order_relaxed),
            dgram_unsent_.load(std::memory_order_relaxed)};
  }
  std::optional<Bytes> take_datagram() {
    if (dgram_in_.empty()) return std::nullopt;
    Bytes b = std::move(dgram_in_.front());
    dgram_in_.pop_front();
    dgram_in_bytes_ -= b.size();
    return b;
  }

  std::uint64_t unread_bytes() const { return unread_; }
  std::uint64_t unacked_bytes() const { return unacked_; }

  const udp::endpoint& remote() const { return remote_; }
  Clock::duration age() const { return clock_.now() - started_at_; }
  const asio::any_io_executor& executor() const { return ex_; }
  std::optional<Fingerprint> fingerprint() const { return fingerprint_; }
  std::string alpn() const {
    gnutls_datum_t d{};
    if (!tls_ || gnutls_alpn_get_selected_protocol(tls_, &d) != 0) return {};
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
  }
  std::size_t path_mtu() const {
    return conn_ ? ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_) : 0;
  }
  bool cert_mismatch() const { return mismatch_; }

  void schedule_write() {
    if (write_posted_ || phase_ >= Phase::Closing) return;
    write_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
      self->write_posted_ = false;
      self->write();
    });
  }

 private:
  friend struct Callbacks;

  void set_callbacks(ngtcp2_callbacks& cb);
  void fill_params(ngtcp2_transport_params& params);
  void fill_settings(ngtcp2_settings& settings);
  Result<void> init_tls_client(const ClientConfig& config);
  // The GnuTLS session of either role with our priorities, set up for QUIC.
  Result<void> init_tls_session(bool server);

  void write();
  // Sends packets of `segment` bytes laid end to end, or keeps what the
  // socket refused until it drains. False once the socket is full.
  bool send_packets(std::span<const std::uint8_t> bytes, std::size_t segment);
  asio::awaitable<void> send_blocked(std::shared_ptr<ConnCore> self);
  StreamState* pick_stream(const std::vector<std::int64_t>& skip);
  void mark_sendable(StreamState& s) {
    if (!s.in_send_list && s.send_pending()) {
      s.in_send_list = true;
      s.send_group = s.priority;
      auto& list = send_lists_[s.priority];
      s.send_pos = list.insert(list.end(), s.id);
      s.turn_sent = 0;
    }
    schedule_write();
  }
  void unlink_sendable(StreamState& s) {
    if (!s.in_send_list) return;
    s.in_send_list = false;
    auto group = send_lists_.find(s.send_group);
    group->second.erase(s.send_pos);
    if (group->second.empty()) send_lists_.erase(group);
  }
  void update_timer();
  void leave_half_open() {
    if (!half_open_) return;
    half_open_ = false;
    ep_->half_open_ended();
  }
  // Holds `self` so the connection lives until it has ended.
  asio::awaitable<void> timer_loop(std::shared_ptr<ConnCore> self);
  void on_expiry();
  void handle_error(int liberr);
  // Keeps the CONNECTION_CLOSE packet carrying `ccerr`, resent while closing.
  void write_close_packet(const ngtcp2_connection_close_error& ccerr);
  void enter_closing(RelayClose why);
  void enter_draining();
  void record_close(RelayClose why);
  void end();
  void maybe_erase(StreamState& s);
  void release_stream_memory(StreamState& s) {
    unacked_ -= s.end - s.acked();
    s.chunks.clear();
    s.chunks_offset = s.end;
    s.front_acked = 0;
    room_signal_.notify();
  }
  // `n` bytes of `s` were read: the peer gets them back as credit, and a
  // forwarder's stream may grow its window by as much again.
  void consumed(StreamState& s, std::uint64_t n);
  // The credit the peer still holds on `s`: every byte it may have sent
  // that we have not read. Once nothing more can arrive, the unread bytes.
  static std::uint64_t recv_liability(const StreamState& s) {
    if (!s.can_recv || s.stopped) return 0;
    if (s.fin_received || s.reset_code || s.closed) return s.buffered;
    return s.recv_window;
  }
  // Brings recv_credit_ up to date after `s` changed.
  void note_recv(StreamState& s) {
    const std::uint64_t now = recv_liability(s);
    recv_credit_ = recv_credit_ - s.recv_counted + now;
    s.recv_counted = now;
  }
  // The window a new stream gives the peer (ngtcp2's initial one).
  std::uint64_t initial_stream_window() const {
    return transport_.forwarder ? std::min(transport_.forwarder_stream_start, transport_.stream_receive_window)
                                : transport_.stream_receive_window;
  }

  // --- ngtcp2 callbacks
  int on_handshake_completed();
  int on_stream_open(std::int64_t id);
  int on_stream_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data,
                     std::size_t len);
  int on_acked(std::int64_t id, std::uint64_t len);
  int on_stream_close(std::int64_t id, std::optional<std::uint64_t> app_code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_datagram(const std::uint8_t* data, std::size_t len);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int verify_certificate();

  std::shared_ptr<EndpointCore> ep_;
  bool server_;
  TransportConfig transport_;
  Clock& clock_;
  asio::any_io_executor ex_;
  udp::endpoint remote_;
  Clock::time_point started_at_ = clock_.now();
  sockaddr_storage local_sa_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_sa_{};
  socklen_t remote_len_ = 0;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::shared_ptr<GnutlsCred> client_cred_;
  ngtcp2_crypto_conn_ref conn_ref_{};

  Phase phase_ = Phase::Handshaking;
  bool half_open_ = false;  // a server connection counted as half open
  std::optional<RelayClose> close_reason_;
  std::optional<Error> failure_;  // why the connection failed, for connect
  Bytes close_packet_;
  // Packets received while closing, and the count at which the next one is
  // answered.
  std::uint64_t closing_received_ = 0;
  std::uint64_t closing_answer_at_ = 1;
  Clock::time_point close_deadline_{};

  std::vector<std::string> cids_;
  std::map<std::int64_t, std::unique_ptr<StreamState>> streams_;
  // Streams with bytes to send, one list per priority, highest first; a
  // stream's place is kept in its state, so queueing, turns and removal
  // cost the same however many streams are open.
  std::map<std::int32_t, std::list<std::int64_t>, std::greater<>> send_lists_;
  std::deque<std::int64_t> accept_uni_;
  std::deque<std::int64_t> accept_bidi_;
  std::uint64_t unacked_ = 0;
  // Over every stream: the credit the peer holds (recv_liability), and the
  // bytes received and not read.
  std::uint64_t recv_credit_ = 0;
  std::uint64_t unread_ = 0;

  std::deque<Bytes> dgram_out_;
  std::size_t dgram_out_bytes_ = 0;
  std::deque<Bytes> dgram_in_;
  std::size_t dgram_in_bytes_ = 0;
  // Written here, read from any thread (datagram_counts).
  std::atomic<std::uint64_t> dgram_received_{0};
  std::atomic<std::uint64_t> dgram_unread_{0};
  std::atomic<std::uint64_t> dgram_unsent_{0};

  std::optional<RelayCertVerifier> verifier_;
  std::function<Result<void>(std::span<const std::uint8_t>)> peer_check_;
  std::string server_name_;
  std::string wanted_alpn_;
  std::optional<Fingerprint> fingerprint_;
  bool mismatch_ = false;
  std::string verify_error_;

  Signal state_signal_;
  Signal room_signal_;
  // Wakes the timer loop when ngtcp2's next expiry comes earlier.
  PermitSignal rearm_;
  Clock::time_point armed_ = Clock::time_point::max();
  bool write_posted_ = false;
  bool socket_blocked_ = false;
  // Packets the full socket refused, each batch with its segment size.
  std::deque<std::pair<Bytes, std::size_t>> blocked_;
  // Where write() lays out the packets of one send.
  Bytes tx_ = Bytes(kPacketBuffer * kSegmentsPerSend);
};

// Holds a connection open for its QuicConn copies and stream halves.
class ConnUser {
 public:
  explicit ConnUser(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnUser() { core->close_app(0, ""); }
  std::shared_ptr<ConnCore> core;
};

// ngtcp2's and GnuTLS's C callbacks: trampolines to the connection core
// (callbacks.cpp).
struct Callbacks {
  static ConnCore* self(void* ud) { return static_cast<ConnCore*>(ud); }

  static int handshake_completed(ngtcp2_conn*, void* ud);
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud);
  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* ud, void*);
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                      std::uint64_t len, void* ud, void*);
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                          void* ud, void*);
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                          void* ud, void*);
  static int extend_max_streams(ngtcp2_conn*, std::uint64_t, void* ud);
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void*);
  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                           void* ud);
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t len, void* ud);
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int verify(gnutls_session_t session);
};

}  // namespace corvane::link::quic
