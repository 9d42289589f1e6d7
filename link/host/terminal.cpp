/*
 * Runs shells for remote controllers and keeps them alive between sessions, so that their owner
 * can resume them by token. Each shell has three threads, for output, input and exit. They share a
 * RemoteTerminal, whose mutex guards its state, and wake() tells both threads and coroutines about
 * changes. SessionTerminals serves one session's requests, and a forwarder coroutine per attached
 * terminal moves output from the ring to the send queue. Positions count output bytes: `base` is
 * the oldest byte kept, `sent` the next to send, and base <= sent <= end() must hold.
 */
#include "link/host/terminal.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "link/secure/primitives.h"
#include "proto/host_lanes.h"
#include "proto/host_msg.h"

namespace corvane::link::host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvane_link::host::terminal";
auto terminal_logger() { return log::get(kTarget); }

// Linux takes at most 15 characters here and refuses a longer name, and the result isn't checked.
// The longest name in use, "terminal-wait", has 13.
void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// Brings any size a controller sends into 1 to 1000 columns and 1 to 500 rows: 0 by 700 becomes 1
// by 500.
std::pair<std::uint16_t, std::uint16_t> clamp_size(const proto::TermSize& size) {
  auto clamp = [](std::uint16_t v, std::uint16_t most) { return std::clamp<std::uint16_t>(v, 1, most); };
  return {clamp(size.cols, 1000), clamp(size.rows, 500)};
}

std::string detail_text(const std::optional<std::string>& detail) { return detail ? *detail : "none"; }

}  // namespace

namespace detail {

// The bounded queue between the request handler and "terminal-in". Senders
// never wait; the one receiver blocks.
class InputQueue {
 public:
  // `First`: queued into an empty queue, so the receiver had taken all
  // earlier messages.
  enum class Push : std::uint8_t { First, Queued, Full, Gone };

  // Never waits: a message that comes back as Full or Gone is dropped, and the caller decides
  // whether that matters. Emptiness is read under the same lock as the push, otherwise First could
  // be wrong by the time it is returned.
  Push try_push(TerminalInput input) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || senders_gone_) return Push::Gone;
      if (queue_.size() >= kTerminalInputDepth) return Push::Full;
      first = queue_.empty();
      queue_.push_back(std::move(input));
    }
    // After the lock is released, so the woken receiver doesn't run straight into a held mutex.
    cond_.notify_one();
    return first ? Push::First : Push::Queued;
  }
  // The next message; none once the queue is empty and the sender is gone.
  std::optional<TerminalInput> pop() {
    std::unique_lock lock(mutex_);
    // A gone sender ends the wait but not the delivery: messages still queued are handed out
    // first, one per call.
    cond_.wait(lock, [&] { return !queue_.empty() || senders_gone_; });
    if (queue_.empty()) return std::nullopt;
    TerminalInput next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }
  void close_senders() {
    {
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
    }
    // A receiver waiting on an empty queue would otherwise never learn that nothing more will
    // come.
    cond_.notify_all();
  }
  // Makes later pushes answer Gone and frees the messages nobody will take. There is nobody to
  // notify, since the receiver is the one calling.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<TerminalInput> queue_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace detail

// For the log only. A number that matches no enumerator is still printed, so 42 without a name
// gives Unknown(42).
std::string term_error_log_name(proto::TermError kind) {
  switch (kind) {
    case proto::TermError::Unavailable: return "Unavailable";
    case proto::TermError::NoUser: return "NoUser";
    case proto::TermError::TooMany: return "TooMany";
    case proto::TermError::Expired: return "Expired";
    case proto::TermError::SpawnFailed: return "SpawnFailed";
  }
  return fmt::format("Unknown({})", static_cast<std::uint32_t>(kind));
}

// Grows at least to twice the size, which keeps many small appends cheap. With 4000 of 4096 bytes
// used, 200 more need 4200, so the new buffer has 8192.
void ByteRing::append(std::span<const std::uint8_t> bytes) {
  if (size_ + bytes.size() > buffer_.size()) {
    std::vector<std::uint8_t> grown(std::max<std::size_t>({buffer_.size() * 2, size_ + bytes.size(), 4096}));
    // Puts the bytes in a straight line from the start of the new buffer, which is why head_
    // becomes 0. It has to run while buffer_ and head_ still describe the old layout.
    copy_out(0, size_, grown.data());
    buffer_ = std::move(grown);
    head_ = 0;
  }
  // The new bytes may wrap around the end. With a capacity of 4096, head_ 4000 and 50 bytes held,
  // 100 more start at 4050: 46 fit before the end and 54 go to the front.
  const std::size_t tail = (head_ + size_) % buffer_.size();
  const std::size_t first = std::min(bytes.size(), buffer_.size() - tail);
  std::memcpy(buffer_.data() + tail, bytes.data(), first);
  std::memcpy(buffer_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

void ByteRing::drop_front(std::size_t n) {
  n = std::min(n, size_);
  // Dropping everything, which includes dropping from an empty ring, takes this way out, so the
  // modulo below never meets a buffer of size 0.
  if (n == size_) {
    clear();
    return;
  }
  head_ = (head_ + n) % buffer_.size();
  size_ -= n;
}

// Copies without removing anything, in up to two pieces where the range wraps. The caller must
// keep from + n within the bytes held, as nothing is checked here.
void ByteRing::copy_out(std::size_t from, std::size_t n, std::uint8_t* out) const {
  // The first append grows a ring that has no buffer yet, and the modulo below would then divide
  // by zero.
  if (n == 0) return;
  const std::size_t start = (head_ + from) % buffer_.size();
  const std::size_t first = std::min(n, buffer_.size() - start);
  std::memcpy(out, buffer_.data() + start, first);
  std::memcpy(out + first, buffer_.data(), n - first);
}

RemoteTerminal::RemoteTerminal(std::shared_ptr<detail::InputQueue> input_queue,
                               std::shared_ptr<TerminalControl> terminal_control, proto::ResumeToken resume_token,
                               std::array<std::uint8_t, 32> owner)
    : input(std::move(input_queue)), control(std::move(terminal_control)), token(resume_token), owner_key(owner) {}

// Lets "terminal-in" write what is still queued and then end. The output and exit threads hold
// references of their own, so this can't run before both are through with the terminal.
RemoteTerminal::~RemoteTerminal() { input->close_senders(); }

// Reaches both kinds of waiter: threads on `cond` and the attached session's forwarder on its
// Notifier. It locks the mutex itself, so call it without holding the lock. The pointer is copied
// because another session may replace it at any moment.
void RemoteTerminal::wake() {
  std::shared_ptr<Notifier> changed;
  {
    std::lock_guard lock(mutex);
    changed = state.changed;
  }
  cond.notify_all();
  if (changed) changed->notify();
}

// Can be called from several sides, and only the first call has an effect. The state is marked
// closed before the kill, so whoever wakes up finds it closed already. It doesn't touch the
// registry; callers remove the terminal there themselves.
void close_remote_terminal(RemoteTerminal& terminal) {
  {
    std::lock_guard lock(terminal.mutex);
    auto& s = terminal.state;
    if (s.closed) return;
    s.closed = true;
    s.attachment.reset();
    s.pending.clear();
  }
  terminal.control->kill();
  terminal.wake();
}

// All terminal events use the same lane, 0, and the queued kind, so Opened, Output and Exited
// reach the controller in the order they were pushed.
FramePush terminal_event_push(proto::TermEvent event) {
  auto queued = proto::encode_host_msg_frame(proto::HostMsg{proto::host_msg::Terminal{std::move(event)}});
  return FramePush{PushKind::Queued, 0, 0, std::move(queued.frame)};
}

// ---- registry

std::shared_ptr<TerminalRegistry> TerminalRegistry::create(std::shared_ptr<TerminalOpener> opener,
                                                           asio::any_io_executor executor, Clock& clock) {
  return std::shared_ptr<TerminalRegistry>(new TerminalRegistry(std::move(opener), std::move(executor), clock));
}

std::size_t TerminalRegistry::size() const {
  std::lock_guard lock(mutex_);
  return terminals_.size();
}

void TerminalRegistry::insert(std::shared_ptr<RemoteTerminal> terminal) {
  // Declared before the lock and so destroyed after it: if this was the last reference, the
  // terminal's destructor runs without the registry's mutex held.
  std::shared_ptr<RemoteTerminal> replaced;
  std::lock_guard lock(mutex_);
  auto& slot = terminals_[terminal->token];
  replaced = std::move(slot);
  slot = std::move(terminal);
}

std::shared_ptr<RemoteTerminal> TerminalRegistry::find(const proto::ResumeToken& token) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(token);
  return it == terminals_.end() ? nullptr : it->second;
}

void TerminalRegistry::remove(const RemoteTerminal& terminal) {
  // Outlives the lock for the same reason as in insert().
  std::shared_ptr<RemoteTerminal> removed;
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(terminal.token);
  // The token alone isn't enough: the slot is cleared only if it still holds this very terminal,
  // so a late remove() can't throw out one inserted after it.
  if (it != terminals_.end() && it->second.get() == &terminal) {
    removed = std::move(it->second);
    terminals_.erase(it);
  }
}

void TerminalRegistry::end_all() {
  std::map<proto::ResumeToken, std::shared_ptr<RemoteTerminal>> taken;
  {
    std::lock_guard lock(mutex_);
    // Takes the whole map in one step, so that killing and waking happen without the registry's
    // lock. Sessions that still list these terminals notice at their next sweep().
    taken.swap(terminals_);
  }
  if (taken.empty()) return;
  terminal_logger()->info("ending all remote terminals terminals={}", taken.size());
  for (auto& [token, terminal] : taken) close_remote_terminal(*terminal);
}

namespace {

// ---- the three threads

void pump_output(std::shared_ptr<RemoteTerminal> terminal, std::unique_ptr<TerminalReader> reader) {
  name_thread("terminal-out");
  std::vector<std::uint8_t> buffer(kTerminalReadSize);
  auto& s = terminal->state;
  for (;;) {
    {
      std::unique_lock lock(terminal->mutex);
      // With a session attached, reading stops once too much is unsent, and the shell then blocks
      // on its own output. A detached terminal is read on, so its shell keeps running, and a
      // closed one too, until the reader ends.
      terminal->cond.wait(lock, [&] {
        return s.closed || !s.attachment || s.end() - s.sent < kTerminalBackPressure;
      });
    }
    // The read can block for as long as the shell is silent, so the mutex must not be held here.
    auto n = reader->read(buffer);
    if (!n) {
      terminal_logger()->debug("terminal output ended: {:#}", n.error());
      break;
    }
    // A read of zero bytes is the end of the output, so append() below gets at least one byte.
    if (*n == 0) break;
    {
      std::lock_guard lock(terminal->mutex);
      // Output of a closed terminal is read and thrown away until the reader reports its end.
      if (s.closed) continue;
      s.pending.append(std::span(buffer.data(), *n));
      // With nobody attached only the newest kTerminalDetachedKeep bytes stay. 300 bytes too many
      // means that the oldest 300 go and `base` rises by 300, so every remaining byte keeps its
      // position.
      if (!s.attachment && s.pending.size() > kTerminalDetachedKeep) {
        const std::size_t drop = s.pending.size() - kTerminalDetachedKeep;
        s.pending.drop_front(drop);
        s.base += drop;
        s.sent = std::max(s.sent, s.base);
      }
    }
    terminal->wake();
  }
  reader.reset();
  {
    std::lock_guard lock(terminal->mutex);
    // Tells watch_exit() that the last output is in the ring, so it can stop waiting before its
    // grace period is over.
    s.output_ended = true;
  }
  terminal->wake();
}

// Gets the queue and not the terminal. A reference to the terminal would keep it alive, and its
// destructor is what closes the queue and ends this loop.
void write_input(std::shared_ptr<detail::InputQueue> queue, std::unique_ptr<TerminalWriter> writer,
                 std::shared_ptr<TerminalControl> control) {
  name_thread("terminal-in");
  while (auto next = queue->pop()) {
    if (next->kind == TerminalInput::Kind::Bytes) {
      // A failed write ends the thread, as later input would fare no better. A failed resize is
      // only logged, and the input after it is still written.
      if (auto written = writer->write_all(next->bytes); !written) {
        terminal_logger()->debug("can't write to the terminal: {:#}", written.error());
        break;
      }
    } else if (auto resized = control->resize(next->cols, next->rows); !resized) {
      terminal_logger()->debug("can't resize the terminal: {:#}", resized.error());
    }
  }
  // Whether the loop ended by a failure or by the closed sender, pushes from now on answer Gone
  // instead of filling a queue nobody reads.
  queue->close_receiver();
}

void watch_exit(std::shared_ptr<RemoteTerminal> terminal) {
  name_thread("terminal-wait");
  auto code = terminal->control->wait();
  {
    std::unique_lock lock(terminal->mutex);
    auto& s = terminal->state;
    s.exit_known = true;
    s.exit_code = code;
    // The exit can be known before the last output has been read, so `exited` waits for the reader
    // to finish. The wait is bounded, because a process the shell left behind may keep the
    // terminal open. The lock is released meanwhile, which lets pump_output() go on.
    terminal->cond.wait_for(lock, kTerminalExitGrace, [&] { return s.output_ended || s.closed; });
    s.exited = true;
  }
  terminal->wake();
}

// One shell start on a thread of its own. Only a plain pointer crosses the
// co_await expression: GCC 12 may destroy a temporary with a destructor
// there twice.
struct OpenJob : std::enable_shared_from_this<OpenJob> {
  std::shared_ptr<TerminalRegistry> registry;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // Stays empty when the thread could not be started; `thread_error` then holds the reason.
  std::optional<std::expected<TerminalIo, TermFailure>> result;
  std::optional<std::string> thread_error;
};

// Suspends the caller until the shell is open or the thread has failed to start. The outcome is
// left in the job and not returned, so the caller must keep its shared_ptr across the await.
auto run_open_job(OpenJob* job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, OpenJob* job) {
        auto ex = asio::get_associated_executor(handler);
        // The handler can only be moved, yet two paths may need it: the new thread, or the catch
        // block when that thread can't be created. Sharing it keeps it available to both.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Keeps the job and its result alive until the thread is done with them, even if the
        // waiting coroutine is gone by then.
        auto keep = job->shared_from_this();
        try {
          std::thread([shared, ex, keep] {
            keep->result.emplace(keep->registry->opener().open(keep->cols, keep->rows));
            // Posted, so the coroutine goes on with its own executor and not on this short-lived
            // thread.
            asio::post(ex, [shared] { std::move(*shared)(); });
          }).detach();
        } catch (const std::system_error& e) {
          keep->thread_error = e.what();
          asio::post(ex, [shared] { std::move(*shared)(); });
        }
      },
      asio::use_awaitable, job);
}

}  // namespace

// ---- the forwarder

struct SessionTerminals::Forwarder {
  explicit Forwarder(std::shared_ptr<Notifier> n) : changed(std::move(n)) {}
  // Atomic, because the forwarder reads it without a lock while the session side sets it.
  std::atomic<bool> aborted{false};
  const std::shared_ptr<Notifier> changed;
  // The flag alone wouldn't reach a forwarder that is waiting for changes, so it is notified as
  // well.
  void abort() {
    aborted = true;
    changed->notify();
  }
};

namespace {

asio::awaitable<void> forward_terminal_output(std::shared_ptr<RemoteTerminal> terminal,
                                              std::shared_ptr<TerminalRegistry> registry, SessionSendQueue queue,
                                              TerminalAttachment at,
                                              std::shared_ptr<SessionTerminals::Forwarder> self, Clock& clock);

}  // namespace

SessionTerminals::SessionTerminals(std::shared_ptr<TerminalRegistry> registry,
                                   std::array<std::uint8_t, 32> owner_key, std::uint64_t session_id,
                                   std::optional<SessionSendQueue> queue, Clock& clock)
    : registry_(std::move(registry)),
      owner_key_(owner_key),
      session_id_(session_id),
      queue_(std::move(queue)),
      clock_(&clock) {}

// A session that simply goes away leaves its shells running for the grace period, so the
// controller can resume them.
SessionTerminals::~SessionTerminals() { detach(false); }

// Forgets terminals that were closed elsewhere: by their own exit, by end_all() or by expiry. It
// runs before every request, so their ids can be used again and no longer count towards
// kTerminalsPerSession.
void SessionTerminals::sweep() {
  for (auto it = terminals_.begin(); it != terminals_.end();) {
    bool closed;
    {
      std::lock_guard lock(it->second.terminal->mutex);
      closed = it->second.terminal->state.closed;
    }
    if (!closed) {
      ++it;
      continue;
    }
    if (it->second.forwarder) it->second.forwarder->abort();
    dropping_.erase(it->first);
    it = terminals_.erase(it);
  }
}

void SessionTerminals::push_event(proto::TermEvent event) {
  // After detach() there is no queue and events vanish here. A push that the queue refuses is
  // dropped too.
  if (queue_) (void)queue_->push(terminal_event_push(std::move(event)));
}

void SessionTerminals::failed(std::uint32_t id, TermFailure failure) {
  // Logged before the event is built, because the detail is moved into it.
  terminal_logger()->warn("can't open a remote terminal id={} error={} detail={}", id, term_error_log_name(failure.kind),
                 detail_text(failure.detail));
  push_event(proto::term_event::Failed{id, failure.kind, std::move(failure.detail)});
}

asio::awaitable<void> SessionTerminals::serve(proto::TermRequest request) {
  sweep();
  if (auto* o = std::get_if<proto::term_request::Open>(&request)) {
    co_await open(*o);
  } else if (auto* in = std::get_if<proto::term_request::Input>(&request)) {
    auto it = terminals_.find(in->id);
    // An id this session doesn't know is passed over without an answer, here and in the branches
    // below: its terminal may just have closed while the message was under way.
    if (it == terminals_.end()) co_return;
    TerminalInput input;
    input.bytes = std::move(in->data);
    switch (it->second.terminal->input->try_push(std::move(input))) {
      // A run of drops lasts until the shell has caught up: while it reads
      // slowly, a message taken between two drops doesn't end the run.
      case detail::InputQueue::Push::First: dropping_.erase(in->id); break;
      case detail::InputQueue::Push::Queued: break;
      case detail::InputQueue::Push::Full:
        // operator[] creates the entry as false, so the first drop of a run logs and the following
        // ones stay silent until First erases it.
        if (!dropping_[in->id]) {
          dropping_[in->id] = true;
          terminal_logger()->warn("the terminal isn't reading its input, dropped some id={}", in->id);
        }
        break;
      case detail::InputQueue::Push::Gone: break;
    }
  } else if (auto* r = std::get_if<proto::term_request::Resize>(&request)) {
    auto it = terminals_.find(r->id);
    if (it == terminals_.end()) co_return;
    auto [cols, rows] = clamp_size(r->size);
    // Resizes go through the same queue as the typed bytes, so they take effect in the order the
    // controller sent them.
    TerminalInput input;
    input.kind = TerminalInput::Kind::Resize;
    input.cols = cols;
    input.rows = rows;
    (void)it->second.terminal->input->try_push(std::move(input));
  } else if (auto* a = std::get_if<proto::term_request::Ack>(&request)) {
    auto it = terminals_.find(a->id);
    if (it == terminals_.end()) co_return;
    auto& terminal = *it->second.terminal;
    {
      std::lock_guard lock(terminal.mutex);
      auto& s = terminal.state;
      // Counts only while this session is the one attached. After another session has resumed the
      // terminal, an old acknowledgement must not drop bytes that one still needs.
      if (!s.closed && s.attachment == TerminalAttachment{session_id_, a->id}) {
        // More than was sent can't be acknowledged. With base 1000 and sent 1500, an offset of
        // 1200 frees 200 bytes, 9000 is taken as 1500, and 800 frees nothing.
        const std::uint64_t upto = std::min(a->offset, s.sent);
        if (upto > s.base) {
          const auto drop = std::min<std::uint64_t>(upto - s.base, s.pending.size());
          s.pending.drop_front(drop);
          s.base += drop;
        }
        s.sent = std::max(s.sent, s.base);
      }
    }
    // The send window starts at `base`, so moving it may let the forwarder send again.
    terminal.wake();
  } else if (auto* c = std::get_if<proto::term_request::Close>(&request)) {
    auto it = terminals_.find(c->id);
    if (it == terminals_.end()) co_return;
    // Taken out of the map first, since the terminal and its forwarder are still needed after the
    // entry is erased.
    Entry entry = std::move(it->second);
    terminals_.erase(it);
    dropping_.erase(c->id);
    if (entry.forwarder) entry.forwarder->abort();
    terminal_logger()->info("the controller closed a remote terminal session_id={} id={}", session_id_, c->id);
    close_remote_terminal(*entry.terminal);
    registry_->remove(*entry.terminal);
  }
}

// Finds the terminal to resume or starts a new shell, then handles both alike: attach under the
// lock, queue Opened, start a forwarder. Every refusal is answered with a Failed event, except
// that without a queue nothing is done at all.
asio::awaitable<void> SessionTerminals::open(const proto::term_request::Open& request) {
  const std::uint32_t id = request.id;
  if (!queue_) co_return;
  if (terminals_.contains(id)) {
    failed(id, {proto::TermError::Unavailable, fmt::format("terminal {} is already open", id)});
    co_return;
  }
  if (terminals_.size() >= kTerminalsPerSession) {
    failed(id, {proto::TermError::TooMany, std::nullopt});
    co_return;
  }
  auto [cols, rows] = clamp_size(request.size);
  std::shared_ptr<RemoteTerminal> terminal;
  if (request.resume) {
    terminal = registry_->find(request.resume->token);
    // An unknown token and one that belongs to another owner get the same answer, Expired.
    if (!terminal || terminal->owner_key != owner_key_) {
      failed(id, {proto::TermError::Expired, std::nullopt});
      co_return;
    }
  } else {
    // Checked for new shells only, since a resumed one is already in the registry and counted.
    if (registry_->size() >= kTerminalsPerProcess) {
      failed(id, {proto::TermError::TooMany, std::nullopt});
      co_return;
    }
    auto job = std::make_shared<OpenJob>();
    job->registry = registry_;
    job->cols = cols;
    job->rows = rows;
    co_await run_open_job(job.get());
    if (!job->result) {
      failed(id, {proto::TermError::SpawnFailed,
                  fmt::format("can't start the opening job: {}", job->thread_error.value_or("cancelled"))});
      co_return;
    }
    // The thread did run, but the opener itself failed; its error kind and detail are passed on as
    // they are.
    if (!*job->result) {
      failed(id, std::move(job->result->error()));
      co_return;
    }
    TerminalIo io = std::move(**job->result);
    auto queue = std::make_shared<detail::InputQueue>();
    proto::ResumeToken token{};
    secure::random_bytes(token);
    terminal = std::make_shared<RemoteTerminal>(queue, io.control, token, owner_key_);
    try {
      std::thread(pump_output, terminal, std::move(io.output)).detach();
      std::thread(write_input, queue, std::move(io.input), io.control).detach();
      std::thread(watch_exit, terminal).detach();
    } catch (const std::system_error& e) {
      // One or two threads may already be running. Closing marks the state and kills the shell,
      // which is how they get to end; the terminal was never in the registry, so there is nothing
      // to remove.
      close_remote_terminal(*terminal);
      failed(id, {proto::TermError::SpawnFailed, fmt::format("can't start the terminal's threads: {}", e.what())});
      co_return;
    }
    registry_->insert(terminal);
  }

  auto executor = co_await asio::this_coro::executor;
  auto changed = std::make_shared<Notifier>(executor);
  std::shared_ptr<Notifier> previous;
  std::uint64_t opened_at = 0;
  {
    std::lock_guard lock(terminal->mutex);
    auto& s = terminal->state;
    // It may have been closed between the lookup and this lock, for instance because its grace
    // period ran out.
    if (s.closed) {
      failed(id, {proto::TermError::Expired, std::nullopt});
      co_return;
    }
    if (request.resume) {
      const std::uint64_t w = request.resume->offset;
      // The controller already has everything before offset w. With base 1000 and end 5000, w =
      // 3000 drops 2000 bytes; w = 400 drops none and output restarts at 1000. A w past the end is
      // ignored, and all that is kept is sent again.
      if (w <= s.end()) {
        const std::uint64_t drop = std::max(w, s.base) - s.base;
        s.pending.drop_front(drop);
        s.base += drop;
      }
    }
    // Bytes sent to an earlier session but not acknowledged may never have arrived, so sending
    // starts over at the oldest byte kept.
    s.sent = s.base;
    s.attachment = TerminalAttachment{session_id_, id};
    // Makes an expiry that is still waiting from an earlier detach find a different number and
    // leave the terminal alone.
    ++s.generation;
    opened_at = s.base;
    previous = std::exchange(s.changed, changed);
  }
  // The forwarder of a session that was attached until now waits on the old Notifier, which wake()
  // no longer reaches. Notified here, it sees that the attachment has changed and ends.
  if (previous) previous->notify();
  terminal->wake();

  // A new shell was opened with the requested size, while a resumed one still has that of its last
  // session.
  if (request.resume) {
    TerminalInput resize;
    resize.kind = TerminalInput::Kind::Resize;
    resize.cols = cols;
    resize.rows = rows;
    (void)terminal->input->try_push(std::move(resize));
    terminal_logger()->info("a remote terminal was resumed session_id={} id={} offset={}", session_id_, id, opened_at);
  } else {
    terminal_logger()->info("opened a remote terminal session_id={} id={}", session_id_, id);
  }
  // Queued before the forwarder starts, so the controller learns the token and the starting offset
  // before any output.
  push_event(proto::term_event::Opened{id, terminal->token, opened_at, request.resume.has_value()});

  auto forwarder = std::make_shared<Forwarder>(changed);
  asio::co_spawn(executor,
                 forward_terminal_output(terminal, registry_, *queue_, TerminalAttachment{session_id_, id}, forwarder,
                                         *clock_),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     terminal_logger()->debug("a terminal's output forwarder ended: {}", ex.what());
                   }
                 });
  terminals_[id] = Entry{std::move(terminal), std::move(forwarder)};
}

// Ends this session's hold on its terminals: with `end` they are closed for good, otherwise each
// is kept for kTerminalDetachGrace. A later call finds an empty map and does nothing more.
void SessionTerminals::detach(bool end) {
  queue_.reset();
  for (auto& [id, entry] : terminals_) {
    if (entry.forwarder) entry.forwarder->abort();
  }
  auto taken = std::exchange(terminals_, {});
  dropping_.clear();
  for (auto& [id, entry] : taken) {
    auto& terminal = entry.terminal;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(terminal->mutex);
      auto& s = terminal->state;
      // A terminal that another session has resumed is no longer this one's to close or to put on
      // a timer.
      if (s.closed || s.attachment != TerminalAttachment{session_id_, id}) continue;
      if (!end) {
        s.attachment.reset();
        generation = ++s.generation;
        // What this session didn't acknowledge counts as unsent again, ready for the next one.
        s.sent = s.base;
        s.changed.reset();
      }
    }
    if (end) {
      close_remote_terminal(*terminal);
      registry_->remove(*terminal);
      continue;
    }
    // The output thread may be held by back pressure, which no longer applies without an
    // attachment.
    terminal->wake();
    terminal_logger()->info("keeping a remote terminal for the controller to resume session_id={} id={}", session_id_, id);
    // The registry's executor runs the expiry whatever thread detaches.
    auto registry = registry_;
    const auto deadline = registry->clock().now() + kTerminalDetachGrace;
    asio::co_spawn(
        registry->executor(),
        [](std::shared_ptr<TerminalRegistry> registry, std::shared_ptr<RemoteTerminal> terminal,
           std::uint64_t generation, Clock::time_point deadline) -> asio::awaitable<void> {
          co_await registry->clock().sleep_until(deadline);
          {
            std::lock_guard lock(terminal->mutex);
            // Attaching and detaching both raise the number. If this detach made it 4 and a resume
            // made it 5, the timer finds 5 and leaves; a later detach starts its own timer.
            if (terminal->state.generation != generation) co_return;
          }
          terminal_logger()->info("a detached remote terminal expired");
          close_remote_terminal(*terminal);
          registry->remove(*terminal);
        }(registry, terminal, generation, deadline),
        [](std::exception_ptr) {});
  }
}

namespace {

asio::awaitable<void> forward_terminal_output(std::shared_ptr<RemoteTerminal> terminal,
                                              std::shared_ptr<TerminalRegistry> registry, SessionSendQueue queue,
                                              TerminalAttachment at,
                                              std::shared_ptr<SessionTerminals::Forwarder> self, Clock& clock) {
  auto& s = terminal->state;
  std::vector<std::uint8_t> chunk;
  for (;;) {
    if (self->aborted) co_return;
    std::unique_lock lock(terminal->mutex);
    // Another session took over or the terminal was closed, so this forwarder has nothing left to
    // send.
    if (s.closed || s.attachment != at) co_return;
    if (s.sent < s.end() && s.sent < s.base + kTerminalSendWindow) {
      // One piece ends at whichever comes first: the end of the output, the end of the window
      // after the last acknowledged byte, or the largest chunk. Without acknowledgements sending
      // therefore stops at the window's end.
      const std::uint64_t upto = std::min({s.end(), s.base + kTerminalSendWindow, s.sent + kTerminalOutputChunk});
      const std::uint64_t start = s.sent;
      chunk.resize(static_cast<std::size_t>(upto - start));
      s.pending.copy_out(static_cast<std::size_t>(start - s.base), chunk.size(), chunk.data());
      // The chunk is a copy, so encoding and pushing don't hold up the threads that need the
      // mutex.
      lock.unlock();
      const std::size_t length = chunk.size();
      auto pushed = queue.push(terminal_event_push(proto::term_event::Output{at.id, std::move(chunk)}));
      chunk = {};
      if (pushed) {
        lock.lock();
        // The lock was free during the push, so a detach or a resume may have moved `sent`. Adding
        // to it then would skip bytes that have to be sent again.
        if (!s.closed && s.attachment == at && s.sent == start) s.sent += length;
        lock.unlock();
        // Fewer unsent bytes may release an output thread held by back pressure.
        terminal->cond.notify_all();
        continue;
      }
      if (pushed.error() == SendQueueError::Full) {
        // `sent` hasn't moved, so after the pause the same bytes are copied from the ring again.
        co_await clock.sleep_for(kTerminalQueueRetry);
        continue;
      }
      terminal_logger()->debug("stopped sending a terminal's output: {} id={}", pushed.error(), at.id);
      co_return;
    }
    // The exit is reported only after the last output byte was queued, so the controller doesn't
    // lose the end of the output.
    if (s.sent == s.end() && s.exited) {
      const auto code = s.exit_code;
      lock.unlock();
      if (code) {
        terminal_logger()->info("a remote terminal exited id={} code={}", at.id, *code);
      } else {
        terminal_logger()->info("a remote terminal exited id={} code=none", at.id);
      }
      std::optional<std::int32_t> wire_code;
      if (code) wire_code = static_cast<std::int32_t>(*code);
      (void)queue.push(terminal_event_push(proto::term_event::Exited{at.id, wire_code}));
      // Takes it out of the registry too, so its token can't be resumed. The session's own entry
      // goes with its next sweep().
      close_remote_terminal(*terminal);
      registry->remove(*terminal);
      co_return;
    }
    // Released before suspending: holding it would block the three threads for as long as this
    // coroutine waits.
    lock.unlock();
    co_await self->changed->wait();
  }
}

}  // namespace

// Refuses to open a terminal without needing a SessionTerminals. Other requests get no answer,
// just as serve() gives none for an id it doesn't know.
void queue_terminal_event(const SessionSendQueue& queue, const proto::TermRequest& request) {
  if (const auto* open = std::get_if<proto::term_request::Open>(&request)) {
    (void)queue.push(terminal_event_push(proto::term_event::Failed{open->id, proto::TermError::Unavailable, {}}));
  }
}

}  // namespace corvane::link::host
