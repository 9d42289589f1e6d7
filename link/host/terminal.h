// The host link's side of remote terminals: the controller's terminal
// requests, each terminal's output buffer with its offsets and flow control,
// the three threads per terminal, the output forwarder, and the process-wide
// registry in which terminals outlive a lost connection until the same
// controller resumes them or they expire.
//
// The shell itself is reached only through `TerminalOpener` and the
// `TerminalIo` it returns (src/host/terminal/ makes them).
//
// Threads and locks: per terminal "terminal-out" (the shell's output into
// `pending`), "terminal-in" (the controller's input and resizes into the
// shell) and "terminal-wait" (the shell's exit), and one forwarder coroutine
// per attachment on the session's executor. They share the terminal's one
// state mutex; the condition variable wakes the threads, the attachment's
// notifier wakes the forwarder (a notification given while it is busy is kept,
// so none is lost between its look at the state and its wait). The state
// mutex is never held while calling the shell, pushing to the send queue or
// taking the registry's mutex.
//
// Log target "corvane_link::host::terminal".
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/notifier.h"
#include "link/queue.h"
#include "proto/terminal.h"

namespace corvane::link::host {

inline constexpr std::size_t kTerminalsPerSession = 8;
inline constexpr std::size_t kTerminalsPerProcess = 64;
inline constexpr std::size_t kTerminalInputDepth = 256;
inline constexpr std::size_t kTerminalReadSize = 32'768;
inline constexpr std::uint64_t kTerminalBackPressure = 65'536;
inline constexpr std::uint64_t kTerminalSendWindow = 131'072;
inline constexpr std::size_t kTerminalOutputChunk = 32'768;
inline constexpr std::uint64_t kTerminalDetachedKeep = 1'048'576;
inline constexpr auto kTerminalQueueRetry = std::chrono::milliseconds(20);
inline constexpr auto kTerminalExitGrace = std::chrono::seconds(1);
inline constexpr auto kTerminalDetachGrace = std::chrono::seconds(1800);

// The shell's output: 0 at its end. Used by one thread.
class TerminalReader {
 public:
  virtual ~TerminalReader() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// The shell's input: every byte written and flushed. Used by one thread.
class TerminalWriter {
 public:
  virtual ~TerminalWriter() = default;
  virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// One opened shell's control, shared by the threads of the terminal; all
// three are safe to call at once from different threads.
class TerminalControl {
 public:
  virtual ~TerminalControl() = default;
  // Sizes already clamped to 1..1000 columns and 1..500 rows.
  virtual Result<void> resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Blocks until the shell ended: its exit code, or none.
  virtual std::optional<std::uint32_t> wait() = 0;
  // Never blocks; failures are ignored.
  virtual void kill() = 0;
};

struct TerminalIo {
  std::unique_ptr<TerminalReader> output;
  std::unique_ptr<TerminalWriter> input;
  std::shared_ptr<TerminalControl> control;
};

struct TermFailure {
  proto::TermError kind = proto::TermError::SpawnFailed;
  std::optional<std::string> detail;
};
// "Unavailable", "NoUser", "TooMany", "Expired", "SpawnFailed", "Unknown(n)".
std::string term_error_log_name(proto::TermError kind);

// Starts a shell; blocks for the duration of a process start. Called on a
// thread of its own, never on the async runtime.
class TerminalOpener {
 public:
  virtual ~TerminalOpener() = default;
  virtual std::expected<TerminalIo, TermFailure> open(std::uint16_t cols, std::uint16_t rows) = 0;
};

// One message of a terminal's input queue.
struct TerminalInput {
  enum class Kind : std::uint8_t { Bytes, Resize } kind = Kind::Bytes;
  std::vector<std::uint8_t> bytes;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// Bytes kept for the controller: a ring that grows by doubling and never
// shrinks below what it held.
class ByteRing {
 public:
  std::size_t size() const { return size_; }
  void append(std::span<const std::uint8_t> bytes);
  void drop_front(std::size_t n);
  void clear() { head_ = size_ = 0; }
  // Copies `n` bytes starting `from` bytes after the front.
  void copy_out(std::size_t from, std::size_t n, std::uint8_t* out) const;

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

namespace detail {
class InputQueue;
}

struct TerminalAttachment {
  std::uint64_t session_id = 0;
  std::uint32_t id = 0;
  bool operator==(const TerminalAttachment&) const = default;
};

struct RemoteTerminal {
  RemoteTerminal(std::shared_ptr<detail::InputQueue> input, std::shared_ptr<TerminalControl> control,
                 proto::ResumeToken token, std::array<std::uint8_t, 32> owner_key);
  // Ends the input queue, and so the "terminal-in" thread.
  ~RemoteTerminal();

  const std::shared_ptr<detail::InputQueue> input;
  const std::shared_ptr<TerminalControl> control;
  const proto::ResumeToken token;
  const std::array<std::uint8_t, 32> owner_key;

  struct State {
    std::optional<TerminalAttachment> attachment;
    ByteRing pending;
    bool exit_known = false;
    std::optional<std::uint32_t> exit_code;
    std::uint64_t base = 0;
    std::uint64_t sent = 0;
    std::uint64_t generation = 0;
    bool output_ended = false;
    bool exited = false;
    bool closed = false;
    // The forwarder of the current attachment.
    std::shared_ptr<Notifier> changed;
    std::uint64_t end() const { return base + pending.size(); }
  };
  std::mutex mutex;
  State state;
  std::condition_variable cond;

  // Wakes the threads and the current forwarder.
  void wake();
};

class TerminalRegistry : public std::enable_shared_from_this<TerminalRegistry> {
 public:
  // Expiries run on `executor` and sleep on `clock` (which must outlive the
  // registry), whichever thread detaches a terminal.
  static std::shared_ptr<TerminalRegistry> create(std::shared_ptr<TerminalOpener> opener,
                                                  boost::asio::any_io_executor executor, Clock& clock);

  TerminalOpener& opener() const { return *opener_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  Clock& clock() const { return *clock_; }

  std::size_t size() const;
  void insert(std::shared_ptr<RemoteTerminal> terminal);
  std::shared_ptr<RemoteTerminal> find(const proto::ResumeToken& token) const;
  // Removes the entry of the terminal's token only if it is this terminal.
  void remove(const RemoteTerminal& terminal);
  // Takes every terminal out (open and kept ones) and ends each; logs
  // "ending all remote terminals" with their number when there were any.
  void end_all();

 private:
  TerminalRegistry(std::shared_ptr<TerminalOpener> opener, boost::asio::any_io_executor executor, Clock& clock)
      : opener_(std::move(opener)), executor_(std::move(executor)), clock_(&clock) {}
  const std::shared_ptr<TerminalOpener> opener_;
  const boost::asio::any_io_executor executor_;
  Clock* const clock_;
  mutable std::mutex mutex_;
  std::map<proto::ResumeToken, std::shared_ptr<RemoteTerminal>> terminals_;
};

inline void end_all_remote_terminals(TerminalRegistry& registry) { registry.end_all(); }

// Ends a terminal: marks it closed, drops its attachment and buffered output,
// kills the shell and wakes everybody. Once only.
void close_remote_terminal(RemoteTerminal& terminal);

// One terminal session's terminals. Belongs to the session's task.
class SessionTerminals {
 public:
  SessionTerminals(std::shared_ptr<TerminalRegistry> registry, std::array<std::uint8_t, 32> owner_key,
                   std::uint64_t session_id, std::optional<SessionSendQueue> queue, Clock& clock);
  // As detach(false).
  ~SessionTerminals();
  SessionTerminals(const SessionTerminals&) = delete;
  SessionTerminals& operator=(const SessionTerminals&) = delete;

  // Handles one request completely, waiting for a shell to start; failures
  // go to the controller and the log.
  boost::asio::awaitable<void> serve(proto::TermRequest request);

  // The session is over: `end` (it ended without an error) closes its
  // terminals, otherwise they are kept for a resume and expire after
  // kTerminalDetachGrace. No event is sent for this session afterwards.
  void detach(bool end);

  std::size_t open_count() const { return terminals_.size(); }

  // The forwarding task of one attachment.
  struct Forwarder;

 private:
  struct Entry {
    std::shared_ptr<RemoteTerminal> terminal;
    std::shared_ptr<Forwarder> forwarder;
  };
  void sweep();
  void failed(std::uint32_t id, TermFailure failure);
  boost::asio::awaitable<void> open(const proto::term_request::Open& open);
  void push_event(proto::TermEvent event);

  std::shared_ptr<TerminalRegistry> registry_;
  std::map<std::uint32_t, Entry> terminals_;
  const std::array<std::uint8_t, 32> owner_key_;
  const std::uint64_t session_id_;
  std::optional<SessionSendQueue> queue_;
  Clock* clock_;
  // Terminals whose inputs are being dropped because their queue was full:
  // the warning is logged once per run, which ends when an input finds the
  // queue empty.
  std::map<std::uint32_t, bool> dropping_;
};

// A session without terminals answers an open with Failed Unavailable and
// ignores every other request.
void queue_terminal_event(const SessionSendQueue& queue, const proto::TermRequest& request);

// The frame of a terminal event on lane 0.
FramePush terminal_event_push(proto::TermEvent event);

}  // namespace corvane::link::host
