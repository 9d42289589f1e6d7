#include "link/ws/link.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.h"
#include "base/wake_once.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace corvane::link::ws {
namespace {

constexpr std::string_view kLogTarget = "corvane_link::relay_conn";

using Waiter = WakeOnce;

using WaitList = std::vector<std::shared_ptr<Waiter>>;

// Collects the waiters to wake under the link mutex and wakes them after it
// is released (declare it before the lock).
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  ~Wakeups() {
    for (auto& w : list_) w->wake();
  }
  void take(WaitList& l) {
    for (auto& w : l) list_.push_back(std::move(w));
    l.clear();
  }

 private:
  WaitList list_;
};

// Waits until `check(lists, wakeups)`, run under `mu`, answers true. When it
// answers false it names in `lists` the wait lists whose change may make it
// true; their owners must outlive the wait. Cancellation ends the wait with
// an exception and leaves nothing registered.
template <class Check>
awaitable<void> wait_until(std::mutex& mu, Check check) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto w = std::make_shared<Waiter>(ex);
    std::vector<WaitList*> lists;
    {
      Wakeups wakeups;
      std::lock_guard lock(mu);
      if (check(lists, wakeups)) co_return;
      for (auto* l : lists) l->push_back(w);
    }
    struct Unlist {
      std::mutex& mu;
      std::shared_ptr<Waiter>& w;
      std::vector<WaitList*>& lists;
      ~Unlist() {
        std::lock_guard lock(mu);
        for (auto* l : lists) std::erase(*l, w);
      }
    } unlist{mu, w, lists};
    co_await w->wait();
  }
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  // Replaces every invalid sequence with U+FFFD.
  std::string out;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t c = bytes[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) ok = false;
      else cp = cp << 6 | (bytes[i + k] & 0x3f);
    }
    if (ok) {
      ok = !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
             cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff));
    }
    if (!ok) { out += "\xef\xbf\xbd"; ++i; continue; }
    out.append(reinterpret_cast<const char*>(&bytes[i]), len);
    i += len;
  }
  return out;
}

std::atomic<std::uint64_t> g_next_serial{1};

}  // namespace

// A received payload: a view into a received message, which it keeps alive.
// `held` bytes count against the receive budgets until the payload has been
// read or discarded (the whole message, header included, for a payload the
// reader queued; 0 once released).
struct Chunk {
  std::shared_ptr<const Bytes> message;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::size_t held = 0;
  const std::uint8_t* data() const { return message->data() + offset; }
};

struct StreamEvent {
  enum class Kind { Data, End, Reset };
  Kind kind = Kind::Data;
  Chunk data;
  std::uint32_t code = 0;
};

// A receive stream's event queue (guarded by the link mutex).
struct EventQueue {
  std::deque<StreamEvent> items;
  std::size_t bytes = 0;         // held by the items and by the chunk being read
  bool sender_closed = false;    // the link's reader will send nothing more
  bool receiver_closed = false;  // the receive half was stopped or dropped
  WaitList readers;
  WaitList writers;
};

// The stop code the peer sent for a stream this side opened (guarded by the
// link mutex). `sender_gone` once no code can come any more.
struct StopCell {
  std::optional<std::uint32_t> code;
  bool sender_gone = false;
  WaitList waiters;
};

enum Out { kUrgent = 0, kDatagram = 1, kBulk = 2 };
constexpr std::size_t kOutDepth[3] = {kUrgentDepth, kDatagramDepth, kBulkDepth};

class LinkCore : public std::enable_shared_from_this<LinkCore> {
 public:
  LinkCore(tcp::endpoint remote, beast::role_type role, Clock& clock)
      : clock(clock), remote(std::move(remote)), serial(g_next_serial.fetch_add(1)),
        held_is_activity(role == beast::role_type::server) {
    control_events = std::make_shared<EventQueue>();
    control_stop = std::make_shared<StopCell>();
    control_stop->sender_gone = true;  // nothing can stop the control stream
    last_rx = clock.now();
  }

  Clock& clock;
  const tcp::endpoint remote;
  const std::uint64_t serial;
  // The relay's side of a link (the server role) forwards what it reads to
  // other links, which end by their own idle limits: while its reader waits
  // for one of them to make room, the peer is not idle, it is held back. A
  // client's reader waits for its own application instead, and a client
  // whose application stopped reading ends the link by the idle limit.
  const bool held_is_activity;

  std::mutex mu;
  // Outgoing frames, taken by the writer.
  std::deque<Bytes> out[3];
  bool out_closed = false;  // the writer has ended
  WaitList out_space;       // producers waiting for room
  WaitList writer_waiters;  // the writer waiting for frames
  // The end of the link.
  std::optional<RelayClose> reason;
  WaitList close_waiters;
  std::atomic<bool> closing{false};
  // Streams the peer opened, waiting to be accepted.
  struct Incoming {
    std::uint32_t id;
    std::shared_ptr<EventQueue> events;
  };
  std::deque<Incoming> accept_queue;
  bool accept_closed = false;
  WaitList accept_waiters;
  std::deque<Chunk> datagrams_in;
  bool datagrams_closed = false;
  WaitList datagram_waiters;
  // Received bytes held for readers: every stream's, and the datagrams' share.
  std::size_t in_bytes = 0;
  std::size_t datagram_bytes = 0;
  WaitList recv_room;  // the reader waiting for received bytes to be consumed
  // The control stream pair, taken once.
  bool control_taken = false;
  std::shared_ptr<EventQueue> control_events;
  std::shared_ptr<StopCell> control_stop;
  // Streams this side opened that can still be stopped by the peer.
  std::unordered_map<std::uint32_t, std::shared_ptr<StopCell>> send_table;
  std::atomic<std::uint32_t> next_stream_id{1};
  // Time of the last message from the peer (control frames included).
  Clock::time_point last_rx;
  // The reader waits for room for a frame it read (and reads nothing).
  bool reader_held = false;
  // Bytes waiting in the socket when the idle watch last looked, since the
  // last message read.
  std::size_t pending_seen = 0;
  // Under `mu`: a message from the peer was read.
  void received_locked() {
    last_rx = clock.now();
    pending_seen = 0;
  }
  int tasks_running = 0;
  WaitList tasks_waiters;
  // The WebSocket close code the writer sends when the link ends.
  std::uint16_t ws_close_code = websocket::close_code::none;

  // Under `mu`. The first reason wins.
  void set_reason_locked(RelayClose r, Wakeups& wk) {
    if (reason) return;
    reason = std::move(r);
    wk.take(close_waiters);
    wk.take(writer_waiters);
    wk.take(out_space);
    wk.take(accept_waiters);
    wk.take(datagram_waiters);
  }
  void set_reason(RelayClose r) {
    Wakeups wk;
    std::lock_guard lock(mu);
    set_reason_locked(std::move(r), wk);
  }
  std::string close_text_locked() const {
    return reason ? reason->text() : std::string("connection closed");
  }

  // Under `mu`. Takes `chunk`'s bytes out of the budgets of `q` (nothing for a
  // datagram) and of the link.
  void release_locked(EventQueue* q, Chunk& chunk, Wakeups& wk) {
    if (chunk.held == 0) return;
    if (q) q->bytes -= chunk.held;
    in_bytes -= chunk.held;
    chunk.held = 0;
    wk.take(recv_room);
  }

  enum class Push { Ok, Full, Closed };
  // Under `mu`. `overflow` lets one-shot end frames past the depth so that
  // finishing, resetting and stopping never wait.
  Push push_locked(Out q, Bytes&& frame, Wakeups& wk, bool overflow = false) {
    if (out_closed) return Push::Closed;
    if (!overflow && out[q].size() >= kOutDepth[q]) return Push::Full;
    out[q].push_back(std::move(frame));
    wk.take(writer_waiters);
    return Push::Ok;
  }
  void push_end_frame(Out q, Bytes frame) {
    Wakeups wk;
    std::lock_guard lock(mu);
    push_locked(q, std::move(frame), wk, true);
  }

  awaitable<RelayClose> wait_closed() {
    RelayClose r;
    co_await wait_until(mu, [&](std::vector<WaitList*>& lists, Wakeups&) {
      if (reason) {
        r = *reason;
        return true;
      }
      lists.push_back(&close_waiters);
      return false;
    });
    co_return r;
  }

  void close_from_here(std::uint32_t code, std::string_view why) {
    if (closing.exchange(true)) return;
    Wakeups wk;
    std::lock_guard lock(mu);
    // The frame's reason is cut to what a message can carry; the local
    // record keeps it whole.
    push_locked(kUrgent, wss_close_frame(code, why.substr(0, kMaxMessage - 5)), wk, true);
    set_reason_locked(RelayClose{code, std::string(why)}, wk);
  }

  void task_ended() {
    Wakeups wk;
    std::lock_guard lock(mu);
    --tasks_running;
    wk.take(tasks_waiters);
  }
};

// The users' share of a link: when the last WssConn copy and stream half are
// gone, the link ends.
class LinkHandle {
 public:
  explicit LinkHandle(std::shared_ptr<LinkCore> core) : core(std::move(core)) {}
  ~LinkHandle() { core->set_reason(RelayClose{std::nullopt, "connection dropped"}); }
  const std::shared_ptr<LinkCore> core;
};

struct SendState {
  std::shared_ptr<LinkHandle> handle;
  bool control = false;
  std::uint32_t id = 0;
  std::shared_ptr<StopCell> stop;
  std::int32_t priority = 0;
  bool finished = false;
  std::optional<Out> queue;

  LinkCore& core() { return *handle->core; }
  Out choose_queue() {
    if (!queue) queue = control || priority > 0 ? kUrgent : kBulk;
    return *queue;
  }
  void remove_from_table() {
    if (control) return;
    auto& c = core();
    Wakeups wk;
    std::lock_guard lock(c.mu);
    auto it = c.send_table.find(id);
    if (it != c.send_table.end() && it->second == stop) c.send_table.erase(it);
    stop->sender_gone = true;
    wk.take(stop->waiters);
  }
};

struct RecvState {
  std::shared_ptr<LinkHandle> handle;
  bool control = false;
  std::uint32_t id = 0;
  std::shared_ptr<EventQueue> events;
  Chunk current;
  bool reset_seen = false;
  std::uint32_t reset_code = 0;
  bool finished = false;
  bool stopped = false;

  LinkCore& core() { return *handle->core; }

  // The next event; nothing once the queue is closed and drained, or the link
  // has ended and nothing is queued.
  awaitable<std::optional<StreamEvent>> next_event() {
    auto& c = core();
    std::optional<StreamEvent> ev;
    co_await wait_until(c.mu, [&](std::vector<WaitList*>& lists, Wakeups& wk) {
      if (!events->items.empty()) {
        ev = std::move(events->items.front());
        events->items.pop_front();
        wk.take(events->writers);
        return true;
      }
      if (events->sender_closed || c.reason) return true;
      lists.push_back(&events->readers);
      lists.push_back(&c.close_waiters);
      return false;
    });
    co_return ev;
  }

  std::optional<std::string> close_text() {
    auto& c = core();
    std::lock_guard lock(c.mu);
    if (c.reason) return c.reason->text();
    return std::nullopt;
  }

  // The current chunk has been read to its end (or was empty).
  void drop_current() {
    if (current.held != 0) {
      auto& c = core();
      Wakeups wk;
      std::lock_guard lock(c.mu);
      c.release_locked(events.get(), current, wk);
    }
    current = Chunk{};
  }
};

// ---- send half ----

WssSendStream::WssSendStream(std::unique_ptr<SendState> s) : s_(std::move(s)) {}
WssSendStream::WssSendStream(WssSendStream&&) noexcept = default;
WssSendStream& WssSendStream::operator=(WssSendStream&& o) noexcept {
  if (this != &o) {
    WssSendStream old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

WssSendStream::~WssSendStream() {
  if (!s_) return;
  if (!s_->finished) finish();
  s_->remove_from_table();
}

bool WssSendStream::is_control() const { return s_->control; }
std::uint32_t WssSendStream::id() const { return s_->id; }

std::expected<void, StreamWriteError> WssSendStream::set_priority(std::int32_t priority) {
  s_->priority = priority;
  return {};
}

awaitable<std::expected<std::size_t, StreamWriteError>> WssSendStream::write_some(
    std::span<const std::uint8_t> bytes) {
  auto& s = *s_;
  auto& c = s.core();
  {
    std::lock_guard lock(c.mu);
    if (s.finished) co_return std::unexpected(StreamWriteError::closed_stream());
    if (!s.control && s.stop->code) co_return std::unexpected(StreamWriteError::stopped(*s.stop->code));
    if (c.reason) co_return std::unexpected(StreamWriteError::connection_lost(c.reason->text()));
  }
  if (bytes.empty()) co_return 0;
  const std::size_t n = std::min(bytes.size(), kMaxDataPerFrame);
  Bytes frame = s.control ? wss_control_data_frame(bytes.first(n))
                          : wss_data_frame(s.id, bytes.first(n));
  const Out q = s.choose_queue();
  std::optional<StreamWriteError> error;
  co_await wait_until(c.mu, [&](std::vector<WaitList*>& lists, Wakeups& wk) {
    if (!s.control) {
      if (s.stop->code) {
        s.finished = true;
        error = StreamWriteError::stopped(*s.stop->code);
        return true;
      }
      if (s.stop->sender_gone && !c.reason) {
        error = StreamWriteError::closed_stream();
        return true;
      }
    }
    // A link that has ended takes no more data, even while its writer drains.
    if (c.reason || c.out_closed) {
      error = StreamWriteError::connection_lost(c.close_text_locked());
      return true;
    }
    if (c.push_locked(q, std::move(frame), wk) == LinkCore::Push::Ok) return true;
    lists.push_back(&c.out_space);
    if (!s.control) lists.push_back(&s.stop->waiters);
    return false;
  });
  if (error) co_return std::unexpected(*error);
  co_return n;
}

awaitable<std::expected<void, StreamWriteError>> WssSendStream::write_all(
    std::span<const std::uint8_t> bytes) {
  // Checks the stream's state even for an empty buffer.
  do {
    auto n = co_await write_some(bytes);
    if (!n) co_return std::unexpected(n.error());
    bytes = bytes.subspan(*n);
  } while (!bytes.empty());
  co_return std::expected<void, StreamWriteError>{};
}

awaitable<std::expected<void, StreamWriteError>> WssSendStream::write_chunk(Bytes bytes) {
  co_return co_await write_all(bytes);
}

std::expected<void, StreamWriteError> WssSendStream::finish() {
  auto& s = *s_;
  if (s.finished) return {};
  s.finished = true;
  s.core().push_end_frame(s.choose_queue(),
                          s.control ? wss_control_end_frame() : wss_fin_frame(s.id));
  return {};
}

std::expected<void, StreamWriteError> WssSendStream::reset(std::uint32_t code) {
  auto& s = *s_;
  if (s.finished) return {};
  s.finished = true;
  if (s.control) return {};
  s.remove_from_table();
  s.core().push_end_frame(kUrgent, wss_reset_frame(s.id, code));
  return {};
}

awaitable<std::optional<std::uint32_t>> WssSendStream::stopped() {
  auto& s = *s_;
  auto& c = s.core();
  std::optional<std::uint32_t> code;
  co_await wait_until(c.mu, [&](std::vector<WaitList*>& lists, Wakeups&) {
    if (s.stop->code) {
      code = s.stop->code;
      return true;
    }
    if (s.stop->sender_gone || c.reason) return true;
    lists.push_back(&s.stop->waiters);
    lists.push_back(&c.close_waiters);
    return false;
  });
  co_return code;
}

// ---- receive half ----

WssRecvStream::WssRecvStream(std::unique_ptr<RecvState> s) : s_(std::move(s)) {}
WssRecvStream::WssRecvStream(WssRecvStream&&) noexcept = default;
WssRecvStream& WssRecvStream::operator=(WssRecvStream&& o) noexcept {
  if (this != &o) {
    WssRecvStream old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

WssRecvStream::~WssRecvStream() {
  if (!s_) return;
  if (!s_->finished && !s_->stopped && !s_->reset_seen) stop(0);
  auto& c = s_->core();
  Wakeups wk;
  std::lock_guard lock(c.mu);
  auto& q = *s_->events;
  q.receiver_closed = true;
  for (auto& ev : q.items) c.release_locked(&q, ev.data, wk);
  q.items.clear();
  c.release_locked(&q, s_->current, wk);
  wk.take(q.writers);
}

bool WssRecvStream::is_control() const { return s_->control; }
std::uint32_t WssRecvStream::id() const { return s_->id; }

awaitable<std::expected<std::size_t, StreamError>> WssRecvStream::read_some(
    std::span<std::uint8_t> buffer) {
  auto& s = *s_;
  if (buffer.empty()) co_return 0;
  while (s.current.size == 0) {
    if (s.reset_seen) co_return std::unexpected(StreamError::reset(s.reset_code));
    if (s.finished) co_return 0;
    auto ev = co_await s.next_event();
    if (!ev) {
      s.finished = true;
      if (auto text = s.close_text()) co_return std::unexpected(StreamError::connection_lost(*text));
      co_return 0;
    }
    switch (ev->kind) {
      case StreamEvent::Kind::Data:
        s.current = std::move(ev->data);
        if (s.current.size == 0) s.drop_current();
        break;
      case StreamEvent::Kind::End: s.finished = true; co_return 0;
      case StreamEvent::Kind::Reset:
        s.reset_seen = true;
        s.reset_code = ev->code;
        s.finished = true;
        co_return std::unexpected(StreamError::reset(ev->code));
    }
  }
  const std::size_t n = std::min(buffer.size(), s.current.size);
  std::copy_n(s.current.data(), n, buffer.data());
  s.current.offset += n;
  s.current.size -= n;
  if (s.current.size == 0) s.drop_current();
  co_return n;
}

awaitable<std::expected<void, StreamError>> WssRecvStream::read_exact(
    std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = co_await read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(StreamError::closed_stream());
    buffer = buffer.subspan(*n);
  }
  co_return std::expected<void, StreamError>{};
}

void WssRecvStream::stop(std::uint32_t code) {
  auto& s = *s_;
  if (s.finished || s.stopped) return;
  s.stopped = true;
  auto& c = s.core();
  Wakeups wk;
  std::lock_guard lock(c.mu);
  s.events->receiver_closed = true;
  wk.take(s.events->writers);
  if (!s.control) c.push_locked(kUrgent, wss_stop_frame(s.id, code), wk, true);
}

std::size_t WssRecvStream::queued_bytes() const {
  auto& c = s_->core();
  std::lock_guard lock(c.mu);
  return s_->events->bytes;
}

// ---- connection ----

awaitable<RelayClose> WssConn::closed() const { co_return co_await handle_->core->wait_closed(); }

std::optional<RelayClose> WssConn::close_reason() const {
  auto& c = *handle_->core;
  std::lock_guard lock(c.mu);
  return c.reason;
}

awaitable<std::expected<std::pair<WssSendStream, WssRecvStream>, RelayClose>>
WssConn::open_control() {
  auto& c = *handle_->core;
  bool taken;
  {
    std::lock_guard lock(c.mu);
    taken = c.control_taken;
    c.control_taken = true;
  }
  if (taken) co_return std::unexpected(co_await c.wait_closed());
  auto send = std::make_unique<SendState>();
  send->handle = handle_;
  send->control = true;
  send->stop = c.control_stop;
  send->priority = 10;
  auto recv = std::make_unique<RecvState>();
  recv->handle = handle_;
  recv->control = true;
  recv->events = c.control_events;
  co_return std::pair{WssSendStream(std::move(send)), WssRecvStream(std::move(recv))};
}

awaitable<std::expected<WssSendStream, RelayClose>> WssConn::open_uni() {
  auto& c = *handle_->core;
  auto cell = std::make_shared<StopCell>();
  std::uint32_t id;
  {
    Wakeups wk;
    std::lock_guard lock(c.mu);
    if (c.reason) co_return std::unexpected(*c.reason);
    id = c.next_stream_id.fetch_add(1);
    auto& slot = c.send_table[id];
    if (slot) {
      slot->sender_gone = true;
      wk.take(slot->waiters);
    }
    slot = cell;
  }
  Bytes frame = wss_open_stream_frame(id);
  bool queued = false;
  co_await wait_until(c.mu, [&](std::vector<WaitList*>& lists, Wakeups& wk) {
    switch (c.push_locked(kUrgent, std::move(frame), wk)) {
      case LinkCore::Push::Ok: queued = true; return true;
      case LinkCore::Push::Closed: return true;
      case LinkCore::Push::Full: break;
    }
    lists.push_back(&c.out_space);
    return false;
  });
  if (!queued) {
    {
      std::lock_guard lock(c.mu);
      auto it = c.send_table.find(id);
      if (it != c.send_table.end() && it->second == cell) c.send_table.erase(it);
    }
    co_return std::unexpected(co_await c.wait_closed());
  }
  auto s = std::make_unique<SendState>();
  s->handle = handle_;
  s->id = id;
  s->stop = std::move(cell);
  co_return WssSendStream(std::move(s));
}

awaitable<std::expected<WssRecvStream, RelayClose>> WssConn::accept_uni() {
  auto& c = *handle_->core;
  std::optional<LinkCore::Incoming> in;
  co_await wait_until(c.mu, [&](std::vector<WaitList*>& lists, Wakeups&) {
    if (!c.accept_queue.empty()) {
      in = std::move(c.accept_queue.front());
      c.accept_queue.pop_front();
      return true;
    }
    if (c.accept_closed || c.reason) return true;
    lists.push_back(&c.accept_waiters);
    return false;
  });
  if (!in) co_return std::unexpected(co_await c.wait_closed());
  auto s = std::make_unique<RecvState>();
  s->handle = handle_;
  s->id = in->id;
  s->events = std::move(in->events);
  co_return WssRecvStream(std::move(s));
}

awaitable<std::expected<Bytes, RelayClose>> WssConn::read_datagram() {
  auto& c = *handle_->core;
  std::optional<Chunk> d;
  co_await wait_until(c.mu, [&](std::vector<WaitList*>& lists, Wakeups& wk) {
    if (!c.datagrams_in.empty()) {
      d = std::move(c.datagrams_in.front());
      c.datagrams_in.pop_front();
      c.datagram_bytes -= d->held;
      c.release_locked(nullptr, *d, wk);
      return true;
    }
    if (c.datagrams_closed || c.reason) return true;
    lists.push_back(&c.datagram_waiters);
    return false;
  });
  if (!d) co_return std::unexpected(co_await c.wait_closed());
  co_return Bytes(d->data(), d->data() + d->size);
}

std::expected<void, DatagramSendError> WssConn::send_datagram(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxDatagram) return std::unexpected(DatagramSendError::too_large());
  auto& c = *handle_->core;
  Wakeups wk;
  std::lock_guard lock(c.mu);
  if (c.reason) return std::unexpected(DatagramSendError::connection_lost(c.reason->text()));
  if (c.push_locked(kDatagram, wss_datagram_frame(bytes), wk) == LinkCore::Push::Closed) {
    return std::unexpected(DatagramSendError::connection_lost(c.close_text_locked()));
  }
  return {};  // a full queue drops the datagram
}

awaitable<std::expected<void, DatagramSendError>> WssConn::send_datagram_wait(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxDatagram) co_return std::unexpected(DatagramSendError::too_large());
  auto& c = *handle_->core;
  Bytes frame = wss_datagram_frame(bytes);
  std::optional<DatagramSendError> error;
  co_await wait_until(c.mu, [&](std::vector<WaitList*>& lists, Wakeups& wk) {
    if (c.reason || c.out_closed) {
      error = DatagramSendError::connection_lost(c.close_text_locked());
      return true;
    }
    if (c.push_locked(kDatagram, std::move(frame), wk) == LinkCore::Push::Ok) return true;
    lists.push_back(&c.out_space);
    return false;
  });
  if (error) co_return std::unexpected(*error);
  co_return std::expected<void, DatagramSendError>{};
}

std::size_t WssConn::free_datagram_slots() const {
  auto& c = *handle_->core;
  std::lock_guard lock(c.mu);
  if (c.reason || c.out_closed) return 0;
  const std::size_t used = c.out[kDatagram].size();
  return used >= kDatagramDepth ? 0 : kDatagramDepth - used;
}

awaitable<void> WssConn::datagram_slots_freed() {
  auto& c = *handle_->core;
  bool registered = false;
  co_await wait_until(c.mu, [&](std::vector<WaitList*>& lists, Wakeups&) {
    if (registered || c.reason || c.out_closed) return true;
    registered = true;
    lists.push_back(&c.out_space);
    lists.push_back(&c.close_waiters);
    return false;
  });
}

void WssConn::close(std::uint32_t code, std::string_view reason) {
  handle_->core->close_from_here(code, reason);
}

std::size_t WssConn::queued_incoming_bytes() const {
  auto& c = *handle_->core;
  std::lock_guard lock(c.mu);
  return c.in_bytes;
}

tcp::endpoint WssConn::remote_endpoint() const { return handle_->core->remote; }
std::uint64_t WssConn::serial() const { return handle_->core->serial; }

// ---- tasks ----

namespace {

using namespace asio::experimental::awaitable_operators;

// The library sends nothing more on a stream whose read failed (a message
// over the limit, say), yet the peer should still learn why: a close frame of
// our own goes out, then the end of our sending, and whatever the peer is
// still sending is read and dropped until it closes, as closing a socket with
// unread bytes resets the connection, and a reset can destroy that frame
// before the peer reads it.
awaitable<void> close_failed_stream(WsStream& ws, beast::role_type role, std::uint16_t code) {
  Bytes frame{0x88, 0x02};
  if (role == beast::role_type::client) {
    // A client's frames are masked; a zero key leaves the payload as it is.
    frame[1] |= 0x80;
    frame.insert(frame.end(), 4, 0);
  }
  frame.push_back(static_cast<std::uint8_t>(code >> 8));
  frame.push_back(static_cast<std::uint8_t>(code));
  auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(frame), asio::as_tuple(use_awaitable));
  if (ec) co_return;
  // No TLS close follows (this side's TLS state is the failed stream's); the
  // end of our sending tells the peer there is nothing more, so its own
  // close completes without waiting for one.
  auto& socket = beast::get_lowest_layer(ws);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<std::uint8_t, 16384> sink;
  for (;;) {
    auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
    if (read_ec) co_return;
  }
}

// Sends the queues in order of priority; pings every 10 s when idle.
awaitable<void> run_writer(std::shared_ptr<LinkCore> core, std::shared_ptr<WsStream> ws, beast::role_type role) {
  auto& c = *core;
  auto next_ping = c.clock.now() + kPingInterval;
  bool close_sent = false;
  bool write_failed = false;
  for (;;) {
    enum class What { None, Frame, Drain, Ping } what = What::None;
    Bytes frame;
    auto check = [&](std::vector<WaitList*>& lists, Wakeups& wk) {
      auto pop = [&](Out q) {
        frame = std::move(c.out[q].front());
        c.out[q].pop_front();
        wk.take(c.out_space);
        what = What::Frame;
        return true;
      };
      if (!c.out[kUrgent].empty()) return pop(kUrgent);
      if (c.reason) {
        what = What::Drain;
        return true;
      }
      if (!c.out[kDatagram].empty()) return pop(kDatagram);
      if (!c.out[kBulk].empty()) return pop(kBulk);
      if (c.clock.now() >= next_ping) {
        what = What::Ping;
        return true;
      }
      lists.push_back(&c.writer_waiters);
      lists.push_back(&c.close_waiters);
      return false;
    };
    // The frame taken by `check` is kept in `frame` whichever side finishes.
    co_await (wait_until(c.mu, check) || c.clock.sleep_until(next_ping));
    if (what == What::None) continue;  // the ping timer fired; check again
    if (what == What::Drain) break;
    boost::system::error_code ec;
    if (what == What::Ping) {
      std::tie(ec) = co_await ws->async_ping({}, asio::as_tuple(use_awaitable));
      next_ping = c.clock.now() + kPingInterval;
    } else {
      std::tie(ec, std::ignore) =
          co_await ws->async_write(asio::buffer(frame), asio::as_tuple(use_awaitable));
      if (!ec && frame[0] == static_cast<std::uint8_t>(WssFrameTag::Close)) {
        close_sent = true;
        break;
      }
    }
    if (ec) {
      c.set_reason(RelayClose{std::nullopt, "websocket write failed"});
      write_failed = true;
      break;
    }
  }
  if (!close_sent && !write_failed) {
    // Urgent frames already queued still go out, up to a Close frame; bulk and
    // datagram frames are discarded.
    std::deque<Bytes> urgent;
    {
      std::lock_guard lock(c.mu);
      urgent.swap(c.out[kUrgent]);
    }
    for (auto& f : urgent) {
      auto [ec, n] = co_await ws->async_write(asio::buffer(f), asio::as_tuple(use_awaitable));
      if (ec || f[0] == static_cast<std::uint8_t>(WssFrameTag::Close)) break;
    }
  }
  {
    Wakeups wk;
    std::lock_guard lock(c.mu);
    c.out_closed = true;
    for (auto& q : c.out) q.clear();
    wk.take(c.out_space);
    c.set_reason_locked(RelayClose{std::nullopt, "connection closed"}, wk);
  }
  if (!write_failed) {
    std::uint16_t code;
    {
      std::lock_guard lock(c.mu);
      code = c.ws_close_code;
    }
    if (ws->is_open()) {
      co_await (ws->async_close(websocket::close_reason{code}, asio::as_tuple(use_awaitable)) ||
                c.clock.sleep_for(kCloseLinger));
    } else if (code != websocket::close_code::none) {
      co_await (close_failed_stream(*ws, role, code) || c.clock.sleep_for(kCloseLinger));
    }
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).close(ignored);
}

enum class Delivery { Sent, ReceiverGone, LinkClosed };

// Waits for room on a stream's event queue: a free event slot and, for data,
// room in the stream's and the link's byte budgets. The reader reads nothing
// from the socket meanwhile (the link is held, see held_is_activity; on the
// relay's side the idle limit starts again once it reads on). Also gives up
// when the link ends, so a consumer that stopped reading cannot keep the
// reader from noticing.
awaitable<Delivery> deliver(LinkCore& c, EventQueue& q, StreamEvent ev) {
  Delivery result = Delivery::Sent;
  const std::size_t cost = ev.data.held;
  auto check = [&](std::vector<WaitList*>& lists, Wakeups& wk) {
    if (q.receiver_closed) {
      result = Delivery::ReceiverGone;
      return true;
    }
    if (q.items.size() < kStreamEventDepth && q.bytes + cost <= kStreamRecvBudget &&
        c.in_bytes + cost <= kLinkRecvBudget) {
      q.bytes += cost;
      c.in_bytes += cost;
      q.items.push_back(std::move(ev));
      wk.take(q.readers);
      return true;
    }
    if (c.reason) {
      result = Delivery::LinkClosed;
      return true;
    }
    c.reader_held = true;
    lists.push_back(&q.writers);
    lists.push_back(&c.recv_room);
    lists.push_back(&c.close_waiters);
    return false;
  };
  // Cleared on every way out, cancellation included.
  struct Release {
    LinkCore& c;
    ~Release() {
      std::lock_guard lock(c.mu);
      if (!c.reader_held) return;
      c.reader_held = false;
      if (c.held_is_activity) c.last_rx = c.clock.now();
    }
  } release{c};
  co_await wait_until(c.mu, check);
  co_return result;
}

void queue_stop(LinkCore& c, std::uint32_t id, std::uint32_t code) {
  Wakeups wk;
  std::lock_guard lock(c.mu);
  c.push_locked(kUrgent, wss_stop_frame(id, code), wk);  // dropped when full
}

void close_event_queue(LinkCore& c, EventQueue& q) {
  Wakeups wk;
  std::lock_guard lock(c.mu);
  q.sender_closed = true;
  wk.take(q.readers);
}

awaitable<void> run_reader(std::shared_ptr<LinkCore> core, std::shared_ptr<WsStream> ws) {
  auto& c = *core;
  auto log = log::get(kLogTarget);
  std::unordered_map<std::uint32_t, std::shared_ptr<EventQueue>> incoming;
  bool control_open = true;
  auto chunk_of = [](const std::shared_ptr<const Bytes>& msg, std::span<const std::uint8_t> part) {
    return Chunk{msg, static_cast<std::size_t>(part.data() - msg->data()), part.size(), msg->size()};
  };
  for (;;) {
    // The buffer's limit refuses a message larger than any frame before more
    // of it is read.
    beast::flat_buffer buffer(kMaxMessage);
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(use_awaitable));
    {
      std::lock_guard lock(c.mu);
      if (c.reason) break;
      if (!ec) c.received_locked();
    }
    if (ec) {
      if (ec == websocket::error::closed || ec == asio::error::eof ||
          ec == asio::ssl::error::stream_truncated) {
        c.set_reason(RelayClose{std::nullopt, "websocket closed by peer"});
      } else if (ec == websocket::error::buffer_overflow) {
        // No frame is that large: the peer is not speaking this protocol.
        {
          std::lock_guard lock(c.mu);
          c.ws_close_code = websocket::close_code::too_big;
        }
        c.set_reason(RelayClose{std::nullopt, fmt::format("websocket read error: message larger than {} bytes",
                                                          kMaxMessage)});
      } else {
        c.set_reason(RelayClose{std::nullopt, fmt::format("websocket read error: {}", ec.message())});
      }
      break;
    }
    if (!ws->got_binary()) continue;
    auto data = buffer.data();
    auto msg = std::make_shared<const Bytes>(static_cast<const std::uint8_t*>(data.data()),
                                             static_cast<const std::uint8_t*>(data.data()) + data.size());
    auto f = parse_wss_frame(*msg);
    if (!f) continue;
    // Named events and plain branches: GCC 12 mishandles temporaries in
    // co_await arguments and coroutine lambdas.
    if (auto* fr = std::get_if<frame::ControlData>(&*f)) {
      if (control_open) {
        StreamEvent ev{StreamEvent::Kind::Data, chunk_of(msg, fr->bytes), 0};
        auto r = co_await deliver(c, *c.control_events, std::move(ev));
        if (r == Delivery::ReceiverGone) control_open = false;
      }
    } else if (std::holds_alternative<frame::ControlEnd>(*f)) {
      if (control_open) {
        StreamEvent ev{StreamEvent::Kind::End, {}, 0};
        co_await deliver(c, *c.control_events, std::move(ev));
        close_event_queue(c, *c.control_events);
        control_open = false;
      }
    } else if (auto* fr = std::get_if<frame::Open>(&*f)) {
      const std::uint32_t id = fr->id;
      if (incoming.size() >= kMaxIncomingStreams) {
        std::lock_guard lock(c.mu);
        std::erase_if(incoming, [](auto& kv) { return kv.second->receiver_closed; });
      }
      if (incoming.size() >= kMaxIncomingStreams || incoming.contains(id)) {
        queue_stop(c, id, 1);
        continue;
      }
      auto q = std::make_shared<EventQueue>();
      bool accepted = false;
      {
        Wakeups wk;
        std::lock_guard lock(c.mu);
        if (!c.accept_closed && c.accept_queue.size() < kAcceptDepth) {
          c.accept_queue.push_back({id, q});
          wk.take(c.accept_waiters);
          accepted = true;
        }
      }
      if (accepted) {
        incoming.emplace(id, std::move(q));
      } else {
        // As if its receive half had been dropped unread, then refused.
        queue_stop(c, id, 0);
        queue_stop(c, id, 1);
      }
    } else if (auto* fr = std::get_if<frame::Data>(&*f)) {
      const std::uint32_t id = fr->id;
      auto it = incoming.find(id);
      if (it == incoming.end()) continue;
      auto q = it->second;
      StreamEvent ev{StreamEvent::Kind::Data, chunk_of(msg, fr->bytes), 0};
      auto r = co_await deliver(c, *q, std::move(ev));
      if (r == Delivery::ReceiverGone) {
        incoming.erase(id);
        queue_stop(c, id, 0);
      }
    } else if (std::holds_alternative<frame::Fin>(*f) || std::holds_alternative<frame::Reset>(*f)) {
      StreamEvent ev{StreamEvent::Kind::End, {}, 0};
      std::uint32_t id;
      if (auto* fin = std::get_if<frame::Fin>(&*f)) {
        id = fin->id;
      } else {
        auto& reset = std::get<frame::Reset>(*f);
        id = reset.id;
        ev = StreamEvent{StreamEvent::Kind::Reset, {}, reset.code};
      }
      auto it = incoming.find(id);
      if (it == incoming.end()) continue;
      auto q = std::move(it->second);
      incoming.erase(it);
      co_await deliver(c, *q, std::move(ev));
      close_event_queue(c, *q);
    } else if (auto* fr = std::get_if<frame::StopSending>(&*f)) {
      Wakeups wk;
      std::lock_guard lock(c.mu);
      auto it = c.send_table.find(fr->id);
      if (it != c.send_table.end()) {
        it->second->code = fr->code;
        it->second->sender_gone = true;
        wk.take(it->second->waiters);
        c.send_table.erase(it);
      }
    } else if (auto* fr = std::get_if<frame::Datagram>(&*f)) {
      // Dropped, never waited for, when its queue or its share of the budget
      // is full.
      Wakeups wk;
      std::lock_guard lock(c.mu);
      const std::size_t cost = msg->size();
      if (!c.datagrams_closed && c.datagrams_in.size() < kIncomingDatagramDepth &&
          c.datagram_bytes + cost <= kDatagramRecvBudget && c.in_bytes + cost <= kLinkRecvBudget) {
        c.datagrams_in.push_back(chunk_of(msg, fr->bytes));
        c.datagram_bytes += cost;
        c.in_bytes += cost;
        wk.take(c.datagram_waiters);
      }
    } else if (auto* fr = std::get_if<frame::Close>(&*f)) {
      c.set_reason(RelayClose{fr->code, utf8_lossy(fr->reason)});
      break;
    } else if (auto* fr = std::get_if<frame::Unknown>(&*f)) {
      log->debug("ignoring unknown WSS relay frame tag tag={}", fr->tag);
    }
  }
  // Every stream and queue fed by the reader ends now.
  Wakeups wk;
  std::lock_guard lock(c.mu);
  for (auto& [id, cell] : c.send_table) {
    cell->sender_gone = true;
    wk.take(cell->waiters);
  }
  c.send_table.clear();
  for (auto& [id, q] : incoming) {
    q->sender_closed = true;
    wk.take(q->readers);
  }
  c.control_events->sender_closed = true;
  wk.take(c.control_events->readers);
  c.accept_closed = true;
  wk.take(c.accept_waiters);
  c.datagrams_closed = true;
  wk.take(c.datagram_waiters);
}

// Whether the peer has sent anything since the last message read or the
// last look: bytes that arrived while the reader could not take them (it
// waits for its own side, below) show a peer that is there. Under `c.mu`.
bool peer_sent_unread_locked(LinkCore& c, WsStream& ws) {
  boost::system::error_code ec;
  const std::size_t pending = beast::get_lowest_layer(ws).available(ec);
  if (ec || pending <= c.pending_seen) return false;
  c.pending_seen = pending;
  return true;
}

// Ends the link after 30 s without a message from the peer; once the link
// has ended, gives the writer kCloseLinger to finish the close handshake and
// then closes the socket, so no task outlives a silent peer.
//
// A peer is not idle while this side does not read it: on the relay's side
// while the reader is held (held_is_activity), and on either side while
// messages arrive that the reader can't get to. The latter is a reader
// inside the WebSocket's read, which answers a ping only once the writer's
// current message is out: while the peer reads nothing of ours (it holds our
// link back), our reader waits with it. A peer that sends nothing at all is
// idle whatever this side does.
awaitable<void> run_idle_watch(std::shared_ptr<LinkCore> core, std::shared_ptr<WsStream> ws) {
  auto& c = *core;
  for (;;) {
    Clock::time_point deadline;
    bool idle = false;
    {
      std::lock_guard lock(c.mu);
      if (c.reason) break;
      deadline = c.last_rx + kIdleLimit;
      const auto now = c.clock.now();
      if (now >= deadline) {
        if ((c.reader_held && c.held_is_activity) || (!c.reader_held && peer_sent_unread_locked(c, *ws))) {
          c.last_rx = now;
          deadline = now + kIdleLimit;
        } else {
          idle = true;
        }
      }
    }
    if (idle) {
      c.set_reason(RelayClose{std::nullopt, "websocket idle timeout"});
      break;
    }
    co_await (c.wait_closed() || c.clock.sleep_until(deadline));
  }
  auto others_done = [&]() -> awaitable<void> {
    co_await wait_until(c.mu, [&](std::vector<WaitList*>& lists, Wakeups&) {
      if (c.tasks_running <= 1) return true;
      lists.push_back(&c.tasks_waiters);
      return false;
    });
  };
  co_await (others_done() || c.clock.sleep_for(kCloseLinger));
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).close(ignored);
}

void spawn_task(const std::shared_ptr<LinkCore>& core, const std::shared_ptr<WsStream>& ws,
                const char* name, awaitable<void> task) {
  {
    std::lock_guard lock(core->mu);
    ++core->tasks_running;
  }
  asio::co_spawn(ws->get_executor(), std::move(task),
                 [core, name](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::get(kLogTarget)->error("WSS link task failed task={} error={}", name, ex.what());
                     } catch (...) {
                       log::get(kLogTarget)->error("WSS link task failed task={}", name);
                     }
                     core->set_reason(RelayClose{std::nullopt, "connection closed"});
                   }
                   core->task_ended();
                 });
}

}  // namespace

WssConn start_wss_link(std::shared_ptr<WsStream> ws, tcp::endpoint remote, beast::role_type role, Clock& clock) {
  ws->binary(true);
  // No limit of the library's own: the reader's buffer refuses a message
  // larger than kMaxMessage with a reason of its own, where the library's
  // limit would end the connection with whatever its teardown reports.
  ws->read_message_max(0);
  ws->write_buffer_bytes(kWriteBuffer);
  ws->auto_fragment(false);
  auto core = std::make_shared<LinkCore>(std::move(remote), role, clock);
  std::weak_ptr<LinkCore> weak = core;
  // Pings and pongs count as messages for the idle limit.
  ws->control_callback([weak](websocket::frame_type, beast::string_view) {
    if (auto c = weak.lock()) {
      std::lock_guard lock(c->mu);
      c->received_locked();
    }
  });
  spawn_task(core, ws, "writer", run_writer(core, ws, role));
  spawn_task(core, ws, "reader", run_reader(core, ws));
  spawn_task(core, ws, "idle", run_idle_watch(core, ws));
  return WssConn(std::make_shared<LinkHandle>(core));
}

}  // namespace corvane::link::ws
