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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/fd.h"
#include "src/winsvc/clip/link.h"

namespace corvane::winsvc::clip {

inline constexpr std::string_view kClipTarget = "corvane_lib::winsvc::clip";

// "corvane-clip-<session>".
std::string clip_pipe_name(std::uint32_t session);

// One connection's requests at once: threads, and requests waiting for one.
inline constexpr std::size_t kRequestThreads = 8;
inline constexpr std::size_t kQueuedRequests = 64;

// Threads that one connection's requests run on: at most `threads` at once,
// started as requests come and ended when nothing is left to do (joined by
// the next start or by `join`). A request that finds every thread busy and
// `queued` requests already waiting is refused, so that a peer flooding the
// pipe gets refusals, not threads. Safe from any thread but the workers'.
class RequestWorkers {
 public:
  explicit RequestWorkers(std::size_t threads = kRequestThreads, std::size_t queued = kQueuedRequests)
      : max_threads_(threads == 0 ? 1 : threads), max_queued_(queued) {}
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;
  ~RequestWorkers() { join(); }
  // False when refused (full, or joined already): `work` is dropped.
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
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  std::size_t running_ = 0;
  bool joined_ = false;
};

class ClipConnection {
 public:
  // Owns `socket` (a connected stream socket).
  ClipConnection(platform::UniqueFd socket, Clock& clock);
  ClipConnection(const ClipConnection&) = delete;
  ClipConnection& operator=(const ClipConnection&) = delete;
  ~ClipConnection();

  // Made at construction; shared with whoever sends requests to the other end.
  const std::shared_ptr<ClipLink>& link() const { return link_; }
  // Reads and dispatches until the connection ends, on the calling thread;
  // then fails every pending request of the link and ends the writer.
  void run(const std::function<void(ClipPipeFrame)>& dispatch);
  // Ends a running connection from another thread.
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
  std::shared_ptr<Outgoing> outgoing_;
  std::shared_ptr<ClipLink> link_;
  std::jthread writer_;
};

}  // namespace corvane::winsvc::clip
