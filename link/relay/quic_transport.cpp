/*
 * Carries relay traffic over a QUIC connection that has one home executor, while callers may sit
 * on other threads. Calls that wait run directly if the caller's coroutine belongs to the home
 * executor, and otherwise as a lambda sent through on_strand; calls that can't wait are run in
 * place or posted. Callers away from home steer by two shared records: Seen, the last known
 * datagram room and first lasting failure, and Inbox, datagrams fetched ahead of their reads. A
 * new attempt builds its socket, handshake and transport on a fresh strand, and the streams the
 * transport then yields carry that home with them.
 */
#include "link/relay/quic_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "link/ws/connect.h"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;

namespace corvane::link::relay {
namespace {

// Forwards straight to the stream it owns and never changes executor, so every call, and the
// destruction too, belongs where the connection runs. StrandLaneSend below is the form for other
// threads.
class QuicLaneSend final : public LaneSendStream {
 public:
  explicit QuicLaneSend(quic::QuicSendStream s) : s_(std::move(s)) {}
  std::expected<void, StreamWriteError> set_priority(std::int32_t priority) override {
    return s_.set_priority(priority);
  }
  awaitable<std::expected<void, StreamWriteError>> write_chunk(Bytes bytes) override {
    co_return co_await s_.write_chunk(std::move(bytes));
  }
  awaitable<std::expected<void, StreamWriteError>> write_all(std::span<const std::uint8_t> bytes) override {
    co_return co_await s_.write_all(bytes);
  }
  std::expected<void, StreamWriteError> finish() override { return s_.finish(); }
  std::expected<void, StreamWriteError> reset(std::uint32_t code) override { return s_.reset(code); }

 private:
  quic::QuicSendStream s_;
};

class QuicLaneRecv final : public LaneRecvStream {
 public:
  explicit QuicLaneRecv(quic::QuicRecvStream s) : s_(std::move(s)) {}
  awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buffer) override {
    co_return co_await s_.read_some(buffer);
  }
  awaitable<std::expected<void, StreamError>> read_exact(std::span<std::uint8_t> buffer) override {
    co_return co_await s_.read_exact(buffer);
  }
  awaitable<std::expected<Bytes, StreamError>> read_chunk(std::size_t max) override {
    co_return co_await s_.read_chunk(max);
  }
  void stop(std::uint32_t code) override { s_.stop(code); }

 private:
  quic::QuicRecvStream s_;
};

// Stream halves of a connection that lives on `home`, for callers on any
// thread. Each is used by one task at a time, so the flags here are that
// task's; the stream itself is touched at home only.
class StrandLaneSend final : public LaneSendStream {
 public:
  // The stream sits behind a shared_ptr because posted handlers and operations on the strand hold
  // it too, and may still need it after this half is gone.
  StrandLaneSend(ConnHome home, quic::QuicSendStream s)
      : home_(std::move(home)), s_(std::make_shared<quic::QuicSendStream>(std::move(s))) {}
  // A release posted from away queues behind the priority changes and ends this half posted
  // earlier, so those still reach the stream before this handle to it goes.
  ~StrandLaneSend() override { home_.release(std::move(s_)); }

  // Away from home the priority is handed over and set before any later
  // write.
  std::expected<void, StreamWriteError> set_priority(std::int32_t priority) override {
    // here() is enough for a call that finishes before it returns; the writes below suspend and so
    // ask owns() about their coroutine's executor instead.
    if (home_.here()) return s_->set_priority(priority);
    if (ended_) return std::unexpected(StreamWriteError::closed_stream());
    // The adapter's answer is discarded, so success away from home means only that the change was
    // handed over.
    asio::post(home_.strand, [s = s_, priority] { (void)s->set_priority(priority); });
    return {};
  }
  awaitable<std::expected<void, StreamWriteError>> write_chunk(Bytes bytes) override {
    if (home_.owns(co_await asio::this_coro::executor)) co_return co_await s_->write_chunk(std::move(bytes));
    // A lambda coroutine reads its captures from the closure object, not from its own frame. The
    // closure is therefore moved into on_strand rather than called here and left behind.
    auto fn = [s = s_, b = std::move(bytes)]() mutable -> awaitable<std::expected<void, StreamWriteError>> {
      co_return co_await s->write_chunk(std::move(b));
    };
    co_return co_await on_strand(home_.strand, std::move(fn));
  }
  awaitable<std::expected<void, StreamWriteError>> write_all(std::span<const std::uint8_t> bytes) override {
    if (home_.owns(co_await asio::this_coro::executor)) co_return co_await s_->write_all(bytes);
    // Only the span is captured, not the data: the caller is suspended until the write completes,
    // so its buffer has to stay in place that long.
    auto fn = [s = s_, bytes]() -> awaitable<std::expected<void, StreamWriteError>> {
      co_return co_await s->write_all(bytes);
    };
    co_return co_await on_strand(home_.strand, std::move(fn));
  }
  // Away from home these hand the end over and answer from this half's own
  // record: a second end is ClosedStream, as the adapter says; a stream the
  // peer stopped or the connection lost reports success here.
  std::expected<void, StreamWriteError> finish() override {
    return end([](quic::QuicSendStream& s) { return s.finish(); });
  }
  std::expected<void, StreamWriteError> reset(std::uint32_t code) override {
    return end([code](quic::QuicSendStream& s) { return s.reset(code); });
  }

 private:
  // Shared by finish and reset. Away from home, finish() followed by reset(7) posts the finish and
  // returns success, then answers the reset with closed_stream without posting anything. At home
  // the adapter itself judges the second call.
  template <class F>
  std::expected<void, StreamWriteError> end(F f) {
    if (home_.here()) {
      auto r = f(*s_);
      // Set at home as well, whatever the adapter answered, so that a later call from away knows
      // the stream has been ended.
      ended_ = true;
      return r;
    }
    if (ended_) return std::unexpected(StreamWriteError::closed_stream());
    ended_ = true;
    asio::post(home_.strand, [s = s_, f] { (void)f(*s); });
    return {};
  }

  ConnHome home_;
  std::shared_ptr<quic::QuicSendStream> s_;
  bool ended_ = false;
};

// Needs no record of its own as the sending half does: its reads return the adapter's own results,
// and stop has no result to give.
class StrandLaneRecv final : public LaneRecvStream {
 public:
  StrandLaneRecv(ConnHome home, quic::QuicRecvStream s)
      : home_(std::move(home)), s_(std::make_shared<quic::QuicRecvStream>(std::move(s))) {}
  ~StrandLaneRecv() override { home_.release(std::move(s_)); }

  awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buffer) override {
    if (home_.owns(co_await asio::this_coro::executor)) co_return co_await s_->read_some(buffer);
    // The captured handle keeps the stream alive on the strand; the buffer remains the caller's
    // and is filled from there.
    auto fn = [s = s_, buffer]() -> awaitable<std::expected<std::size_t, StreamError>> {
      co_return co_await s->read_some(buffer);
    };
    co_return co_await on_strand(home_.strand, std::move(fn));
  }
  awaitable<std::expected<void, StreamError>> read_exact(std::span<std::uint8_t> buffer) override {
    if (home_.owns(co_await asio::this_coro::executor)) co_return co_await s_->read_exact(buffer);
    auto fn = [s = s_, buffer]() -> awaitable<std::expected<void, StreamError>> {
      co_return co_await s->read_exact(buffer);
    };
    co_return co_await on_strand(home_.strand, std::move(fn));
  }
  awaitable<std::expected<Bytes, StreamError>> read_chunk(std::size_t max) override {
    if (home_.owns(co_await asio::this_coro::executor)) co_return co_await s_->read_chunk(max);
    auto fn = [s = s_, max]() -> awaitable<std::expected<Bytes, StreamError>> {
      co_return co_await s->read_chunk(max);
    };
    co_return co_await on_strand(home_.strand, std::move(fn));
  }
  void stop(std::uint32_t code) override {
    home_.run_or_post([s = s_, code] { s->stop(code); });
  }

 private:
  ConnHome home_;
  std::shared_ptr<quic::QuicRecvStream> s_;
};

// Each half gets its own copy of the home, so the two can be used and dropped independently, on
// different threads.
std::pair<SendStreamPtr, RecvStreamPtr> strand_pair(const ConnHome& home,
                                                    std::pair<quic::QuicSendStream, quic::QuicRecvStream> p) {
  return {std::make_unique<StrandLaneSend>(home, std::move(p.first)),
          std::make_unique<StrandLaneRecv>(home, std::move(p.second))};
}

}  // namespace

// These halves know no ConnHome, unlike the ones the transport hands out, so they must not be
// passed to another thread.
SendStreamPtr quic_lane_send(quic::QuicSendStream stream) {
  return std::make_unique<QuicLaneSend>(std::move(stream));
}
RecvStreamPtr quic_lane_recv(quic::QuicRecvStream stream) {
  return std::make_unique<QuicLaneRecv>(std::move(stream));
}

// ---- the connection

QuicRelayTransport::QuicRelayTransport(quic::Endpoint endpoint, quic::QuicConn conn)
    : home_(ConnHome::of(conn.executor())),
      remote_(conn.remote_endpoint()),
      endpoint_(std::move(endpoint)),
      conn_(std::move(conn)),
      seen_(std::make_shared<Seen>()),
      inbox_(std::make_shared<Inbox>()) {
  // Without this first value the room would read 0 away from home until something was sent, and
  // waiting sends would all make the trip to the strand.
  seen_->room.store(conn_.datagram_room(), std::memory_order_relaxed);
}

// Operations still running on the strand hold their own copies of the connection, so its last
// handle may go later than this object.
QuicRelayTransport::~QuicRelayTransport() {
  // Members of a pair go last first: the connection before its endpoint.
  home_.release(std::pair{std::move(endpoint_), std::move(conn_)});
}

void QuicRelayTransport::Seen::note(const quic::QuicConn& conn, const std::expected<void, DatagramSendError>& r) {
  // Replaces the callers' estimate with the real figure, which can raise it too far for a moment.
  // With 1000 seen, two handed-over datagrams of 400 leave an estimate of 200; once the strand has
  // sent the first, about 600 is stored although the second is still queued. Room seen from away
  // is thus a hint, checked again on the strand.
  room.store(conn.datagram_room(), std::memory_order_relaxed);
  if (r || r.error().kind == DatagramSendError::Kind::TooLarge) return;  // that datagram's own
  std::lock_guard lock(mutex);
  // The first lasting failure is kept and nothing here clears it, so later sends that consult it
  // from away fail without being posted.
  if (!failure) failure = r.error();
}

awaitable<RelayClose> QuicRelayTransport::closed() {
  if (home_.owns(co_await asio::this_coro::executor)) co_return co_await conn_.closed();
  // Captures the connection rather than this, so the wait on the strand doesn't depend on the
  // transport object.
  auto fn = [c = conn_]() -> awaitable<RelayClose> { co_return co_await c.closed(); };
  co_return co_await on_strand(home_.strand, std::move(fn));
}

awaitable<Result<SendStreamPtr>> QuicRelayTransport::open_uni() {
  // The new stream is wrapped while still at home, so only a pointer travels back to the caller.
  // If that result is dropped on the way, the half's destructor still releases the stream at home.
  auto fn = [c = conn_, home = home_]() mutable -> awaitable<Result<SendStreamPtr>> {
    auto s = co_await c.open_uni();
    if (!s) co_return fail(std::move(s.error()));
    co_return std::make_unique<StrandLaneSend>(home, std::move(*s));
  };
  // Calling fn directly works because it lives in this coroutine's frame, which outlasts the inner
  // coroutine reading its captures.
  if (home_.owns(co_await asio::this_coro::executor)) co_return co_await fn();
  co_return co_await on_strand(home_.strand, std::move(fn));
}

awaitable<std::expected<RecvStreamPtr, RelayClose>> QuicRelayTransport::accept_uni() {
  auto fn = [c = conn_, home = home_]() mutable -> awaitable<std::expected<RecvStreamPtr, RelayClose>> {
    auto s = co_await c.accept_uni();
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return std::make_unique<StrandLaneRecv>(home, std::move(*s));
  };
  if (home_.owns(co_await asio::this_coro::executor)) co_return co_await fn();
  co_return co_await on_strand(home_.strand, std::move(fn));
}

awaitable<Result<std::pair<SendStreamPtr, RecvStreamPtr>>> QuicRelayTransport::open_bi() {
  auto fn = [c = conn_, home = home_]() mutable -> awaitable<Result<std::pair<SendStreamPtr, RecvStreamPtr>>> {
    auto p = co_await c.open_bidi();
    if (!p) co_return fail(std::move(p.error()));
    co_return strand_pair(home, std::move(*p));
  };
  if (home_.owns(co_await asio::this_coro::executor)) co_return co_await fn();
  co_return co_await on_strand(home_.strand, std::move(fn));
}

awaitable<std::expected<std::pair<SendStreamPtr, RecvStreamPtr>, RelayClose>> QuicRelayTransport::accept_bi() {
  auto fn = [c = conn_, home = home_]() mutable
      -> awaitable<std::expected<std::pair<SendStreamPtr, RecvStreamPtr>, RelayClose>> {
    auto p = co_await c.accept_bidi();
    if (!p) co_return std::unexpected(std::move(p.error()));
    co_return strand_pair(home, std::move(*p));
  };
  if (home_.owns(co_await asio::this_coro::executor)) co_return co_await fn();
  co_return co_await on_strand(home_.strand, std::move(fn));
}

awaitable<std::expected<Bytes, RelayClose>> QuicRelayTransport::read_datagram() {
  if (home_.owns(co_await asio::this_coro::executor)) co_return co_await conn_.read_datagram();
  {
    // The inner block ends the lock before the co_await further down; a std::mutex must not stay
    // locked across a suspension, as the coroutine may resume on another thread.
    std::lock_guard lock(inbox_->mutex);
    if (!inbox_->datagrams.empty()) {
      Bytes d = std::move(inbox_->datagrams.front());
      inbox_->datagrams.pop_front();
      co_return d;
    }
  }
  auto fn = [c = conn_, inbox = inbox_]() mutable -> awaitable<std::expected<Bytes, RelayClose>> {
    auto first = co_await c.read_datagram();
    // An ended connection shows only here, so datagrams already in the inbox are given out before
    // the close is reported.
    if (!first) co_return first;
    std::lock_guard lock(inbox->mutex);
    // The limit applies to the inbox, not counting the datagram returned directly. With an empty
    // inbox and 100 waiting, one trip returns 1, stores 64 and leaves 35 in the adapter. If
    // another reader's trip has already filled the inbox, nothing is added.
    while (inbox->datagrams.size() < kDatagramBatch) {
      auto more = c.try_read_datagram();
      if (!more) break;
      inbox->datagrams.push_back(std::move(*more));
    }
    co_return first;
  };
  co_return co_await on_strand(home_.strand, std::move(fn));
}

std::expected<void, DatagramSendError> QuicRelayTransport::send_datagram(std::span<const std::uint8_t> bytes) {
  if (home_.here()) {
    auto r = conn_.send_datagram(bytes);
    seen_->note(conn_, r);
    return r;
  }
  {
    std::lock_guard lock(seen_->mutex);
    if (seen_->failure) return std::unexpected(*seen_->failure);
  }
  const std::size_t room = seen_->room.load(std::memory_order_relaxed);
  // Stops at zero because the count is unsigned: 300 of room less a datagram of 1200 would
  // otherwise wrap to a huge value. Load and store are separate steps, so senders on two threads
  // may overlook each other's deduction; the next note() puts the real room back.
  seen_->room.store(room > bytes.size() ? room - bytes.size() : 0, std::memory_order_relaxed);
  // The bytes are copied because this call returns before the strand reads them. The room is not
  // tested here, so even at 0 the datagram is handed over and the adapter decides.
  asio::post(home_.strand, [c = conn_, seen = seen_, b = Bytes(bytes.begin(), bytes.end())]() mutable {
    seen->note(c, c.send_datagram(b));
  });
  return {};
}

// At most one of these runs per connection, guarded by `draining`. It takes copies of its handles,
// so it can go on after the transport is destroyed.
awaitable<void> QuicRelayTransport::send_held(quic::QuicConn conn, std::shared_ptr<Seen> seen) {
  while (!seen->held.empty()) {
    // The datagram stays at the front while it is being sent: the send reads it in place, and a
    // deque keeps references valid when others are appended. Later senders also see that held is
    // not empty and stay behind it.
    auto r = co_await conn.send_datagram_wait(seen->held.front());
    seen->note(conn, r);
    seen->held.pop_front();
    if (!r && r.error().kind != DatagramSendError::Kind::TooLarge) {
      seen->held.clear();  // the rest would fail the same way
    }
  }
  // Nothing suspends between finding the queue empty and this line, so no handler on the strand
  // can append a datagram in between and leave it without a task to send it.
  seen->draining = false;
}

// Three routes: a caller at home runs fn directly; from away, a datagram smaller than the room
// last seen is posted and answered at once; anything else waits on the strand in fn. The
// comparison is strict, so with 1200 seen, 1199 bytes are posted and 1200 take the trip.
awaitable<std::expected<void, DatagramSendError>> QuicRelayTransport::send_datagram_wait(
    std::span<const std::uint8_t> bytes) {
  auto fn = [c = conn_, seen = seen_, bytes]() mutable -> awaitable<std::expected<void, DatagramSendError>> {
    // Behind the held ones, which were handed over earlier.
    while (!seen->held.empty() && !c.close_reason()) co_await c.datagram_room_freed();
    // If the loop stopped because the connection closed, this call is what gives the caller the
    // failure.
    auto r = co_await c.send_datagram_wait(bytes);
    seen->note(c, r);
    co_return r;
  };
  if (home_.owns(co_await asio::this_coro::executor)) co_return co_await fn();
  // Away from home, a datagram that fits the room last seen is handed over
  // without a trip to the strand and back, which would cost more than the
  // datagram itself; only a wait for room goes there.
  if (bytes.size() < seen_->room.load(std::memory_order_relaxed)) {
    {
      std::lock_guard lock(seen_->mutex);
      if (seen_->failure) co_return std::unexpected(*seen_->failure);
    }
    // Read again because the strand or another sender may have changed it since the test above;
    // the floor at zero covers a value that has shrunk below the datagram.
    const std::size_t room = seen_->room.load(std::memory_order_relaxed);
    seen_->room.store(room > bytes.size() ? room - bytes.size() : 0, std::memory_order_relaxed);
    asio::post(home_.strand, [c = conn_, seen = seen_, b = Bytes(bytes.begin(), bytes.end())]() mutable {
      // The room seen away from home may have gone meanwhile (the strand's
      // own sends use it too): then the datagram waits here, as its sender
      // asked, instead of being dropped.
      if (seen->held.empty() && c.datagram_room() >= b.size()) {
        seen->note(c, c.send_datagram(b));
        return;
      }
      // Also reached when the datagram would fit but others are held. With 1100 bytes held and 500
      // of room, a datagram of 200 joins the queue rather than overtaking.
      seen->held.push_back(std::move(b));
      if (!seen->draining) {
        // Set before the task is spawned, so a handler that runs before the task starts only
        // appends and doesn't start a second one.
        seen->draining = true;
        asio::co_spawn(c.executor(), send_held(c, seen), asio::detached);
      }
    });
    co_return std::expected<void, DatagramSendError>{};
  }
  // No copy of the bytes is needed on this route, since the caller stays suspended until fn is
  // done with them.
  co_return co_await on_strand(home_.strand, std::move(fn));
}

std::size_t QuicRelayTransport::datagram_room() const {
  if (home_.here()) return conn_.datagram_room();
  return seen_->room.load(std::memory_order_relaxed);
}

awaitable<void> QuicRelayTransport::datagram_room_freed() {
  // The estimate seen from away can be too low, for example 0 while the connection really has 4000
  // free. Waiting for room to be freed could then last long for no reason, so a real figure above
  // the estimate ends the wait at once.
  auto fn = [c = conn_, seen = seen_]() mutable -> awaitable<void> {
    // The caller may have seen less room than there is.
    if (c.datagram_room() <= seen->room.load(std::memory_order_relaxed)) co_await c.datagram_room_freed();
    // Published before the caller resumes, so its next datagram_room() or waiting send starts from
    // the fresh figure.
    seen->room.store(c.datagram_room(), std::memory_order_relaxed);
  };
  if (home_.owns(co_await asio::this_coro::executor)) {
    // No comparison is needed at home, where datagram_room() reads the connection itself.
    co_await conn_.datagram_room_freed();
  } else {
    co_await on_strand(home_.strand, std::move(fn));
  }
}

void QuicRelayTransport::close(std::uint32_t code, std::string_view reason) {
  // The reason is copied because the view may be gone when a posted close runs. Such a close
  // queues behind datagrams the same caller handed over before it.
  home_.run_or_post([c = conn_, code, r = std::string(reason)]() mutable { c.close(code, r); });
}

awaitable<Result<QuicAttempt>> connect_quic_attempt(udp::endpoint address, std::string server_name,
                                                    RelayTrust trust, CertMismatchFlag mismatch, Clock& clock) {
  // The connection lives on a strand of its own, whatever runs the caller.
  const Strand strand = new_strand(co_await asio::this_coro::executor);
  // The whole attempt runs on the new strand, including the transport's constructor, which reads
  // the connection directly. The clock is held by reference and has to outlive the attempt.
  auto fn = [strand, address, server_name = std::move(server_name), trust, mismatch = std::move(mismatch),
             &clock]() mutable -> awaitable<Result<QuicAttempt>> {
    // The verifier moves away into the client settings, so this shared slot is how its findings
    // get back here after the handshake.
    auto slot = std::make_shared<ServerCertSlot>();
    auto endpoint = quic::Endpoint::for_target(strand, address, clock);
    if (!endpoint) co_return fail(std::move(endpoint.error()));
    auto config = quic::relay_client_config(std::move(server_name), RelayCertVerifier(trust, slot));
    auto conn = co_await endpoint->connect(address, std::move(config));
    // Comes before the check of the result, because a differing pin makes the connect fail and
    // returning first would lose the reason. The flag itself may be null.
    if (slot->mismatch && mismatch) *mismatch = true;
    if (!conn) co_return fail(std::move(conn.error()));
    std::optional<Fingerprint> fp;
    if (!trust.is_web_pki()) {
      fp = slot->fingerprint();
      // Outside web PKI mode the caller is owed a fingerprint, so a completed connection without
      // one still counts as a failed attempt.
      if (!fp) {
        co_return fail("{} didn't present a certificate",
                       ws::endpoint_text(asio::ip::tcp::endpoint(address.address(), address.port())));
      }
    }
    co_return QuicAttempt{std::make_shared<QuicRelayTransport>(std::move(*endpoint), std::move(*conn)), fp};
  };
  co_return co_await on_strand(strand, std::move(fn));
}

QuicConnector quic_relay_connector(Clock& clock) {
  // An ordinary lambda, not a coroutine: the arguments move into the attempt's own frame, and the
  // awaitable doesn't depend on the connector. Only the clock is referred to, and it must outlive
  // the connector and its attempts.
  return [&clock](udp::endpoint address, std::string server_name, RelayTrust trust, CertMismatchFlag mismatch) {
    return connect_quic_attempt(address, std::move(server_name), trust, std::move(mismatch), clock);
  };
}

}  // namespace corvane::link::relay
