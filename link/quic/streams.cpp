// Streams: the connection core's stream operations and the send and
// receive halves handed to users.
#include "link/quic/internal.h"

namespace corvane::link::quic {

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
  if (bidi) s->recv_window = initial_stream_window();
  note_recv(*s);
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
  unread_ -= dropped;
  note_recv(s);
  if (conn_ && phase_ < Phase::Closing) {
    if (!s.closed && !s.fin_received && !s.reset_code) {
      ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
    }
    if (dropped > 0 && !transport_.forwarder) ngtcp2_conn_extend_max_offset(conn_, dropped);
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
  consumed(s, n);
  return n;
}

void ConnCore::consumed(StreamState& s, std::uint64_t n) {
  s.buffered -= n;
  unread_ -= n;
  if (!conn_ || phase_ >= Phase::Closing || n == 0) {
    note_recv(s);
    return;
  }
  if (!s.closed) {
    std::uint64_t grow = 0;
    if (transport_.forwarder && !s.fin_received && !s.reset_code) {
      const std::uint64_t budget = transport_.receive_window;
      const std::uint64_t room = recv_credit_ < budget ? budget - recv_credit_ : 0;
      const std::uint64_t to_full =
          transport_.stream_receive_window > s.recv_window ? transport_.stream_receive_window - s.recv_window : 0;
      grow = std::min({n, room, to_full});
      s.recv_window += grow;
    }
    ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n + grow);
  }
  if (!transport_.forwarder) ngtcp2_conn_extend_max_offset(conn_, n);
  note_recv(s);
  schedule_write();
}

Bytes ConnCore::take_chunk(StreamState& s, std::size_t max) {
  auto& f = s.incoming.front();
  // The last block may still be filling, and a small one handed over would
  // keep its whole reserved block alive wherever it goes next: those are
  // copied.
  const bool whole = s.front_pos == 0 && f.size() <= max && (s.incoming.size() > 1 || f.size() >= kReceiveBlock / 2);
  if (!whole) {
    Bytes out(std::min(max, f.size() - s.front_pos));
    take(s, out);
    return out;
  }
  Bytes out = std::move(f);
  s.incoming.pop_front();
  consumed(s, out.size());
  return out;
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
    if (!core->send_window_full(*s)) {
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

namespace {

// Waits until stream `id` has bytes buffered (true) or has reached its end
// (false); nothing suspends between the answer and the caller's take.
asio::awaitable<std::expected<bool, StreamError>> wait_readable(const std::shared_ptr<ConnCore>& core,
                                                                std::int64_t id) {
  for (;;) {
    StreamState* s = core->stream(id);
    if (s == nullptr || s->stopped) co_return std::unexpected(StreamError::closed_stream());
    if (s->buffered > 0) co_return true;
    if (s->reset_code) co_return std::unexpected(StreamError::reset(clamp_code(*s->reset_code)));
    if (s->fin_received) {
      s->reached_end = true;
      co_return false;
    }
    if (core->ended()) co_return std::unexpected(StreamError::connection_lost(core->lost_text()));
    if (s->closed) co_return std::unexpected(StreamError::closed_stream());
    co_await s->recv_signal.wait();
  }
}

}  // namespace

asio::awaitable<std::expected<std::size_t, StreamError>> QuicRecvStream::read_some(
    std::span<std::uint8_t> buffer) {
  if (!user_) co_return std::unexpected(StreamError::closed_stream());
  auto core = user_->core;
  if (buffer.empty()) {
    StreamState* s = core->stream(id_);
    if (s == nullptr || s->stopped) co_return std::unexpected(StreamError::closed_stream());
    co_return std::size_t{0};
  }
  auto readable = co_await wait_readable(core, id_);
  if (!readable) co_return std::unexpected(readable.error());
  if (!*readable) co_return std::size_t{0};
  co_return core->take(*core->stream(id_), buffer);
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

asio::awaitable<std::expected<Bytes, StreamError>> QuicRecvStream::read_chunk(std::size_t max) {
  if (!user_) co_return std::unexpected(StreamError::closed_stream());
  auto core = user_->core;
  if (max == 0) {
    StreamState* s = core->stream(id_);
    if (s == nullptr || s->stopped) co_return std::unexpected(StreamError::closed_stream());
    co_return Bytes{};
  }
  auto readable = co_await wait_readable(core, id_);
  if (!readable) co_return std::unexpected(readable.error());
  if (!*readable) co_return Bytes{};
  co_return core->take_chunk(*core->stream(id_), max);
}

void QuicRecvStream::stop(std::uint64_t code) {
  StreamState* s = user_ ? user_->core->stream(id_) : nullptr;
  if (s != nullptr) user_->core->stop(*s, code);
}

}  // namespace corvane::link::quic
