// One connection of the clip pipe, at either end: a reader that hands every
// frame to the end's dispatch in arrival order, and one writer that drains
// the link's queue, so that concurrent replies and requests never interleave
// on the pipe. Both block on the socket, each on a thread of its own; the
// connection ends when the reader meets the end of the stream or a bad
// frame, or the writer fails, and then every request still waiting on the
// link ends at once. Log target corvane_lib::winsvc::clip.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "platform/fd.h"
#include "src/winsvc/clip/link.h"

namespace corvane::winsvc::clip {

inline constexpr std::string_view kClipTarget = "corvane_lib::winsvc::clip";

// "corvane-clip-<session>".
std::string clip_pipe_name(std::uint32_t session);

// One connection's requests of one kind at once: threads, and requests
// waiting for one.
inline constexpr std::size_t kRequestThreads = 8;
inline constexpr std::size_t kQueuedRequests = 64;

// Threads that one connection's requests run on: at most `threads` at once,
// started as requests come and ended when nothing is left to do (joined by
// the next start or by `join`). A request that finds every thread busy and
// `queued` requests already waiting is refused, so that a peer flooding the
// pipe gets refusals, not threads. Safe from any thread but the workers'.
class RequestWorkers {
 public:
  // Starts a thread running `body`; throws std::system_error when it
  // can't, as std::jthread does. Empty: std::jthread itself.
  using StartThread = std::function<std::jthread(std::function<void()> body)>;

  explicit RequestWorkers(std::size_t threads = kRequestThreads, std::size_t queued = kQueuedRequests,
                          StartThread start_thread = {})
      : max_threads_(threads == 0 ? 1 : threads), max_queued_(queued), start_thread_(std::move(start_thread)) {}
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;
  ~RequestWorkers() { join(); }
  // False when refused (full, joined already, or no thread to run it on:
  // one couldn't start and none runs): `work` is dropped.
  bool start(std::function<void()> work);
  // Drops what waits, and waits for what runs; later starts are refused.
  void join();
  // Threads running now.
  std::size_t threads() const;

 private:
  struct Worker {
    std::jthread thread;
    bool done = false;
  };
  void work(std::list<Worker>::iterator self);

  const std::size_t max_threads_, max_queued_;
  const StartThread start_thread_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  std::size_t running_ = 0;
  bool joined_ = false;
};

// What the frames being read on all of a server's connections hold at
// once: their sections, from the header until the frame has been handled
// (its decoded form beside it). A frame of up to kUnbudgetedFrame bytes
// takes nothing; a larger one waits its turn, first come first served,
// until the budget has room for it, so that many trays' large frames at
// once cost the agent a few frames' memory, not one each. A frame's
// sections must then arrive within kFrameBodyDeadline: its writer sends
// them right after the header, so one that stops there holds nobody's
// room longer than that. Safe from any thread.
inline constexpr std::size_t kUnbudgetedFrame = 65'536;
inline constexpr std::size_t kScatteringJson = 1'048'576;
inline constexpr std::size_t kFrameBudget = 3 * (std::size_t{kMaxFrameJson} + kMaxFrameData);
// 18 MiB over a local socket take well under a second even on a busy
// machine; the limit is far from what a live writer needs and far below the
// 120 s a request waits for its reply.
inline constexpr std::chrono::seconds kFrameBodyDeadline{10};

class FrameBudget {
 public:
  explicit FrameBudget(Clock& clock = Clock::system(), std::size_t bytes = kFrameBudget);
  // Stops watching deadlines; every hold must have gone.
  ~FrameBudget();
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Room taken, given back when destroyed. Once nothing is held any more
  // after a frame of a large JSON text (decoded into many small blocks on
  // whichever thread read it), the freed heap goes back to the kernel.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_), id_(other.id_) {}
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    // The frame's sections have come: its deadline no longer runs.
    void arrived();

   private:
    friend class FrameBudget;
    Hold(FrameBudget* budget, std::size_t bytes, std::uint64_t id) : budget_(budget), bytes_(bytes), id_(id) {}
    void release();
    FrameBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    std::uint64_t id_ = 0;
  };
  // Waits its turn for room for the frame's sections (the whole budget at
  // most); none when `stop` comes first. When the hold hasn't `arrived`
  // kFrameBodyDeadline after it was taken, `late` runs once, on the
  // budget's own thread, while the hold can't go: it ends the reading.
  std::optional<Hold> take(const ClipFrameHeader& frame, std::stop_token stop, std::function<void()> late);
  std::size_t held() const;
  // Frames waiting for their turn.
  std::size_t waiting() const;

 private:
  struct Deadline {
    Clock::time_point at;
    std::function<void()> late;
  };
  void watch(std::stop_token stop);

  Clock& clock_;
  const std::size_t bytes_;
  mutable std::mutex mutex_;
  std::condition_variable_any room_;
  std::size_t held_ = 0;
  bool scattered_ = false;  // a large JSON text was decoded since the last release
  std::list<std::size_t> turns_;  // the waiting frames' sizes, first come first
  // By hold, in the order taken, which is the order of their deadlines.
  std::map<std::uint64_t, Deadline> deadlines_;
  std::uint64_t next_id_ = 1;
  std::condition_variable_any deadline_added_;
  std::jthread watcher_;
};

class ClipConnection {
 public:
  // Owns `socket` (a connected stream socket). The frames it reads take
  // room in `budget` when given (the agent's), and in none otherwise.
  ClipConnection(platform::UniqueFd socket, Clock& clock, FrameBudget* budget = nullptr);
  ClipConnection(const ClipConnection&) = delete;
  ClipConnection& operator=(const ClipConnection&) = delete;
  ~ClipConnection();

  // Made at construction; shared with whoever sends requests to the other end.
  const std::shared_ptr<ClipLink>& link() const { return link_; }
  // Reads and dispatches until the connection ends, on the calling thread;
  // then fails every pending request of the link and ends the writer.
  void run(const std::function<void(ClipPipeFrame)>& dispatch);
  // Ends a running connection from another thread: its reader stops at its
  // next read, dropping what it holds of a frame, and dispatches nothing
  // more.
  void close();

 private:
  // Shared with the link, which may outlive the connection (a source or an
  // offer made over it): its sends then fail.
  struct Outgoing {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<ClipPipeFrame> frames;
    bool closed = false;
    bool queue(ClipPipeFrame frame);
  };
  bool closed() const;
  void write_loop();

  platform::UniqueFd socket_;
  FrameBudget* budget_;
  std::stop_source ending_;
  std::shared_ptr<Outgoing> outgoing_;
  std::shared_ptr<ClipLink> link_;
  std::jthread writer_;
};

}  // namespace corvane::winsvc::clip
