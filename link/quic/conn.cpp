#include "link/quic/conn.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "base/log.h"
#include "base/notifier.h"
#include "link/quic/udp.h"

namespace corvane::link::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kScidLen = 18;
constexpr std::size_t kPacketBuffer = 1500;
// Packets of one size handed to the kernel in one send (UDP segmentation
// offload); the kernel takes at most 64 and 64 KiB.
constexpr std::size_t kSegmentsPerSend = 32;
// Received stream data is kept in blocks of this size.
constexpr std::size_t kReceiveBlock = 16384;
// The most one stream sends before the next of its priority takes a turn.
constexpr std::uint64_t kSendTurn = 256 * 1024;
// Packets written in one go before the loop yields to reads.
constexpr int kPacketsPerPass = 64;
// Short header, longest connection id, packet number, AEAD tag, DATAGRAM
// frame type and length.
constexpr std::size_t kDatagramOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 1 + 2;
constexpr std::size_t kDatagramRoomReserve = 32;
// How long the token of a Retry is good for.
constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);
// TLS 1.3 only; suites and groups in the order we prefer them.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:"
    "+AES-128-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1";

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("corvane_link::net");
  return l;
}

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

ngtcp2_tstamp to_ts(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
Clock::time_point from_ts(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}
ngtcp2_duration to_duration(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    // The system's random source failing is a broken invariant.
    std::abort();
  }
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string endpoint_text(const udp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), e.port());
  return fmt::format("{}:{}", a.to_string(), e.port());
}

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(const std::uint8_t* p, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xc0) == 0x80;
    if (ok) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::string transport_error_text(std::uint64_t code) {
  switch (code) {
    case 0x0: return "no error";
    case 0x1: return "internal error";
    case 0x2: return "connection refused";
    case 0x3: return "flow control error";
    case 0x4: return "stream limit error";
    case 0x5: return "stream state error";
    case 0x6: return "final size error";
    case 0x7: return "frame encoding error";
    case 0x8: return "transport parameter error";
    case 0x9: return "connection id limit error";
    case 0xa: return "protocol violation";
    case 0xb: return "invalid token";
    case 0xc: return "application error";
    case 0xd: return "crypto buffer exceeded";
    case 0xe: return "key update error";
    case 0xf: return "aead limit reached";
    case 0x10: return "no viable path";
  }
  if (code >= 0x100 && code <= 0x1ff) {
    return fmt::format("the cryptographic handshake failed: error {}", code & 0xff);
  }
  return fmt::format("transport error {}", code);
}

void ngtcp2_log_line(void*, const char* format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  log::get("ngtcp2")->trace("{}", line);
}

struct GnutlsCred {
  gnutls_certificate_credentials_t cred = nullptr;
  GnutlsCred() = default;
  GnutlsCred(const GnutlsCred&) = delete;
  GnutlsCred& operator=(const GnutlsCred&) = delete;
  ~GnutlsCred() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

Result<void> load_certificate(gnutls_certificate_credentials_t cred, const CertificateKey& ck) {
  gnutls_datum_t cert{const_cast<unsigned char*>(ck.cert_der.data()),
                      static_cast<unsigned>(ck.cert_der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(ck.key_der.data()),
                     static_cast<unsigned>(ck.key_der.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, 0);
      rv < 0) {
    return fail("{}", gnutls_strerror(rv));
  }
  return {};
}

}  // namespace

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
  bool send_window_full() const { return unacked_ >= transport_.send_window; }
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
  std::optional<Bytes> take_datagram() {
    if (dgram_in_.empty()) return std::nullopt;
    Bytes b = std::move(dgram_in_.front());
    dgram_in_.pop_front();
    dgram_in_bytes_ -= b.size();
    return b;
  }

  const udp::endpoint& remote() const { return remote_; }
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
  void consumed(StreamState& s, std::uint64_t n) {
    if (!conn_ || phase_ >= Phase::Closing || n == 0) return;
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    schedule_write();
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

  std::deque<Bytes> dgram_out_;
  std::size_t dgram_out_bytes_ = 0;
  std::deque<Bytes> dgram_in_;
  std::size_t dgram_in_bytes_ = 0;

  std::optional<RelayCertVerifier> verifier_;
  std::function<Result<void>(std::span<const std::uint8_t>)> peer_check_;
  std::string server_name_;
  std::string wanted_alpn_;
  std::optional<Fingerprint> fingerprint_;
  bool mismatch_ = false;
  std::string verify_error_;

  Signal state_signal_;
  Signal room_signal_;
  Notifier rearm_;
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

// ---------------------------------------------------------------- callbacks

struct Callbacks {
  static ConnCore* self(void* ud) { return static_cast<ConnCore*>(ud); }

  static int handshake_completed(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); }
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self(ud)->on_stream_open(id); }
  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* ud, void*) {
    return self(ud)->on_stream_data(id, flags, data, len);
  }
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                      std::uint64_t len, void* ud, void*) {
    return self(ud)->on_acked(id, len);
  }
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                          void* ud, void*) {
    std::optional<std::uint64_t> app_code;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) app_code = code;
    return self(ud)->on_stream_close(id, app_code);
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                          void* ud, void*) {
    return self(ud)->on_stream_reset(id, code);
  }
  static int extend_max_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    self(ud)->state_signal_.notify();
    return 0;
  }
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void*) {
    self(ud)->schedule_write();
    return 0;
  }
  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                           void* ud) {
    return self(ud)->on_datagram(data, len);
  }
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
  }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t len, void* ud) {
    return self(ud)->on_new_cid(cid, token, len);
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return self(ud)->on_remove_cid(cid);
  }
  static int verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return self(ref->user_data)->verify_certificate();
  }
};

void ConnCore::set_callbacks(ngtcp2_callbacks& cb) {
  std::memset(&cb, 0, sizeof cb);
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = Callbacks::handshake_completed;
  cb.stream_open = Callbacks::stream_open;
  cb.recv_stream_data = Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
  cb.stream_close = Callbacks::stream_close;
  cb.stream_reset = Callbacks::stream_reset;
  cb.extend_max_local_streams_bidi = Callbacks::extend_max_streams;
  cb.extend_max_local_streams_uni = Callbacks::extend_max_streams;
  cb.extend_max_stream_data = Callbacks::extend_max_stream_data;
  cb.recv_datagram = Callbacks::recv_datagram;
  cb.rand = Callbacks::rand;
  cb.get_new_connection_id = Callbacks::get_new_connection_id;
  cb.remove_connection_id = Callbacks::remove_connection_id;
}

void ConnCore::fill_params(ngtcp2_transport_params& params) {
  ngtcp2_transport_params_default(&params);
  const auto& t = transport_;
  params.initial_max_stream_data_bidi_local = t.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  params.initial_max_stream_data_uni = t.stream_receive_window;
  params.initial_max_data = t.receive_window;
  params.initial_max_streams_bidi = t.max_remote_bidi_streams;
  params.initial_max_streams_uni = t.max_remote_uni_streams;
  params.max_idle_timeout = to_duration(t.idle_timeout);
  params.max_datagram_frame_size = 65535;
  params.active_connection_id_limit = 7;
}

void ConnCore::fill_settings(ngtcp2_settings& settings) {
  ngtcp2_settings_default(&settings);
  const auto& t = transport_;
  settings.initial_ts = to_ts(clock_.now());
  settings.initial_rtt = to_duration(t.initial_rtt);
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  settings.max_tx_udp_payload_size = std::min(t.max_udp_payload, kPacketBuffer);
  settings.no_pmtud = t.mtu_discovery ? 0 : 1;
  // We extend the windows ourselves as the reader consumes; these only cap
  // ngtcp2's own window tuning.
  settings.max_window = t.receive_window;
  settings.max_stream_window = t.stream_receive_window;
  if (log::level_for("ngtcp2") <= log::Level::trace) {
    settings.log_printf = ngtcp2_log_line;
  }
}

// ---------------------------------------------------------------- set-up

Result<void> ConnCore::init_tls_client(const ClientConfig& config) {
  client_cred_ = std::make_shared<GnutlsCred>();
  if (int rv = gnutls_certificate_allocate_credentials(&client_cred_->cred); rv != 0) {
    return fail("can't set up TLS: {}", gnutls_strerror(rv));
  }
  if (int rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return fail("can't set up TLS: {}", gnutls_strerror(rv));
  }
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv != 0) {
    return fail("can't set up TLS: {}", gnutls_strerror(rv));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) {
    return fail("can't set up TLS for QUIC");
  }
  gnutls_session_set_ptr(tls_, &conn_ref_);
  gnutls_session_set_verify_function(tls_, Callbacks::verify);
  if (config.client_certificate) {
    if (auto r = load_certificate(client_cred_->cred, *config.client_certificate); !r) {
      return fail("can't set up TLS: {}", r.error().chain());
    }
  }
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, client_cred_->cred); rv != 0) {
    return fail("can't set up TLS: {}", gnutls_strerror(rv));
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(config.alpn.data())),
                      static_cast<unsigned>(config.alpn.size())};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  boost::system::error_code ec;
  asio::ip::make_address(config.server_name, ec);
  if (ec && !config.server_name.empty()) {
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, config.server_name.data(),
                           config.server_name.size());
  }
  verifier_ = config.verifier;
  peer_check_ = config.peer_check;
  server_name_ = config.server_name;
  wanted_alpn_ = config.alpn;
  return {};
}

Result<void> ConnCore::init_client(const ClientConfig& config) {
  if (auto r = init_tls_client(config); !r) return r;
  ngtcp2_cid dcid, scid;
  dcid.datalen = kScidLen;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kScidLen;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                   nullptr};
  ngtcp2_callbacks cb;
  set_callbacks(cb);
  ngtcp2_settings settings;
  fill_settings(settings);
  ngtcp2_transport_params params;
  fill_params(params);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    return fail("can't start a QUIC connection: {}", ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (transport_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(transport_.keep_alive));
  }
  auto key = cid_key(scid.data, scid.datalen);
  ep_->register_cid(key, this);
  cids_.push_back(key);
  return {};
}

Result<void> ConnCore::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid,
                                   EndpointCore::Server& server) {
  if (int rv = gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return fail("can't set up TLS: {}", gnutls_strerror(rv));
  }
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv != 0) {
    return fail("can't set up TLS: {}", gnutls_strerror(rv));
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) {
    return fail("can't set up TLS for QUIC");
  }
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (server.config.require_client_certificate) {
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(tls_, Callbacks::verify);
  }
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, server.cred.cred); rv != 0) {
    return fail("can't set up TLS: {}", gnutls_strerror(rv));
  }
  const auto& alpn_text = server.config.alpn;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_text.data())),
                      static_cast<unsigned>(alpn_text.size())};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  wanted_alpn_ = alpn_text;

  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                   nullptr};
  ngtcp2_callbacks cb;
  set_callbacks(cb);
  ngtcp2_settings settings;
  fill_settings(settings);
  settings.token = hd.token;
  settings.handshake_timeout = to_duration(server.config.handshake_timeout);
  ngtcp2_transport_params params;
  fill_params(params);
  params.original_dcid = odcid != nullptr ? *odcid : hd.dcid;
  if (odcid != nullptr) {
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    return fail("can't accept a QUIC connection: {}", ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (transport_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(transport_.keep_alive));
  }
  for (auto key : {cid_key(scid.data, scid.datalen), cid_key(hd.dcid.data, hd.dcid.datalen)}) {
    ep_->register_cid(key, this);
    cids_.push_back(key);
  }
  return {};
}

// ---------------------------------------------------------------- certificate check

int ConnCore::verify_certificate() {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &count);
  if (certs == nullptr || count == 0) {
    verify_error_ = fmt::format("{} didn't present a certificate", endpoint_text(remote_));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  std::vector<std::span<const std::uint8_t>> chain;
  for (unsigned i = 0; i < count; ++i) chain.emplace_back(certs[i].data, certs[i].size);
  fingerprint_ = certificate_fingerprint(chain.front());
  if (peer_check_) {
    if (auto verdict = peer_check_(chain.front()); !verdict) {
      verify_error_ = verdict.error().chain();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
  }
  if (!verifier_) return 0;
  auto verdict = verifier_->verify(chain, server_name_);
  if (!verdict) {
    mismatch_ = verifier_->slot() && verifier_->slot()->mismatch.load();
    verify_error_ = verdict.error().chain();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// ---------------------------------------------------------------- packets in

void ConnCore::on_packet(const udp::endpoint& from, std::span<const std::uint8_t> data) {
  if (phase_ == Phase::Ended || phase_ == Phase::Draining) return;
  if (phase_ == Phase::Closing) {
    // Answer what the peer still sends with our close, less and less often:
    // two sides that closed at once would otherwise answer each other's
    // close for the whole closing period.
    if (++closing_received_ >= closing_answer_at_) {
      closing_answer_at_ *= 2;
      if (!close_packet_.empty()) ep_->send(remote_, close_packet_);
    }
    return;
  }
  sockaddr_storage from_sa{};
  std::memcpy(&from_sa, from.data(), from.size());
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&from_sa), static_cast<socklen_t>(from.size())},
                   nullptr};
  ngtcp2_pkt_info pi{};
  auto self = shared_from_this();  // callbacks may end the connection
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(),
                                      to_ts(clock_.now()));
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      enter_draining();
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      record_close({std::nullopt, "connection dropped"});
      end();
    } else if (rv == NGTCP2_ERR_RETRY || rv == NGTCP2_ERR_DISCARD_PKT) {
      // Not for this connection's current state; ignored.
    } else {
      handle_error(rv);
    }
    return;
  }
  // One write after the socket's queue is drained: a single ACK covers the
  // whole burst instead of one every other packet.
  schedule_write();
}

// ---------------------------------------------------------------- packets out

StreamState* ConnCore::pick_stream(const std::vector<std::int64_t>& skip) {
  for (auto group = send_lists_.begin(); group != send_lists_.end();) {
    auto& list = group->second;
    for (auto it = list.begin(); it != list.end();) {
      StreamState* s = stream(*it);
      if (s == nullptr || !s->send_pending() || s->closed) {
        if (s) s->in_send_list = false;
        it = list.erase(it);
        continue;
      }
      if (std::find(skip.begin(), skip.end(), s->id) == skip.end()) return s;
      ++it;
    }
    group = list.empty() ? send_lists_.erase(group) : std::next(group);
  }
  return nullptr;
}

bool ConnCore::send_packets(std::span<const std::uint8_t> bytes, std::size_t segment) {
  if (bytes.empty()) return !socket_blocked_;
  if (!socket_blocked_) {
    const std::size_t sent = ep_->send_segments(remote_, bytes, segment);
    if (sent == bytes.size()) return true;
    bytes = bytes.subspan(sent);
    socket_blocked_ = true;
    asio::co_spawn(ex_, send_blocked(shared_from_this()), asio::detached);
  }
  blocked_.emplace_back(Bytes(bytes.begin(), bytes.end()), segment);
  return false;
}

asio::awaitable<void> ConnCore::send_blocked([[maybe_unused]] std::shared_ptr<ConnCore> self) {
  while (!blocked_.empty()) {
    co_await ep_->wait_writable();
    if (phase_ >= Phase::Closing) {
      blocked_.clear();
      break;
    }
    while (!blocked_.empty()) {
      auto& [bytes, segment] = blocked_.front();
      const std::size_t sent = ep_->send_segments(remote_, bytes, segment);
      if (sent < bytes.size()) {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sent));
        break;
      }
      blocked_.pop_front();
    }
  }
  socket_blocked_ = false;
  if (phase_ < Phase::Closing) write();
}

void ConnCore::write() {
  if (conn_ == nullptr || phase_ >= Phase::Closing || socket_blocked_) return;
  // Packets are laid end to end in tx_ and sent together while they have
  // the size of the first (a shorter one ends the run).
  std::size_t used = 0;
  std::size_t segment = 0;
  bool blocked = false;
  auto flush = [&] {
    const bool ok = send_packets({tx_.data(), used}, segment);
    used = 0;
    segment = 0;
    return ok;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = to_ts(clock_.now());
  std::vector<std::int64_t> skip;
  bool datagram_tried = false;
  int packets = 0;
  for (;;) {
    ngtcp2_ssize nwrite = 0;
    if (!dgram_out_.empty() && !datagram_tried) {
      Bytes& d = dgram_out_.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, tx_.data() + used, kPacketBuffer, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      const bool drop = nwrite == NGTCP2_ERR_INVALID_ARGUMENT || d.size() > max_datagram_size();
      if (accepted || drop) {
        dgram_out_bytes_ -= d.size();
        dgram_out_.pop_front();
        room_signal_.notify();
      } else {
        datagram_tried = true;  // it did not fit in this packet; next one
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) continue;
    } else {
      StreamState* s = pick_stream(skip);
      std::array<ngtcp2_vec, 16> vecs;
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      std::int64_t sid = -1;
      if (s != nullptr) {
        sid = s->id;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        std::uint64_t skip_bytes = s->sent - s->chunks_offset;
        std::uint64_t covered = s->sent;
        for (auto& c : s->chunks) {
          if (nvec == vecs.size()) break;
          if (skip_bytes >= c.size()) {
            skip_bytes -= c.size();
            continue;
          }
          vecs[nvec++] = ngtcp2_vec{c.data() + skip_bytes, c.size() - skip_bytes};
          covered += c.size() - skip_bytes;
          skip_bytes = 0;
        }
        if (s->fin && covered == s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_.data() + used, kPacketBuffer, &ndatalen,
                                         flags, sid, vecs.data(), nvec, ts);
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          skip.push_back(sid);
          continue;
        }
      }
      if (s != nullptr && ndatalen >= 0) {
        s->sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
        // Streams of one priority take turns of up to kSendTurn bytes: a
        // video frame, which has a stream of its own, usually leaves whole
        // before the next one starts (so the receiver holds one partial
        // frame rather than hundreds), while a long stream can't hold the
        // others back for more than one turn.
        s->turn_sent += static_cast<std::uint64_t>(ndatalen);
        if (!s->send_pending()) {
          unlink_sendable(*s);
        } else if (s->in_send_list && s->turn_sent >= kSendTurn) {
          s->turn_sent = 0;
          auto& list = send_lists_[s->send_group];
          list.splice(list.end(), list, s->send_pos);
        }
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    }
    if (nwrite < 0) {
      // Packets written before the error still go out (a close follows).
      if (used > 0) flush();
      handle_error(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    datagram_tried = false;
    skip.clear();
    const auto n = static_cast<std::size_t>(nwrite);
    if (used == 0) {
      segment = n;
      used = n;
    } else if (n == segment) {
      used += n;
    } else if (n < segment) {
      used += n;  // a shorter packet may only end a run
      if (!flush()) blocked = true;
    } else {
      // Longer than the run: the run goes out first, this one starts the next.
      const std::size_t earlier = used;
      used = 0;
      if (!send_packets({tx_.data(), earlier}, segment)) blocked = true;
      std::memmove(tx_.data(), tx_.data() + earlier, n);
      segment = n;
      used = n;
    }
    if (!blocked && used + kPacketBuffer > tx_.size() && !flush()) blocked = true;
    if (blocked) break;
    if (++packets >= kPacketsPerPass) {
      schedule_write();
      break;
    }
  }
  if (used > 0) flush();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  update_timer();
}

// ---------------------------------------------------------------- timer

void ConnCore::update_timer() {
  Clock::time_point next = Clock::time_point::max();
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    next = close_deadline_;
  } else if (conn_ && phase_ != Phase::Ended) {
    const ngtcp2_tstamp e = ngtcp2_conn_get_expiry(conn_);
    if (e != UINT64_MAX) next = from_ts(e);
  }
  if (next < armed_ || phase_ == Phase::Ended) rearm_.notify();
}

asio::awaitable<void> ConnCore::timer_loop([[maybe_unused]] std::shared_ptr<ConnCore> self) {
  while (phase_ != Phase::Ended) {
    Clock::time_point next = Clock::time_point::max();
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
      next = close_deadline_;
    } else if (conn_) {
      const ngtcp2_tstamp e = ngtcp2_conn_get_expiry(conn_);
      if (e != UINT64_MAX) next = from_ts(e);
    }
    // While the socket is full, write() resumes once it drains.
    if (socket_blocked_) next = Clock::time_point::max();
    armed_ = next;
    try {
      if (next == Clock::time_point::max()) {
        co_await rearm_.wait();
        continue;
      }
      if (next > clock_.now()) {
        auto r = co_await (clock_.sleep_until(next) || rearm_.wait());
        if (r.index() == 1) continue;
      }
    } catch (const boost::system::system_error&) {
      // The context is going away.
      co_return;
    }
    armed_ = Clock::time_point::max();
    on_expiry();
  }
}

void ConnCore::on_expiry() {
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (clock_.now() >= close_deadline_) end();
    return;
  }
  if (conn_ == nullptr || phase_ == Phase::Ended) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, to_ts(clock_.now()));
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    if (!failure_) failure_ = Error("timed out");
    record_close({std::nullopt, "timed out"});
    end();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT && server_) {
    // A client that started a handshake and went silent: forgotten without
    // a closing period, so that its memory goes now.
    record_close({std::nullopt, "handshake timed out"});
    end();
    return;
  }
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  write();
}

// ---------------------------------------------------------------- closing

void ConnCore::record_close(RelayClose why) {
  if (close_reason_) return;
  if (!failure_) failure_ = Error(why.text());
  close_reason_ = std::move(why);
  for (auto& [id, s] : streams_) {
    s->send_signal.notify();
    s->recv_signal.notify();
  }
  state_signal_.notify();
  room_signal_.notify();
}

void ConnCore::handle_error(int liberr) {
  if (phase_ >= Phase::Closing) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    text = !verify_error_.empty()
               ? verify_error_
               : fmt::format("the TLS handshake failed: {}",
                             gnutls_alert_get_name(
                                 static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_))));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    text = ngtcp2_strerror(liberr);
  }
  logger()->debug("QUIC connection failed remote={} error={}", endpoint_text(remote_), text);
  failure_ = Error(text);
  if (!close_packet_.empty() || conn_ == nullptr) {
    record_close({std::nullopt, text});
    end();
    return;
  }
  std::array<std::uint8_t, kPacketBuffer> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(),
                                                    &ccerr, to_ts(clock_.now()));
  if (n > 0) close_packet_.assign(buf.begin(), buf.begin() + n);
  enter_closing({std::nullopt, text});
}

void ConnCore::close_app(std::uint64_t code, std::string_view reason) {
  if (phase_ >= Phase::Closing) return;
  RelayClose why{code <= 0xffffffffu ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(code))
                                      : std::nullopt,
                 std::string(reason)};
  if (conn_ == nullptr) {
    record_close(std::move(why));
    end();
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (phase_ == Phase::Open) {
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  } else {
    // Before the handshake an application close may not be sent in the
    // clear; a plain transport close tells the peer.
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_APPLICATION_ERROR, nullptr, 0);
  }
  std::array<std::uint8_t, kPacketBuffer> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(),
                                                    &ccerr, to_ts(clock_.now()));
  if (n > 0) close_packet_.assign(buf.begin(), buf.begin() + n);
  enter_closing(std::move(why));
}

void ConnCore::enter_closing(RelayClose why) {
  record_close(std::move(why));
  phase_ = Phase::Closing;
  if (!close_packet_.empty()) ep_->send(remote_, close_packet_);
  close_deadline_ = clock_.now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  rearm_.notify();
}

void ConnCore::enter_draining() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  RelayClose why;
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    if (ccerr.error_code <= 0xffffffffu) why.code = static_cast<std::uint32_t>(ccerr.error_code);
    why.reason = lossy_utf8(ccerr.reason, ccerr.reasonlen);
  } else {
    why.reason = fmt::format("closed by peer: {}", transport_error_text(ccerr.error_code));
    if (ccerr.reasonlen > 0) why.reason += ": " + lossy_utf8(ccerr.reason, ccerr.reasonlen);
  }
  record_close(std::move(why));
  phase_ = Phase::Draining;
  close_deadline_ = clock_.now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  rearm_.notify();
}

void ConnCore::end() {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  leave_half_open();
  logger()->debug("QUIC connection ended remote={} reason={}", endpoint_text(remote_),
                  close_or_default().text());
  for (auto& key : cids_) ep_->unregister_cid(key);
  cids_.clear();
  rearm_.notify();
  ep_->conn_ended(this);
}

// ---------------------------------------------------------------- callbacks' work

int ConnCore::on_handshake_completed() {
  if (!server_) {
    const std::string got = alpn();
    if (got != wanted_alpn_) {
      verify_error_ = "the server chose no common protocol";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  phase_ = Phase::Open;
  leave_half_open();
  state_signal_.notify();
  if (server_) ep_->server_ready(shared_from_this());
  return 0;
}

int ConnCore::on_stream_open(std::int64_t id) {
  auto s = std::make_unique<StreamState>(ex_);
  s->id = id;
  s->remote = true;
  s->can_recv = true;
  s->can_send = ngtcp2_is_bidi_stream(id) != 0;
  s->queued = true;
  (s->can_send ? accept_bidi_ : accept_uni_).push_back(id);
  streams_[id] = std::move(s);
  state_signal_.notify();
  return 0;
}

int ConnCore::on_stream_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data,
                             std::size_t len) {
  StreamState* s = stream(id);
  if (s == nullptr || s->stopped) {
    // Nobody will read it: give the credit back at once.
    if (len > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
      ngtcp2_conn_extend_max_offset(conn_, len);
    }
    return 0;
  }
  if (len > 0) {
    // Packets' data is gathered in blocks rather than one buffer each.
    if (s->incoming.empty() || s->incoming.back().capacity() - s->incoming.back().size() < len) {
      s->incoming.emplace_back().reserve(std::max(len, kReceiveBlock));
    }
    s->incoming.back().insert(s->incoming.back().end(), data, data + len);
    s->buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->recv_signal.notify();
  return 0;
}

int ConnCore::on_acked(std::int64_t id, std::uint64_t len) {
  StreamState* s = stream(id);
  if (s == nullptr) return 0;
  std::uint64_t n = std::min<std::uint64_t>(len, s->end - s->acked());
  unacked_ -= n;
  while (n > 0 && !s->chunks.empty()) {
    auto& f = s->chunks.front();
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, f.size() - s->front_acked));
    s->front_acked += take;
    n -= take;
    if (s->front_acked == f.size()) {
      s->chunks_offset += f.size();
      s->front_acked = 0;
      s->chunks.pop_front();
    }
  }
  room_signal_.notify();
  return 0;
}

int ConnCore::on_stream_close(std::int64_t id, std::optional<std::uint64_t> app_code) {
  StreamState* s = stream(id);
  logger()->trace("QUIC stream closed id={} code={}", id, app_code ? static_cast<std::int64_t>(*app_code) : -1);
  if (s == nullptr) return 0;
  // ngtcp2 0.12 has no callback for the peer's STOP_SENDING: it answers
  // with RESET_STREAM itself and closes the stream with the peer's code.
  // A code on a stream we never reset, whose receiving side saw no reset
  // with that code, is the peer's stop.
  if (app_code && s->can_send && !s->reset && !s->stop_code &&
      !(s->reset_code && *s->reset_code == *app_code)) {
    s->stop_code = *app_code;
  }
  s->closed = true;
  release_stream_memory(*s);
  s->send_signal.notify();
  s->recv_signal.notify();
  maybe_erase(*s);
  return 0;
}

int ConnCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState* s = stream(id);
  if (s == nullptr) return 0;
  s->reset_code = code;
  s->recv_signal.notify();
  return 0;
}

int ConnCore::on_datagram(const std::uint8_t* data, std::size_t len) {
  dgram_in_.emplace_back(data, data + len);
  dgram_in_bytes_ += len;
  while (dgram_in_bytes_ > transport_.datagram_receive_buffer && dgram_in_.size() > 1) {
    dgram_in_bytes_ -= dgram_in_.front().size();
    dgram_in_.pop_front();
  }
  state_signal_.notify();
  return 0;
}

int ConnCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  cid->datalen = len;
  random_bytes(cid->data, len);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = cid_key(cid->data, cid->datalen);
  ep_->register_cid(key, this);
  cids_.push_back(key);
  return 0;
}

int ConnCore::on_remove_cid(const ngtcp2_cid* cid) {
  auto key = cid_key(cid->data, cid->datalen);
  ep_->unregister_cid(key);
  std::erase(cids_, key);
  return 0;
}

void ConnCore::maybe_erase(StreamState& s) {
  if (s.send_handle || s.recv_handle || s.queued) return;
  // ngtcp2 0.12 does not close a peer's unidirectional stream once its end
  // has been read, so such a stream counts as done when we are.
  const bool done_reading = s.remote && !s.can_send && (s.reached_end || s.stopped || s.reset_code);
  if (!s.closed && !done_reading) return;
  const bool remote = s.remote;
  const bool bidi = ngtcp2_is_bidi_stream(s.id) != 0;
  unlink_sendable(s);
  streams_.erase(s.id);
  // The peer may open another stream once this one is fully done with.
  if (remote && conn_ && phase_ < Phase::Closing) {
    if (bidi) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
    schedule_write();
  }
}

// ---------------------------------------------------------------- stream operations

Result<std::int64_t> ConnCore::open_stream(bool bidi, bool& blocked) {
  blocked = false;
  if (ended()) return fail(close_or_default().to_error());
  std::int64_t id = -1;
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    blocked = true;
    return -1;
  }
  if (rv != 0) return fail("can't open a stream: {}", ngtcp2_strerror(rv));
  auto s = std::make_unique<StreamState>(ex_);
  s->id = id;
  s->can_send = true;
  s->can_recv = bidi;
  s->send_handle = true;
  s->recv_handle = bidi;
  streams_[id] = std::move(s);
  return id;
}

void ConnCore::release_send(std::int64_t id) {
  StreamState* s = stream(id);
  if (s == nullptr) return;
  if (!s->fin && !s->reset && !s->stop_code && !s->closed && !ended()) {
    s->fin = true;
    mark_sendable(*s);
  }
  s->send_handle = false;
  maybe_erase(*s);
}

void ConnCore::release_recv(std::int64_t id) {
  StreamState* s = stream(id);
  if (s == nullptr) return;
  if (!s->reached_end && !s->stopped) stop(*s, 0);
  s->recv_handle = false;
  maybe_erase(*s);
}

std::expected<void, StreamWriteError> ConnCore::finish(StreamState& s) {
  if (s.fin || s.reset || s.closed) return std::unexpected(StreamWriteError::closed_stream());
  if (ended()) return std::unexpected(StreamWriteError::connection_lost(lost_text()));
  s.fin = true;
  mark_sendable(s);
  return {};
}

std::expected<void, StreamWriteError> ConnCore::reset(StreamState& s, std::uint64_t code) {
  if (s.reset || s.closed || (s.fin && s.fin_sent && s.acked() == s.end)) {
    return std::unexpected(StreamWriteError::closed_stream());
  }
  s.reset = true;
  if (conn_ && phase_ < Phase::Closing) {
    ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
    schedule_write();
  }
  // The buffered bytes stay until ngtcp2 closes the stream: packets in
  // flight still point into them.
  s.send_signal.notify();
  return {};
}

void ConnCore::stop(StreamState& s, std::uint64_t code) {
  if (s.stopped) return;
  s.stopped = true;
  const std::uint64_t dropped = s.buffered;
  s.incoming.clear();
  s.front_pos = 0;
  s.buffered = 0;
  if (conn_ && phase_ < Phase::Closing) {
    if (!s.closed && !s.fin_received && !s.reset_code) {
      ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
    }
    if (dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
    schedule_write();
  }
  s.recv_signal.notify();
}

std::size_t ConnCore::take(StreamState& s, std::span<std::uint8_t> out) {
  std::size_t n = 0;
  while (n < out.size() && !s.incoming.empty()) {
    auto& f = s.incoming.front();
    const std::size_t k = std::min(out.size() - n, f.size() - s.front_pos);
    std::memcpy(out.data() + n, f.data() + s.front_pos, k);
    n += k;
    s.front_pos += k;
    if (s.front_pos == f.size()) {
      s.incoming.pop_front();
      s.front_pos = 0;
    }
  }
  s.buffered -= n;
  consumed(s, n);
  return n;
}

// ---------------------------------------------------------------- datagrams

std::size_t ConnCore::max_datagram_size() const {
  if (conn_ == nullptr || phase_ == Phase::Handshaking) return 0;
  const auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (params == nullptr || params->max_datagram_frame_size == 0) return 0;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t by_path = path > kDatagramOverhead ? path - kDatagramOverhead : 0;
  const std::size_t by_peer =
      params->max_datagram_frame_size > 3 ? static_cast<std::size_t>(params->max_datagram_frame_size - 3) : 0;
  return std::min(by_path, by_peer);
}

std::optional<DatagramSendError> ConnCore::datagram_precheck(std::size_t size) const {
  if (ended()) return DatagramSendError::connection_lost(lost_text());
  const auto* params = conn_ ? ngtcp2_conn_get_remote_transport_params(conn_) : nullptr;
  if (params == nullptr || params->max_datagram_frame_size == 0) return DatagramSendError::disabled();
  if (size > max_datagram_size() || size > transport_.datagram_send_buffer) {
    return DatagramSendError::too_large();
  }
  return std::nullopt;
}

asio::awaitable<Result<void>> ConnCore::wait_handshake() {
  while (phase_ == Phase::Handshaking && !ended()) co_await state_signal_.wait();
  if (phase_ == Phase::Open) co_return Result<void>{};
  co_return fail(failure_ ? *failure_ : close_or_default().to_error());
}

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
  if (hd.type == NGTCP2_PKT_INITIAL && server_->config.admit && !server_->config.admit()) {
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

// ---------------------------------------------------------------- QuicSendStream

QuicSendStream::QuicSendStream(std::shared_ptr<ConnUser> user, std::int64_t id)
    : user_(std::move(user)), id_(id) {}
QuicSendStream::QuicSendStream(QuicSendStream&& o) noexcept
    : user_(std::move(o.user_)), id_(std::exchange(o.id_, -1)) {}
QuicSendStream& QuicSendStream::operator=(QuicSendStream&& o) noexcept {
  if (this != &o) {
    release();
    user_ = std::move(o.user_);
    id_ = std::exchange(o.id_, -1);
  }
  return *this;
}
QuicSendStream::~QuicSendStream() { release(); }
void QuicSendStream::release() {
  if (user_) user_->core->release_send(id_);
  user_.reset();
}

std::expected<void, StreamWriteError> QuicSendStream::set_priority(std::int32_t priority) {
  StreamState* s = user_ ? user_->core->stream(id_) : nullptr;
  if (s == nullptr || s->closed) return std::unexpected(StreamWriteError::closed_stream());
  user_->core->set_priority(*s, priority);
  return {};
}

asio::awaitable<std::expected<void, StreamWriteError>> QuicSendStream::write_chunk(Bytes bytes) {
  if (!user_) co_return std::unexpected(StreamWriteError::closed_stream());
  auto core = user_->core;
  for (;;) {
    StreamState* s = core->stream(id_);
    if (s == nullptr) co_return std::unexpected(StreamWriteError::closed_stream());
    if (auto r = core->write_precheck(*s); !r) co_return r;
    if (bytes.empty()) co_return std::expected<void, StreamWriteError>{};
    if (!core->send_window_full()) {
      core->append(*s, std::move(bytes));
      co_return std::expected<void, StreamWriteError>{};
    }
    co_await (s->send_signal.wait() || core->wait_room());
  }
}

asio::awaitable<std::expected<void, StreamWriteError>> QuicSendStream::write_all(
    std::span<const std::uint8_t> bytes) {
  co_return co_await write_chunk(Bytes(bytes.begin(), bytes.end()));
}

std::expected<void, StreamWriteError> QuicSendStream::finish() {
  StreamState* s = user_ ? user_->core->stream(id_) : nullptr;
  if (s == nullptr) return std::unexpected(StreamWriteError::closed_stream());
  return user_->core->finish(*s);
}

std::expected<void, StreamWriteError> QuicSendStream::reset(std::uint64_t code) {
  StreamState* s = user_ ? user_->core->stream(id_) : nullptr;
  if (s == nullptr) return std::unexpected(StreamWriteError::closed_stream());
  return user_->core->reset(*s, code);
}

asio::awaitable<std::optional<std::uint64_t>> QuicSendStream::stopped() {
  if (!user_) co_return std::nullopt;
  auto core = user_->core;
  for (;;) {
    StreamState* s = core->stream(id_);
    if (s == nullptr) co_return std::nullopt;
    if (s->stop_code) co_return s->stop_code;
    if (s->closed || s->reset || core->ended()) co_return std::nullopt;
    co_await s->send_signal.wait();
  }
}

// ---------------------------------------------------------------- QuicRecvStream

QuicRecvStream::QuicRecvStream(std::shared_ptr<ConnUser> user, std::int64_t id)
    : user_(std::move(user)), id_(id) {}
QuicRecvStream::QuicRecvStream(QuicRecvStream&& o) noexcept
    : user_(std::move(o.user_)), id_(std::exchange(o.id_, -1)) {}
QuicRecvStream& QuicRecvStream::operator=(QuicRecvStream&& o) noexcept {
  if (this != &o) {
    release();
    user_ = std::move(o.user_);
    id_ = std::exchange(o.id_, -1);
  }
  return *this;
}
QuicRecvStream::~QuicRecvStream() { release(); }
void QuicRecvStream::release() {
  if (user_) user_->core->release_recv(id_);
  user_.reset();
}

asio::awaitable<std::expected<std::size_t, StreamError>> QuicRecvStream::read_some(
    std::span<std::uint8_t> buffer) {
  if (!user_) co_return std::unexpected(StreamError::closed_stream());
  auto core = user_->core;
  for (;;) {
    StreamState* s = core->stream(id_);
    if (s == nullptr || s->stopped) co_return std::unexpected(StreamError::closed_stream());
    if (buffer.empty()) co_return std::size_t{0};
    if (s->buffered > 0) co_return core->take(*s, buffer);
    if (s->reset_code) co_return std::unexpected(StreamError::reset(clamp_code(*s->reset_code)));
    if (s->fin_received) {
      s->reached_end = true;
      co_return std::size_t{0};
    }
    if (core->ended()) co_return std::unexpected(StreamError::connection_lost(core->lost_text()));
    if (s->closed) co_return std::unexpected(StreamError::closed_stream());
    co_await s->recv_signal.wait();
  }
}

asio::awaitable<std::expected<void, StreamError>> QuicRecvStream::read_exact(
    std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await read_some(buffer.subspan(done));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(StreamError::closed_stream());
    done += *n;
  }
  co_return std::expected<void, StreamError>{};
}

asio::awaitable<std::expected<Bytes, StreamError>> QuicRecvStream::read_to_end(std::size_t limit) {
  Bytes out;
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto n = co_await read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) co_return std::unexpected(StreamError::too_large());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

void QuicRecvStream::stop(std::uint64_t code) {
  StreamState* s = user_ ? user_->core->stream(id_) : nullptr;
  if (s != nullptr) user_->core->stop(*s, code);
}

// ---------------------------------------------------------------- QuicConn

asio::awaitable<RelayClose> QuicConn::closed() const {
  auto core = user_->core;
  while (!core->ended()) co_await core->wait_state();
  co_return *core->close_reason();
}

std::optional<RelayClose> QuicConn::close_reason() const { return user_->core->close_reason(); }

asio::awaitable<std::expected<std::pair<QuicSendStream, QuicRecvStream>, Error>>
QuicConn::open_bidi() {
  auto core = user_->core;
  for (;;) {
    bool blocked = false;
    auto id = core->open_stream(true, blocked);
    if (!id) co_return std::unexpected(id.error());
    if (!blocked) {
      co_return std::pair<QuicSendStream, QuicRecvStream>(QuicSendStream(user_, *id),
                                                          QuicRecvStream(user_, *id));
    }
    co_await core->wait_state();
  }
}

asio::awaitable<std::expected<QuicSendStream, Error>> QuicConn::open_uni() {
  auto core = user_->core;
  for (;;) {
    bool blocked = false;
    auto id = core->open_stream(false, blocked);
    if (!id) co_return std::unexpected(id.error());
    if (!blocked) co_return QuicSendStream(user_, *id);
    co_await core->wait_state();
  }
}

asio::awaitable<std::expected<std::pair<QuicSendStream, QuicRecvStream>, RelayClose>>
QuicConn::accept_bidi() {
  auto core = user_->core;
  for (;;) {
    if (auto id = core->take_accepted(true)) {
      co_return std::pair<QuicSendStream, QuicRecvStream>(QuicSendStream(user_, *id),
                                                          QuicRecvStream(user_, *id));
    }
    if (core->ended()) co_return std::unexpected(*core->close_reason());
    co_await core->wait_state();
  }
}

asio::awaitable<std::expected<QuicRecvStream, RelayClose>> QuicConn::accept_uni() {
  auto core = user_->core;
  for (;;) {
    if (auto id = core->take_accepted(false)) co_return QuicRecvStream(user_, *id);
    if (core->ended()) co_return std::unexpected(*core->close_reason());
    co_await core->wait_state();
  }
}

asio::awaitable<std::expected<Bytes, RelayClose>> QuicConn::read_datagram() {
  auto core = user_->core;
  for (;;) {
    if (auto d = core->take_datagram()) co_return std::move(*d);
    if (core->ended()) co_return std::unexpected(*core->close_reason());
    co_await core->wait_state();
  }
}

std::expected<void, DatagramSendError> QuicConn::send_datagram(std::span<const std::uint8_t> bytes) {
  auto& core = user_->core;
  if (auto e = core->datagram_precheck(bytes.size())) return std::unexpected(*e);
  if (core->datagram_fits(bytes.size())) core->queue_datagram(bytes);
  return {};
}

asio::awaitable<std::expected<void, DatagramSendError>> QuicConn::send_datagram_wait(
    std::span<const std::uint8_t> bytes) {
  auto core = user_->core;
  for (;;) {
    if (auto e = core->datagram_precheck(bytes.size())) co_return std::unexpected(*e);
    if (core->make_datagram_room(bytes.size())) {
      core->queue_datagram(bytes);
      co_return std::expected<void, DatagramSendError>{};
    }
    co_await core->wait_room();
  }
}

std::size_t QuicConn::max_datagram_size() const { return user_->core->max_datagram_size(); }
std::size_t QuicConn::datagram_room() const { return user_->core->datagram_room(); }
asio::awaitable<void> QuicConn::datagram_room_freed() {
  auto core = user_->core;
  if (core->ended()) co_return;
  co_await core->wait_room();
}

void QuicConn::close(std::uint64_t code, std::string_view reason) { user_->core->close_app(code, reason); }
udp::endpoint QuicConn::remote_endpoint() const { return user_->core->remote(); }
asio::any_io_executor QuicConn::executor() const { return user_->core->executor(); }
std::optional<Fingerprint> QuicConn::peer_fingerprint() const { return user_->core->fingerprint(); }
std::string QuicConn::alpn() const { return user_->core->alpn(); }
std::size_t QuicConn::path_mtu() const { return user_->core->path_mtu(); }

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

ClientConfig relay_client_config(std::string server_name,
                                 std::optional<RelayCertVerifier> verifier) {
  ClientConfig c;
  c.server_name = std::move(server_name);
  c.alpn = std::string(kRelayAlpn);
  c.verifier = std::move(verifier);
  return c;
}

}  // namespace corvane::link::quic
