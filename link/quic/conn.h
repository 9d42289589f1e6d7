// Our QUIC adapter over ngtcp2 (with GnuTLS for the handshake): an endpoint
// owning one UDP socket, client and server connections on it, their
// unidirectional and bidirectional streams, datagrams and close reasons.
// ngtcp2 is only a protocol engine; this module owns the socket, the buffers
// and one timer per connection, re-armed from the connection's expiry after
// every read, write and timeout.
//
// Threading: single-threaded. An endpoint, its connections and their streams
// live on the endpoint's executor, which must be an io_context run by one
// thread (or a strand of it); every method here must be called from that
// thread. No locks are taken.
//
// Lifetimes: QuicConn copies and stream halves keep their connection open;
// when the last of them is gone the connection is closed with code 0. A
// connection keeps its endpoint's socket open; the socket closes when the
// Endpoint handle is gone and its last connection has ended. Server
// connections not yet accepted close when the Endpoint handle goes.
// Destroying the execution context releases every endpoint and connection
// on it at once, closing ones included.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/stream_error.h"
#include "link/trust.h"

namespace corvane::link::quic {

using Bytes = std::vector<std::uint8_t>;
using link::Fingerprint;

// Protocol identifier of relay connections.
inline constexpr std::string_view kRelayAlpn = "corvane/1";

// Transport settings of one side of a connection. Defaults are the relay
// connection's client settings.
struct TransportConfig {
  std::chrono::milliseconds idle_timeout{10000};
  std::chrono::milliseconds keep_alive{2000};  // 0: none
  std::chrono::milliseconds initial_rtt{333};
  // Streams the peer may have open towards us at once.
  std::uint64_t max_remote_bidi_streams = 0;
  std::uint64_t max_remote_uni_streams = 1024;
  std::uint64_t stream_receive_window = 16777216;
  std::uint64_t receive_window = 67108864;
  // Bytes written but not yet acknowledged, over all streams; writes wait
  // above it, and a stream's writes above a quarter of it or once it holds
  // as many unsent bytes as the peer's window for it has room for.
  std::uint64_t send_window = 67108864;
  // For a forwarder (the relay), which stops reading a stream while that
  // stream's onward path is stalled. The connection's window is given back
  // as bytes arrive rather than as they are read, so the unread bytes of
  // stalled streams can't hold every other stream of the connection; the
  // streams' windows, together, bound them instead. A stream begins with
  // `forwarder_stream_start` and grows towards stream_receive_window as it
  // is read, by at most what was read, and only while the windows of all the
  // connection's streams add up to less than receive_window. A stream keeps
  // the window it has (a stream that is read gets back what it read), so
  // one that still moves goes on however many others stall, and the
  // connection's unread bytes stay below receive_window plus
  // forwarder_stream_start for each stream open at once.
  bool forwarder = false;
  std::uint64_t forwarder_stream_start = 262144;
  // Received datagrams not yet read; the oldest are dropped above it.
  std::size_t datagram_receive_buffer = 1250000;
  // Datagrams not yet sent; send_datagram drops above it.
  std::size_t datagram_send_buffer = 16384;
  // Largest UDP payload path MTU discovery may reach; it starts at 1200.
  std::size_t max_udp_payload = 1452;
  bool mtu_discovery = true;
};

// A certificate and its private key, both DER (the key PKCS#8).
struct CertificateKey {
  Bytes cert_der;
  Bytes key_der;
};

struct ClientConfig {
  // TLS server name; an IP address text sends none.
  std::string server_name;
  std::string alpn{kRelayAlpn};
  // Decides on the chain the server presented, during the handshake; GnuTLS
  // still verifies the handshake signature with the certificate's key.
  // Absent: every certificate is accepted (its fingerprint is still
  // reported).
  std::optional<RelayCertVerifier> verifier;
  // Decides on the end-entity certificate's DER instead of `verifier`; its
  // error's text becomes the handshake's failure.
  std::function<Result<void>(std::span<const std::uint8_t>)> peer_check;
  // Presented when the server asks for a client certificate.
  std::optional<CertificateKey> client_certificate;
  TransportConfig transport;
};

struct ServerConfig {
  std::string cert_pem;
  std::string key_pem;
  std::string alpn{kRelayAlpn};
  // Server connections whose handshake has not completed, at most. An
  // Initial beyond it is answered with a Retry, which keeps no state; a
  // client that comes back with the Retry's token has shown its address and
  // is taken while fewer than twice this many are half open.
  std::size_t max_half_open = 64;
  // A handshake not completed this long after the client's first packet
  // ends its connection at once (no closing period), releasing it.
  std::chrono::milliseconds handshake_timeout{5000};
  TransportConfig transport = [] {
    TransportConfig t;
    t.max_remote_bidi_streams = 16;
    return t;
  }();
  // Used instead of the PEM texts when set.
  std::optional<CertificateKey> certificate;
  // Clients must present a certificate (any is taken; its fingerprint is
  // reported by peer_fingerprint()).
  bool require_client_certificate = false;
  // Asked for each new connection attempt, on the endpoint's thread, with
  // the number of server connections whose handshake has not completed;
  // false answers the client's Initial with CONNECTION_REFUSED and keeps no
  // state.
  std::function<bool(std::size_t half_open)> admit;
};

// Attached (Error::with_detail) to a connect failure whose verifier saw a
// fingerprint other than the pinned one.
struct CertMismatch {
  Fingerprint seen{};
};

class ConnCore;
class ConnUser;
class EndpointCore;

// What became of a connection's datagrams, counted since it began.
struct DatagramCounts {
  std::uint64_t received = 0;
  // Received but dropped unread: the receive buffer was full (the reader
  // fell behind), so the oldest went.
  std::uint64_t dropped_unread = 0;
  // Handed to send_datagram while the send buffer was full.
  std::uint64_t dropped_unsent = 0;
};

// A sending stream. Move-only; used by one task at a time. Dropping it
// finishes a stream that was not finished or reset.
class QuicSendStream {
 public:
  QuicSendStream(QuicSendStream&&) noexcept;
  QuicSendStream& operator=(QuicSendStream&&) noexcept;
  ~QuicSendStream();

  std::int64_t id() const { return id_; }
  // Higher goes first; equal priorities share the connection in turn.
  std::expected<void, StreamWriteError> set_priority(std::int32_t priority);
  // Buffers all of `bytes` until acknowledged, waiting while the
  // connection's send window is full or this stream holds a quarter of it.
  // Success means buffered, not delivered.
  boost::asio::awaitable<std::expected<void, StreamWriteError>> write_chunk(Bytes bytes);
  boost::asio::awaitable<std::expected<void, StreamWriteError>> write_all(
      std::span<const std::uint8_t> bytes);
  // Never wait. A second finish, or one after reset, is ClosedStream. QUIC
  // codes are 62-bit; the peer reads one above 32 bits as 4294967295.
  std::expected<void, StreamWriteError> finish();
  std::expected<void, StreamWriteError> reset(std::uint64_t code);
  // Completes with the peer's stop-sending code, or nothing once no stop can
  // come (the stream ended or the connection closed).
  boost::asio::awaitable<std::optional<std::uint64_t>> stopped();

 private:
  friend class QuicConn;
  QuicSendStream(std::shared_ptr<ConnUser> user, std::int64_t id);
  void release();
  std::shared_ptr<ConnUser> user_;
  std::int64_t id_ = -1;
};

// A receiving stream. Move-only; used by one task at a time. Dropping it
// before its end stops it with code 0.
class QuicRecvStream {
 public:
  QuicRecvStream(QuicRecvStream&&) noexcept;
  QuicRecvStream& operator=(QuicRecvStream&&) noexcept;
  ~QuicRecvStream();

  std::int64_t id() const { return id_; }
  // At least one byte, or 0 at the end of the stream (and for an empty
  // buffer). Bytes received before a reset are read first; then every read
  // reports the reset.
  boost::asio::awaitable<std::expected<std::size_t, StreamError>> read_some(
      std::span<std::uint8_t> buffer);
  boost::asio::awaitable<std::expected<void, StreamError>> read_exact(
      std::span<std::uint8_t> buffer);
  // Everything up to the end, failing above `limit` bytes with TooLarge.
  boost::asio::awaitable<std::expected<Bytes, StreamError>> read_to_end(std::size_t limit);
  // What read_some would deliver, at most `max` bytes, as a buffer of its
  // own: a whole received block is handed over without a copy. Empty at the
  // end of the stream (and for `max` 0).
  boost::asio::awaitable<std::expected<Bytes, StreamError>> read_chunk(std::size_t max);
  // Tells the peer to stop sending; nothing further is delivered.
  void stop(std::uint64_t code);

 private:
  friend class QuicConn;
  QuicRecvStream(std::shared_ptr<ConnUser> user, std::int64_t id);
  void release();
  std::shared_ptr<ConnUser> user_;
  std::int64_t id_ = -1;
};

// A handle on one established connection; copies share it.
class QuicConn {
 public:
  QuicConn() = default;
  explicit operator bool() const { return user_ != nullptr; }

  // Completes once the connection has ended, with why: the close code and
  // reason of whichever side closed, "timed out" after the idle limit, or the
  // transport error's text.
  boost::asio::awaitable<RelayClose> closed() const;
  std::optional<RelayClose> close_reason() const;

  boost::asio::awaitable<std::expected<std::pair<QuicSendStream, QuicRecvStream>, Error>>
  open_bidi();
  boost::asio::awaitable<std::expected<QuicSendStream, Error>> open_uni();
  boost::asio::awaitable<std::expected<std::pair<QuicSendStream, QuicRecvStream>, RelayClose>>
  accept_bidi();
  boost::asio::awaitable<std::expected<QuicRecvStream, RelayClose>> accept_uni();

  boost::asio::awaitable<std::expected<Bytes, RelayClose>> read_datagram();
  // The oldest received datagram not yet read, if any; never waits.
  std::optional<Bytes> try_read_datagram();
  // Readable from any thread.
  DatagramCounts datagram_counts() const;
  // Stream bytes received and not yet read, over every stream.
  std::uint64_t unread_bytes() const;
  // Never waits: a full send buffer drops the datagram and still succeeds.
  std::expected<void, DatagramSendError> send_datagram(std::span<const std::uint8_t> bytes);
  // Waits for room in the send buffer instead of dropping.
  boost::asio::awaitable<std::expected<void, DatagramSendError>> send_datagram_wait(
      std::span<const std::uint8_t> bytes);
  // The largest datagram the peer and the current path MTU allow; 0 when the
  // peer does not take datagrams.
  std::size_t max_datagram_size() const;
  // Free datagram send-buffer space minus 32 bytes.
  std::size_t datagram_room() const;
  // Completes when datagram send space may have been freed (or the
  // connection ended).
  boost::asio::awaitable<void> datagram_room_freed();

  // Closes with an application code and reason; only the first close counts.
  void close(std::uint64_t code, std::string_view reason);

  boost::asio::ip::udp::endpoint remote_endpoint() const;
  // The endpoint's executor, where every call on this connection belongs.
  boost::asio::any_io_executor executor() const;
  // SHA-256 of the certificate the peer presented: the server's, or on the
  // server side the client's when one was asked for.
  std::optional<Fingerprint> peer_fingerprint() const;
  std::string alpn() const;
  std::size_t path_mtu() const;
  // How long ago the connection began: the client's connect, or on the
  // server side the arrival of the client's first packet. Measured on the
  // endpoint's clock, which need not be the caller's: callers place it on
  // their own clock as `now - age()`.
  Clock::duration age() const;

 private:
  friend class EndpointCore;
  friend class Endpoint;
  explicit QuicConn(std::shared_ptr<ConnUser> u) : user_(std::move(u)) {}
  std::shared_ptr<ConnUser> user_;
};

// One UDP socket with the connections on it.
class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(Endpoint&&) noexcept = default;
  // Drops the handle held before, as destroying it would.
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();
  explicit operator bool() const { return core_ != nullptr; }

  // On `local` (port 0 picks a free one). `clock` times every connection.
  static Result<Endpoint> bind(boost::asio::any_io_executor executor,
                               const boost::asio::ip::udp::endpoint& local, Clock& clock);
  // A client endpoint for `target`'s address family ("can't create a UDP
  // socket" over the cause).
  static Result<Endpoint> for_target(boost::asio::any_io_executor executor,
                                     const boost::asio::ip::udp::endpoint& target, Clock& clock);

  // Takes server connections from now on ("can't load the server
  // certificate" when the PEM texts are unusable).
  Result<void> listen(ServerConfig config);

  // Connects and waits for the handshake: "can't connect to {addr}" over
  // the cause.
  boost::asio::awaitable<Result<QuicConn>> connect(boost::asio::ip::udp::endpoint remote,
                                                    ClientConfig config);
  // The next server connection whose handshake completed.
  boost::asio::awaitable<Result<QuicConn>> accept();

  boost::asio::ip::udp::endpoint local_endpoint() const;
  boost::asio::any_io_executor executor() const;
  // Stops taking connections and closes every connection with code 0.
  void close();
  // Number of connections still on the socket (including closing ones).
  std::size_t connection_count() const;
  // What the connections on the socket hold in memory for their streams.
  struct HeldBytes {
    std::uint64_t unread = 0;   // received, not yet read
    std::uint64_t unacked = 0;  // written, not yet acknowledged
  };
  HeldBytes held_bytes() const;

  // Sees every received datagram before QUIC does, on the endpoint's thread:
  // the sender and the bytes as read, `segment` bytes per packet when the
  // kernel coalesced several (the last may be shorter). It must not keep
  // the span.
  using DatagramInspector =
      std::function<void(const boost::asio::ip::udp::endpoint& from,
                         std::span<const std::uint8_t> bytes, std::size_t segment)>;
  void set_datagram_inspector(DatagramInspector inspector);
  // Sends one datagram outside QUIC from the endpoint's socket, never
  // waiting; a datagram the socket can't take at once is lost.
  void send_raw(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes);
  // send_raw from any thread (handed to the endpoint's executor with a copy
  // of the bytes); does nothing once the endpoint is gone.
  using RawSender = std::function<void(const boost::asio::ip::udp::endpoint&, std::span<const std::uint8_t>)>;
  RawSender raw_sender() const;

 private:
  explicit Endpoint(std::shared_ptr<EndpointCore> c) : core_(std::move(c)) {}
  std::shared_ptr<EndpointCore> core_;
};

// The relay connection's client settings: ALPN "corvane/1" and the
// transport defaults above.
ClientConfig relay_client_config(std::string server_name, std::optional<RelayCertVerifier> verifier);

}  // namespace corvane::link::quic
