/*
 * Opens a session's outgoing lanes behind a small header of session id and lane code, and sorts
 * incoming streams and datagrams into that session's inboxes. An acceptor loop reads the headers;
 * on a relay connection it hands lanes and datagrams to LaneRegistry, which finds the session by
 * id under its mutex, while a direct connection feeds the senders of one known session without the
 * registry. A relay lane that comes before its session is parked until a LaneSet with that id is
 * built and collects it, but an early datagram is dropped. LaneSet registers its senders on
 * construction and withdraws them on destruction.
 */
#include "link/lanes.h"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/first_of.h"
#include "link/wire.h"

namespace corvane::link {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;


std::string LaneKind::text() const {
  switch (tag) {
    case Tag::Control: return "Control";
    case Tag::Bulk: return "Bulk";
    case Tag::Video: return fmt::format("Video({})", stream);
    case Tag::File: return "File";
  }
  return "Control";
}

// Also serves as the index into `LaneSenders::lanes`. Video streams 0 to 3 take codes 2 to 5;
// stream 4 would come out as 6 and land on File, hence the range check.
Result<std::uint8_t> lane_code(LaneKind kind) {
  switch (kind.tag) {
    case LaneKind::Tag::Control: return 0;
    case LaneKind::Tag::Bulk: return 1;
    case LaneKind::Tag::Video:
      if (kind.stream > 3) return fail("no such video stream");
      return static_cast<std::uint8_t>(2 + kind.stream);
    case LaneKind::Tag::File: return 6;
  }
  return fail("no such video stream");
}

// Inverse of `lane_code`: 5 gives Video(3), and 7 or more gives nothing, which makes
// `read_lane_header` stop the stream.
std::optional<LaneKind> lane_kind_from_code(std::uint8_t code) {
  switch (code) {
    case 0: return LaneKind::control();
    case 1: return LaneKind::bulk();
    case 2: case 3: case 4: case 5: return LaneKind::video(static_cast<std::uint8_t>(code - 2));
    case 6: return LaneKind::file();
    default: return std::nullopt;
  }
}

std::int32_t lane_priority(LaneKind kind) {
  switch (kind.tag) {
    case LaneKind::Tag::Control: return 10;
    case LaneKind::Tag::Bulk: return 1;
    case LaneKind::Tag::Video: return 1;
    case LaneKind::Tag::File: return 0;
  }
  return 0;
}

// Video's figure is 32 MiB plus 24 and File's is 256 KiB plus 24, while Control and Bulk are
// exactly 64 KiB and 2 MiB.
std::uint32_t lane_frame_limit(LaneKind kind) {
  switch (kind.tag) {
    case LaneKind::Tag::Control: return 65'536;
    case LaneKind::Tag::Bulk: return 2'097'152;
    case LaneKind::Tag::Video: return 33'554'456;
    case LaneKind::Tag::File: return 262'168;
  }
  return 65'536;
}

std::array<std::uint8_t, kLaneHeaderSize> encode_lane_header(std::uint64_t session_id,
                                                             std::uint8_t code) {
  std::array<std::uint8_t, kLaneHeaderSize> h{};
  // Least significant byte first, to match `read_u64le` on the receiving side: session id 0x0102
  // gives bytes 02 01 followed by six zeros, with the lane code after them.
  for (int i = 0; i < 8; ++i) h[i] = static_cast<std::uint8_t>(session_id >> (8 * i));
  h[8] = code;
  return h;
}

void deliver_lane(const LaneSenders& senders, LaneKind kind, RecvStreamPtr stream, bool via_direct) {
  auto code = lane_code(kind);
  if (!code) {
    stream->stop(0);
    return;
  }
  // A closed inbox releases the lane, which stops it with code 0.
  senders.lanes[*code].try_send(IncomingLane{std::move(stream), via_direct});
}

void deliver_datagram(const LaneSenders& senders, Bytes datagram, bool via_direct) {
  // Eight bytes of session id and one of datagram type must be there before byte 8 is read. The
  // datagram is passed on whole, so consumers still find these nine bytes at its front. When an
  // inbox is full the datagram is dropped.
  if (datagram.size() < 9) return;
  switch (datagram[8]) {
    case 0: senders.audio.try_send(std::move(datagram)); break;
    case 1: senders.control.try_send(ControlDatagram{via_direct, std::move(datagram)}); break;
    default: break;
  }
}

LaneRegistry::~LaneRegistry() = default;

void LaneRegistry::remove(std::uint64_t session_id, const LaneSenders* owner) {
  // Declared before the lock so that it is destroyed after the unlock: letting go of senders can
  // take an inbox's mutex and wake its consumer, which shouldn't happen while the registry is
  // held.
  std::optional<LaneSenders> gone;
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  // A newer LaneSet may have taken over the same id. Its senders carry different tokens, so the
  // old set's destructor leaves the new entry alone; a null `owner` removes whatever is
  // registered.
  if (owner && !it->second.lanes[0].same_as(owner->lanes[0])) return;
  gone = std::move(it->second);
  sessions_.erase(it);
}

void LaneRegistry::route_lane(std::uint64_t session_id, LaneKind kind, RecvStreamPtr stream) {
  std::vector<RecvStreamPtr> expired;  // stopped with code 0 as they go, after the lock
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    deliver_lane(it->second, kind, std::move(stream), false);
    return;
  }
  const auto now = clock_.now();
  // Lanes are appended in order of arrival, so the front is the oldest. It goes if it has outlived
  // kPendingLaneLife, or if the list is full; the loop stops at the first lane that is young
  // enough with a slot free. A full list of young lanes thus loses exactly one, and the push below
  // never exceeds kMaxPendingLanes.
  while (!pending_.empty()) {
    if (now - pending_.front().arrived > kPendingLaneLife) {
    } else if (pending_.size() < kMaxPendingLanes) {
      break;
    }
    pending_.front().stream->stop(0);
    expired.push_back(std::move(pending_.front().stream));
    pending_.pop_front();
  }
  pending_.push_back(PendingLane{now, session_id, kind, std::move(stream)});
}

void LaneRegistry::route_datagram(Bytes datagram) {
  // Enough for the id alone; a datagram of exactly 8 bytes gets through the lookup but is dropped
  // by `deliver_datagram` for want of a type byte.
  if (datagram.size() < 8) return;
  const std::uint64_t id = read_u64le(datagram.data());
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  deliver_datagram(it->second, std::move(datagram), false);
}

// Expired lanes count until they are evicted, which happens only when `route_lane` has another
// lane to park.
std::size_t LaneRegistry::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

LaneSet::LaneSet(asio::any_io_executor executor, std::shared_ptr<LaneRegistry> registry,
                 std::uint64_t session_id)
    : registry_(std::move(registry)), session_id_(session_id) {
  std::array<InboxReceiver<IncomingLane>, kLaneCodes> receivers;
  for (std::size_t i = 0; i < kLaneCodes; ++i) {
    // No capacity is given, so a lane inbox never reports Full and a lane is refused only once its
    // receiver has gone. The two datagram inboxes below are bounded.
    auto [tx, rx] = make_inbox<IncomingLane>(executor);
    senders.lanes[i] = std::move(tx);
    receivers[i] = std::move(rx);
  }
  control = std::move(receivers[0]);
  bulk = std::move(receivers[1]);
  for (std::size_t n = 0; n < 4; ++n) video[n] = std::move(receivers[2 + n]);
  file = std::move(receivers[6]);
  auto [audio_tx, audio_rx] = make_inbox<Bytes>(executor, kAudioInboxDepth);
  senders.audio = std::move(audio_tx);
  audio_datagrams = std::move(audio_rx);
  auto [control_tx, control_rx] = make_inbox<ControlDatagram>(executor, kControlDatagramInboxDepth);
  senders.control = std::move(control_tx);
  control_datagrams = std::move(control_rx);

  // Holds the senders of an earlier set with this id until the lock has been released, as `gone`
  // does in `remove`.
  std::optional<LaneSenders> replaced;
  std::lock_guard lock(registry_->mutex_);
  auto& entry = registry_->sessions_[session_id_];
  replaced = std::move(entry);
  entry = senders;
  std::deque<LaneRegistry::PendingLane> all;
  // Registering and collecting share one hold of the lock, so no lane can be parked for this id in
  // between and be left behind. Lanes of other sessions go back in their old order, which the
  // eviction in `route_lane` relies on.
  all.swap(registry_->pending_);
  for (auto& p : all) {
    if (p.session_id == session_id_) {
      deliver_lane(senders, p.kind, std::move(p.stream), false);
    } else {
      registry_->pending_.push_back(std::move(p));
    }
  }
}

LaneSet::~LaneSet() { registry_->remove(session_id_, &senders); }

asio::awaitable<Result<SendStreamPtr>> open_session_lane(LaneConn& conn, Clock& clock,
                                                         std::uint64_t session_id, LaneKind kind) {
  auto code = lane_code(kind);
  if (!code) co_return std::unexpected(code.error());
  // The open and the header write each get a full kLaneOpenTimeout, so the whole call can take
  // about twice that. Whichever side of `||` finishes first cancels the other.
  auto opened = co_await (conn.open_uni() || clock.sleep_until(clock.now() + kLaneOpenTimeout));
  if (opened.index() == 1) co_return fail("timed out opening a session lane");
  auto stream = std::move(std::get<0>(opened));
  // Index 0 only means that `open_uni` answered in time; its failure comes as a value, not an
  // exception.
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  SendStreamPtr lane = std::move(*stream);
  if (auto p = lane->set_priority(lane_priority(kind)); !p) co_return std::unexpected(p.error().to_error());
  const auto header = encode_lane_header(session_id, *code);
  auto written =
      co_await (lane->write_all(header) || clock.sleep_until(clock.now() + kLaneOpenTimeout));
  // Reset explicitly, because merely dropping the half would finish it and show the peer a normal
  // end after a partial header.
  if (written.index() == 1) {
    (void)lane->reset(0);
    co_return fail("timed out writing a session header");
  }
  if (auto& w = std::get<0>(written); !w) {
    (void)lane->reset(0);
    co_return std::unexpected(w.error().to_error());
  }
  co_return lane;
}

asio::awaitable<Result<RecvStreamPtr>> wait_for_peer_lane(InboxReceiver<IncomingLane>& inbox,
                                                          Clock& clock, Clock::duration timeout) {
  // Fixed once, so wake-ups that bring no lane don't extend the wait.
  const auto deadline = clock.now() + timeout;
  for (;;) {
    // Checked before the end and the deadline, so a lane already queued is returned even with a
    // zero timeout or after the last sender has gone. An empty receiver counts as ended and never
    // reaches the wait.
    if (auto lane = inbox.try_receive()) co_return std::move(lane->stream);
    if (inbox.ended()) co_return fail("the session ended");
    if (clock.now() >= deadline) co_return fail("the peer didn't open its lane");
    co_await (inbox.wait() || clock.sleep_until(deadline));
  }
}

asio::awaitable<std::optional<LaneHeader>> read_lane_header(RecvStreamPtr stream, Clock& clock) {
  std::array<std::uint8_t, kLaneHeaderSize> header{};
  auto read = co_await (stream->read_exact(header) ||
                        clock.sleep_until(clock.now() + kLaneHeaderTimeout));
  // The index is tested first because `std::get<0>` throws when the timer won. A stream that ends
  // inside the header is treated like one that timed out.
  if (read.index() == 1 || !std::get<0>(read)) {
    stream->stop(0);
    co_return std::nullopt;
  }
  auto kind = lane_kind_from_code(header[8]);
  if (!kind) {
    stream->stop(0);
    co_return std::nullopt;
  }
  co_return LaneHeader{read_u64le(header.data()), *kind, std::move(stream)};
}

namespace {

// The shared loop of both acceptors: accepted streams get a header read
// each, run concurrently in `reads`; datagrams are handed on as they come.
// Ends when the connection does (either read fails).
template <class OnLane, class OnDatagram>
asio::awaitable<void> accept_loop(ConnPtr conn, Clock& clock, RecvStreamPtr first, OnLane on_lane,
                                  OnDatagram on_datagram) {
  auto executor = co_await asio::this_coro::executor;
  TaskSet reads(executor, "corvane_link::lanes");
  // One slow header doesn't hold up later streams, so lanes may be routed in a different order
  // from the one they were accepted in.
  auto read_one = [&reads, &clock, on_lane](RecvStreamPtr stream) {
    // The stream, clock and route are parameters, not captures: the coroutine keeps its parameters
    // in its own frame, whereas captures would die with this temporary lambda while the read still
    // runs.
    reads.spawn("lane header", [](RecvStreamPtr s, Clock& c, OnLane route) -> asio::awaitable<void> {
      auto header = co_await read_lane_header(std::move(s), c);
      if (header) route(std::move(*header));
    }(std::move(stream), clock, on_lane));
  };
  if (first) read_one(std::move(first));
  // Both loops are named lambdas because their coroutines use the captures through the closure,
  // which must outlive the co_await below.
  auto streams = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto s = co_await conn->accept_uni();
      if (!s) co_return;
      read_one(std::move(*s));
    }
  };
  auto datagrams = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await conn->read_datagram();
      if (!d) co_return;
      on_datagram(std::move(*d));
    }
  };
  co_await first_of(streams() || datagrams());
  reads.stop();
}

}  // namespace

asio::awaitable<void> run_relay_lane_acceptor(ConnPtr conn, std::shared_ptr<LaneRegistry> registry,
                                              Clock& clock) {
  // Named, not temporaries inside the co_await: GCC 12 mishandles the
  // lifetime of temporaries with destructors in a co_await expression.
  auto on_lane = [registry](LaneHeader h) {
    registry->route_lane(h.session_id, h.kind, std::move(h.stream));
  };
  auto on_datagram = [registry](Bytes d) { registry->route_datagram(std::move(d)); };
  auto loop = accept_loop(std::move(conn), clock, nullptr, std::move(on_lane), std::move(on_datagram));
  co_await std::move(loop);
}

asio::awaitable<void> run_direct_lane_acceptor(ConnPtr conn, std::uint64_t session_id,
                                               LaneSenders senders, RecvStreamPtr first,
                                               Clock& clock) {
  // `on_lane` is copied for each stream, so the senders sit behind one shared pointer. While they
  // are held here, the session's inboxes don't report their end.
  auto shared = std::make_shared<LaneSenders>(std::move(senders));
  auto on_lane = [shared, session_id](LaneHeader h) {
    // This connection belongs to one session, so a lane with another id is stopped at once and not
    // parked.
    if (h.session_id != session_id) {
      h.stream->stop(0);
      return;
    }
    deliver_lane(*shared, h.kind, std::move(h.stream), true);
  };
  auto on_datagram = [shared, session_id](Bytes d) {
    if (d.size() < 8 || read_u64le(d.data()) != session_id) return;
    deliver_datagram(*shared, std::move(d), true);
  };
  auto loop = accept_loop(std::move(conn), clock, std::move(first), std::move(on_lane),
                          std::move(on_datagram));
  co_await std::move(loop);
}

AcceptorHandle::AcceptorHandle(asio::any_io_executor executor, std::string name,
                               asio::awaitable<void> task)
    : tasks_(std::make_unique<TaskSet>(executor, "corvane_link::lanes")) {
  tasks_->spawn(std::move(name), std::move(task));
}

std::pair<std::shared_ptr<LaneRegistry>, std::unique_ptr<AcceptorHandle>> spawn_lane_acceptor(
    asio::any_io_executor executor, ConnPtr conn, Clock& clock) {
  auto registry = std::make_shared<LaneRegistry>(clock);
  // The coroutine gets its own copy of the registry pointer, so moving `registry` into the result
  // afterwards is fine. It keeps only a reference to `clock`, which must outlive the task.
  auto handle = std::make_unique<AcceptorHandle>(
      executor, "relay lane acceptor", run_relay_lane_acceptor(std::move(conn), registry, clock));
  return {std::move(registry), std::move(handle)};
}

}  // namespace corvane::link
