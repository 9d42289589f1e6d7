/*
 * Implements a one-way byte pipe and a pair of connections built from such pipes, all in memory.
 * The two halves of a pipe and its probes share one PipeState: writes append to its buffer, reads
 * take from the front, and each half rings a notifier when the other may be able to go on. Both
 * ends of a connection share one FakeConnState; opening a stream makes a pipe, keeps its probe on
 * the opener's side and queues the receive half for the peer to accept. Mutexes guard the plain
 * fields and are released before a coroutine waits, so each wait sits in a loop that checks the
 * state again.
 */
#include "link/fake_lane_conn.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/channel.h"
#include "base/notifier.h"

namespace corvane::link::testing {

namespace asio = boost::asio;

// Owned jointly by the halves and the probes, so a test can still inspect a pipe after both halves
// are gone.
struct PipeState {
  explicit PipeState(asio::any_io_executor ex) : readable(ex), writable(ex) {}
  mutable std::mutex mutex;
  std::deque<std::uint8_t> buffer;
  // Grows with each write and isn't shortened by reads or by a stop, unlike `buffer`.
  Bytes written;
  bool finished = false;
  std::optional<std::uint32_t> reset_code;
  std::optional<std::uint32_t> stop_code;
  std::optional<StreamError> read_error;
  bool stalled = false;
  std::int32_t priority = 0;
  Notifier readable;
  Notifier writable;
};

Bytes PipeProbe::written() const {
  std::lock_guard lock(s_->mutex);
  return s_->written;
}
std::optional<std::uint32_t> PipeProbe::stop_code() const {
  std::lock_guard lock(s_->mutex);
  return s_->stop_code;
}
std::optional<std::uint32_t> PipeProbe::reset_code() const {
  std::lock_guard lock(s_->mutex);
  return s_->reset_code;
}
bool PipeProbe::finished() const {
  std::lock_guard lock(s_->mutex);
  return s_->finished;
}
std::int32_t PipeProbe::priority() const {
  std::lock_guard lock(s_->mutex);
  return s_->priority;
}
void PipeProbe::stall_writes(bool on) {
  {
    std::lock_guard lock(s_->mutex);
    s_->stalled = on;
  }
  // Rung when stalling is switched on as well; a writer woken by that finds `stalled` set and
  // waits again.
  s_->writable.notify();
}
void PipeProbe::fail_reads(StreamError error) {
  {
    std::lock_guard lock(s_->mutex);
    s_->read_error = std::move(error);
  }
  s_->readable.notify();
}

namespace {

class FakeSend final : public LaneSendStream {
 public:
  explicit FakeSend(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  // Dropping the half counts as a normal finish unless it was reset, so a waiting reader sees the
  // end of the stream instead of hanging.
  ~FakeSend() override {
    std::lock_guard lock(s_->mutex);
    if (!s_->reset_code) s_->finished = true;
    s_->readable.notify();
  }
  std::expected<void, StreamWriteError> set_priority(std::int32_t p) override {
    std::lock_guard lock(s_->mutex);
    s_->priority = p;
    return {};
  }
  // `bytes` lives in this coroutine's frame, which keeps the span given to write_all valid while a
  // stalled write waits.
  asio::awaitable<std::expected<void, StreamWriteError>> write_chunk(Bytes bytes) override {
    co_return co_await write_all(bytes);
  }
  // Appends the whole span in one step once it may write, with no limit on the buffer. A stalled
  // call copies the bytes only after it wakes, so the caller must keep them alive until then.
  asio::awaitable<std::expected<void, StreamWriteError>> write_all(
      std::span<const std::uint8_t> bytes) override {
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        // Checked before the closed state, so a writer on a stopped stream learns the reader's
        // code even if the stream was finished too. It also comes before the stall check, so a
        // stop ends a stalled write.
        if (s_->stop_code) co_return std::unexpected(StreamWriteError::stopped(*s_->stop_code));
        if (s_->finished || s_->reset_code) co_return std::unexpected(StreamWriteError::closed_stream());
        if (!s_->stalled) {
          s_->buffer.insert(s_->buffer.end(), bytes.begin(), bytes.end());
          s_->written.insert(s_->written.end(), bytes.begin(), bytes.end());
          s_->readable.notify();
          co_return std::expected<void, StreamWriteError>{};
        }
      }
      co_await s_->writable.wait();
    }
  }
  // Buffered bytes stay readable after a finish or a reset; the reader meets the end only when the
  // buffer is empty. The first of the two wins, and a later call of either fails as closed.
  std::expected<void, StreamWriteError> finish() override {
    std::lock_guard lock(s_->mutex);
    if (s_->finished || s_->reset_code) return std::unexpected(StreamWriteError::closed_stream());
    s_->finished = true;
    s_->readable.notify();
    return {};
  }
  std::expected<void, StreamWriteError> reset(std::uint32_t code) override {
    std::lock_guard lock(s_->mutex);
    if (s_->finished || s_->reset_code) return std::unexpected(StreamWriteError::closed_stream());
    s_->reset_code = code;
    s_->readable.notify();
    return {};
  }

 private:
  std::shared_ptr<PipeState> s_;
};

class FakeRecv final : public LaneRecvStream {
 public:
  explicit FakeRecv(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~FakeRecv() override {
    std::lock_guard lock(s_->mutex);
    // Dropping the half before the end was reached acts as a stop with code 0. With 3 bytes unread
    // on a finished stream the buffer isn't empty, so the stop is recorded; a code set earlier is
    // kept.
    const bool at_end = s_->buffer.empty() && (s_->finished || s_->reset_code);
    if (!at_end && !s_->stop_code) s_->stop_code = 0;
    s_->writable.notify();
  }
  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(
      std::span<std::uint8_t> out) override {
    // An empty span gives 0 without waiting, so 0 means the end only for a caller that asked for
    // at least one byte.
    if (out.empty()) co_return std::size_t{0};
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        // The order of these checks sets what the reader sees: a stop hides everything else,
        // buffered bytes come before an error, and an injected error comes before a reset or a
        // finish. None of these states is cleared by reading, so later reads give the same answer.
        if (s_->stop_code) co_return std::size_t{0};
        if (!s_->buffer.empty()) {
          // Takes what is there and doesn't wait to fill `out`: with 10 bytes buffered and room
          // for 4, it returns 4 and leaves 6.
          const std::size_t n = std::min(out.size(), s_->buffer.size());
          std::copy_n(s_->buffer.begin(), n, out.begin());
          s_->buffer.erase(s_->buffer.begin(), s_->buffer.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (s_->read_error) co_return std::unexpected(*s_->read_error);
        if (s_->reset_code) co_return std::unexpected(StreamError::reset(*s_->reset_code));
        if (s_->finished) co_return std::size_t{0};
      }
      co_await s_->readable.wait();
    }
  }
  asio::awaitable<std::expected<void, StreamError>> read_exact(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      auto r = co_await read_some(out.subspan(got));
      if (!r) co_return std::unexpected(r.error());
      // The span passed to read_some is never empty here, so 0 is the end. If 8 bytes are wanted
      // and the stream finishes after 5, the call fails and those 5 are already consumed.
      if (*r == 0) co_return std::unexpected(StreamError::closed_stream());
      got += *r;
    }
    co_return std::expected<void, StreamError>{};
  }
  // The first code stays. Unread bytes are thrown away, and a stalled writer is woken so that it
  // fails with the code.
  void stop(std::uint32_t code) override {
    std::lock_guard lock(s_->mutex);
    if (!s_->stop_code) s_->stop_code = code;
    s_->buffer.clear();
    s_->writable.notify();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

}  // namespace

FakePipe make_fake_pipe(asio::any_io_executor executor) {
  auto s = std::make_shared<PipeState>(executor);
  return FakePipe{std::make_unique<FakeSend>(s), std::make_unique<FakeRecv>(s), PipeProbe(s)};
}

// sides[i] belongs to end i: the queues hold what it receives, the other fields are its own
// controls and records. The mutex guards `close` and those fields, while the channels are used
// without it.
struct FakeConnState {
  struct Side {
    Side(asio::any_io_executor ex)
        : incoming(ex, SIZE_MAX), datagrams(ex, 64), unblocked(ex), room_freed(ex) {}
    Channel<RecvStreamPtr> incoming;  // streams the peer opened
    Channel<Bytes> datagrams;         // datagrams the peer sent
    Notifier unblocked;
    Notifier room_freed;
    bool open_blocked = false;
    // Changes only through set_datagram_room; sending a datagram doesn't use it up.
    std::size_t room = 1200 * 128;
    std::vector<PipeProbe> opened;
    std::vector<Bytes> sent;
  };
  explicit FakeConnState(asio::any_io_executor ex) : executor(ex), sides{Side(ex), Side(ex)} {}
  asio::any_io_executor executor;
  mutable std::mutex mutex;
  Side sides[2];
  std::optional<RelayClose> close;
};

namespace {
// Explains why a receive came back empty. close() stores its reason before it closes the channels,
// so the reason is found here; the fallback text covers a channel that ended without one.
template <class T>
std::expected<T, RelayClose> closed_with(const FakeConnState& s) {
  std::lock_guard lock(s.mutex);
  return std::unexpected(s.close.value_or(RelayClose{std::nullopt, "connection closed"}));
}
}  // namespace

asio::awaitable<RelayClose> FakeConn::closed() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->close) co_return *shared_->close;
    }
    // Closing closes the incoming channel, which ends this wait.
    auto& side = shared_->sides[side_];
    if (side.incoming.closed()) continue;
    // set_open_blocked rings the same notifier, so waking up doesn't prove a close; the loop looks
    // again.
    co_await side.unblocked.wait();
  }
}

asio::awaitable<Result<SendStreamPtr>> FakeConn::open_uni() {
  auto& mine = shared_->sides[side_];
  auto& peer = shared_->sides[1 - side_];
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->close) co_return std::unexpected(shared_->close->to_error());
      if (!mine.open_blocked) break;
    }
    co_await mine.unblocked.wait();
  }
  FakePipe pipe = make_fake_pipe(shared_->executor);
  {
    std::lock_guard lock(shared_->mutex);
    // Recorded before the peer can accept the stream, so a test that holds the accepted half also
    // finds its probe in opened().
    mine.opened.push_back(pipe.probe);
  }
  peer.incoming.try_send(std::move(pipe.recv));
  // A member of a local object isn't moved implicitly on return, so the move-only stream pointer
  // needs std::move.
  co_return std::move(pipe.send);
}

asio::awaitable<std::expected<RecvStreamPtr, RelayClose>> FakeConn::accept_uni() {
  auto s = co_await shared_->sides[side_].incoming.receive();
  if (!s) co_return closed_with<RecvStreamPtr>(*shared_);
  co_return std::move(*s);
}

asio::awaitable<std::expected<Bytes, RelayClose>> FakeConn::read_datagram() {
  auto d = co_await shared_->sides[side_].datagrams.receive();
  if (!d) co_return closed_with<Bytes>(*shared_);
  co_return std::move(*d);
}

std::expected<void, DatagramSendError> FakeConn::send_datagram(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->close) return std::unexpected(DatagramSendError::connection_lost(shared_->close->text()));
    shared_->sides[side_].sent.emplace_back(bytes.begin(), bytes.end());
  }
  // The result of try_send is not used, so sent_datagrams() lists the datagram whether or not the
  // peer's queue took it.
  shared_->sides[1 - side_].datagrams.try_send(Bytes(bytes.begin(), bytes.end()));
  return {};
}

asio::awaitable<std::expected<void, DatagramSendError>> FakeConn::send_datagram_wait(
    std::span<const std::uint8_t> bytes) {
  co_return send_datagram(bytes);
}

std::size_t FakeConn::datagram_room() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sides[side_].room;
}

asio::awaitable<void> FakeConn::datagram_room_freed() {
  // Ends at the next set_datagram_room call whatever its value, so the caller has to read
  // datagram_room() again.
  co_await shared_->sides[side_].room_freed.wait();
}

void FakeConn::set_open_blocked(bool blocked) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sides[side_].open_blocked = blocked;
  }
  shared_->sides[side_].unblocked.notify();
}

void FakeConn::set_datagram_room(std::size_t bytes) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sides[side_].room = bytes;
  }
  shared_->sides[side_].room_freed.notify();
}

std::vector<PipeProbe> FakeConn::opened() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sides[side_].opened;
}

std::vector<Bytes> FakeConn::sent_datagrams() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sides[side_].sent;
}

// Goes straight into this end's queue and leaves no entry in the peer's sent_datagrams().
void FakeConn::inject_datagram(Bytes datagram) {
  shared_->sides[side_].datagrams.try_send(std::move(datagram));
}

// The first reason wins and later calls do nothing. It is stored before anything is woken, so
// accept_uni, read_datagram, closed() and a blocked open_uni all find it. Pipes already open are
// left alone and go on working.
void FakeConn::close(RelayClose why) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->close) return;
    shared_->close = std::move(why);
  }
  for (auto& side : shared_->sides) {
    side.incoming.close();
    side.datagrams.close();
    side.unblocked.notify();
  }
}

std::pair<std::shared_ptr<FakeConn>, std::shared_ptr<FakeConn>> make_fake_conn_pair(
    asio::any_io_executor executor) {
  auto shared = std::make_shared<FakeConnState>(executor);
  return {std::make_shared<FakeConn>(shared, 0), std::make_shared<FakeConn>(shared, 1)};
}

}  // namespace corvane::link::testing
