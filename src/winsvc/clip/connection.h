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

// Threads that one connection's requests run on, joined when it is destroyed.
class RequestThreads {
 public:
  RequestThreads() = default;
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;
  ~RequestThreads() { join(); }
  void start(std::function<void()> work);
  void join();

 private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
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
