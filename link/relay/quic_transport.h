// The QUIC form of the relay connection: one attempt to one relay address
// over our QUIC adapter (link/quic/), and the connection it yields as the
// relay connection object's QUIC transport.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/strand.h"
#include "link/quic/conn.h"
#include "link/relay/conn.h"
#include "link/relay/connect.h"
#include "link/trust.h"

namespace corvane::link::relay {

// Where a connection of the QUIC adapter may be called: its strand, or, when
// it lives on a bare io_context (which the adapter requires to be run by
// one thread), that context's thread. Work from elsewhere goes to the strand
// (a strand of that context in the second case, which serialises the same).
struct ConnHome {
  Strand strand;
  std::optional<boost::asio::io_context::executor_type> one_thread;

  static ConnHome of(const boost::asio::any_io_executor& executor) {
    ConnHome home{strand_of(executor), std::nullopt};
    if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) home.one_thread = *io;
    return home;
  }
  // For calls that complete before they return: the current handler holds
  // the strand (or runs on the one thread). A handler of another strand
  // dispatched inline from the strand's own handler counts too, as it runs
  // inside it.
  bool here() const { return strand.running_in_this_thread() || (one_thread && one_thread->running_in_this_thread()); }
  // For calls that wait: the coroutine resumes on its own executor, so it may
  // use the adapter directly only when that executor is home itself. A
  // coroutine of another strand that happens to run inline inside the strand
  // would otherwise resume on its own strand alone, racing the adapter.
  bool owns(const boost::asio::any_io_executor& executor) const {
    if (const auto* s = executor.target<Strand>()) return *s == strand;
    if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) return one_thread && *io == *one_thread;
    return false;
  }
  template <class F>
  void run_or_post(F f) const {
    if (here()) {
      f();
    } else {
      boost::asio::post(strand, std::move(f));
    }
  }
  // Destroys `object` here: at once when called here, else on the strand.
  template <class T>
  void release(T object) const {
    run_or_post([o = std::move(object)]() mutable { [[maybe_unused]] T gone = std::move(o); });
  }
};

// A QUIC connection with the endpoint (and UDP socket) it runs on, usable
// from any thread, as the relay connection promises.
//
// The adapter is only called at the connection's home (above). Called from
// elsewhere, waiting operations run on the strand and resume the caller on
// its own executor; operations that must not wait are handed to the strand
// and answer from what is known here (a failure then shows on a later call,
// as on the WebSocket link). Stream halves and the connection itself are
// released at home whichever thread drops them. Buffers passed to a waiting
// operation are used on the strand until it completes.
class QuicRelayTransport final : public QuicTransport {
 public:
  // The most datagrams one trip to the strand brings back for read_datagram.
  static constexpr std::size_t kDatagramBatch = 64;

  // Made at the connection's home.
  // `endpoint` may be empty when the connection shares one.
  QuicRelayTransport(quic::Endpoint endpoint, quic::QuicConn conn);
  ~QuicRelayTransport() override;
  QuicRelayTransport(const QuicRelayTransport&) = delete;
  QuicRelayTransport& operator=(const QuicRelayTransport&) = delete;

  boost::asio::awaitable<RelayClose> closed() override;
  boost::asio::awaitable<Result<SendStreamPtr>> open_uni() override;
  boost::asio::awaitable<std::expected<RecvStreamPtr, RelayClose>> accept_uni() override;
  // Away from home, a trip to the strand brings back every datagram waiting
  // there (up to kDatagramBatch), and the reads after it take those without
  // a trip of their own: one trip costs more than a datagram.
  boost::asio::awaitable<std::expected<Bytes, RelayClose>> read_datagram() override;
  // Away from home: a connection already known to be lost (or to refuse
  // datagrams) fails; otherwise the datagram is handed over and succeeds, and
  // one the strand refuses is dropped as a full buffer would drop it.
  std::expected<void, DatagramSendError> send_datagram(std::span<const std::uint8_t> bytes) override;
  // Waits for room instead of dropping. Away from home, a datagram that fits
  // the room last seen is handed over without a trip there and back; if the
  // room has gone by the time it arrives, it waits there, in order, for room.
  boost::asio::awaitable<std::expected<void, DatagramSendError>> send_datagram_wait(
      std::span<const std::uint8_t> bytes) override;
  // Away from home: the room the strand saw last, less what was handed over
  // since.
  std::size_t datagram_room() const override;
  // Completes at once when the room is larger than datagram_room() said.
  boost::asio::awaitable<void> datagram_room_freed() override;
  // The connection's datagram counts; from any thread.
  quic::DatagramCounts datagram_counts() const { return conn_.datagram_counts(); }
  boost::asio::awaitable<Result<std::pair<SendStreamPtr, RecvStreamPtr>>> open_bi() override;
  void close(std::uint32_t code, std::string_view reason) override;

  // The accepting side: the peer's next bidirectional stream.
  boost::asio::awaitable<std::expected<std::pair<SendStreamPtr, RecvStreamPtr>, RelayClose>> accept_bi();
  const boost::asio::ip::udp::endpoint& remote() const { return remote_; }
  const ConnHome& home() const { return home_; }
  // The endpoint this connection owns (empty when it shares another's),
  // for the direct path; used at home only.
  quic::Endpoint& endpoint() { return endpoint_; }

 private:
  // What the strand last saw of datagram sending, for callers away from home.
  struct Seen {
    std::atomic<std::size_t> room{0};
    std::mutex mutex;
    std::optional<DatagramSendError> failure;  // lost, or datagrams refused
    // On the strand only: datagrams of waiting sends handed over from away
    // that found the send buffer full, in order, and whether a task is
    // sending them as room frees.
    std::deque<Bytes> held;
    bool draining = false;
    // On the strand, after a send.
    void note(const quic::QuicConn& conn, const std::expected<void, DatagramSendError>& r);
  };
  // Sends the held datagrams as room frees (on the strand).
  static boost::asio::awaitable<void> send_held(quic::QuicConn conn, std::shared_ptr<Seen> seen);

  // Datagrams a trip to the strand brought back beyond the one it was for,
  // in order, for the reads away from home that follow.
  struct Inbox {
    std::mutex mutex;
    std::deque<Bytes> datagrams;
  };

  ConnHome home_;
  boost::asio::ip::udp::endpoint remote_;
  // Used and destroyed at home only; waiting calls hold copies.
  quic::Endpoint endpoint_;
  quic::QuicConn conn_;
  std::shared_ptr<Seen> seen_;
  std::shared_ptr<Inbox> inbox_;
};

// Stream halves of the QUIC adapter as lane streams, for code that lives on
// the connection's executor.
SendStreamPtr quic_lane_send(quic::QuicSendStream stream);
RecvStreamPtr quic_lane_recv(quic::QuicRecvStream stream);

// One attempt: a fresh UDP socket and endpoint on a new strand of the
// caller's context, the relay's client settings
// with the certificate decision of `trust`, the handshake, and the
// fingerprint the server presented (absent in the web PKI mode). A differing
// pin sets `mismatch`. Dropping it closes the endpoint and socket.
boost::asio::awaitable<Result<QuicAttempt>> connect_quic_attempt(boost::asio::ip::udp::endpoint address,
                                                                 std::string server_name, RelayTrust trust,
                                                                 CertMismatchFlag mismatch, Clock& clock);

// connect_quic_attempt as the set-up's QUIC connector.
QuicConnector quic_relay_connector(Clock& clock);

}  // namespace corvane::link::relay
